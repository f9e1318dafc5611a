# SPDX-License-Identifier: Apache-2.0
"""Turn include/zel.h into the package's _header.py at build time.

The header is the only source of truth: constants, structures, handler
types and prototypes are all read from it here, so the package never
carries a hand-copied number. Declarations are parsed with pycparser (the C
parser cffi uses); the groups and documentation of the #define constants
come from the header's own @name sections and comments.

    python3 gen_header.py path/to/zel.h path/to/_header.py
"""
from __future__ import annotations

import re
import sys
from pathlib import Path

from pycparser import c_ast, c_parser

# The @name sections of the header become these enums; a section added to
# the header later gets a name derived from its title.
SECTION_CLASSES = {
    "Result codes": ("Result", "ZEL_RC_"),
    "Integer attributes": ("IntAttribute", "ZEL_"),
    "Float attributes": ("FloatAttribute", "ZEL_"),
    "String attributes": ("StringAttribute", "ZEL_"),
    "Data attributes": ("DataAttribute", "ZEL_"),
    "Message types": ("Message", "ZEL_MSG_"),
    "Network back end": ("NetNotify", "ZEL_NET_NOTIFY_"),
}
ENUM_CLASSES = {
    "zel_event_t": ("Event", "ZEL_EVENT_"),
    "zel_callback_t": ("Callback", "ZEL_CALLBACK_"),
}

BASIC = {
    ("int",): "ctypes.c_int",
    ("unsigned", "int"): "ctypes.c_uint",
    ("unsigned",): "ctypes.c_uint",
    ("short",): "ctypes.c_short",
    ("unsigned", "short"): "ctypes.c_ushort",
    ("long",): "ctypes.c_long",
    ("unsigned", "long"): "ctypes.c_ulong",
    ("char",): "ctypes.c_char",
    ("unsigned", "char"): "ctypes.c_ubyte",
    ("float",): "ctypes.c_float",
    ("double",): "ctypes.c_double",
    ("void",): "None",
    ("size_t",): "ctypes.c_size_t",
}


def _strip_comments(text: str) -> str:
    text = re.sub(r"/\*.*?\*/", lambda m: "\n" * m.group(0).count("\n"), text, flags=re.S)
    return re.sub(r"//[^\n]*", "", text)


def _doc_after(line: str) -> str:
    m = re.search(r"/\*\*<\s*(.*?)\s*\*/", line)
    return m.group(1) if m else ""


def read_defines(text: str) -> list[tuple[str | None, str, int, str]]:
    """(section title, name, value, doc) of every integer #define."""
    out = []
    section = None
    for line in text.splitlines():
        m = re.search(r"@name\s+([^(,*]*)", line)
        if m:
            section = m.group(1).strip()
            continue
        if "@}" in line:
            section = None
            continue
        m = re.match(r"\s*#\s*define\s+(ZEL_\w+)\s+(-?(?:0x[0-9A-Fa-f]+|\d+))\b", line)
        if m:
            out.append((section, m.group(1), int(m.group(2), 0), _doc_after(line)))
    return out


def read_enum_docs(text: str) -> dict[str, str]:
    docs = {}
    for line in text.splitlines():
        m = re.match(r"\s*(ZEL_\w+)\s*=\s*-?\d+\s*,?\s*/\*\*<", line)
        if m:
            docs[m.group(1)] = _doc_after(line)
    return docs


def parse(text: str) -> c_ast.FileAST:
    body = _strip_comments(text)
    body = re.sub(r"#ifdef __cplusplus.*?#endif", "", body, flags=re.S)
    body = "\n".join(l for l in body.splitlines() if not l.lstrip().startswith("#"))
    return c_parser.CParser().parse(body, filename="zel.h")


class _Types:
    def __init__(self) -> None:
        self.typedefs: dict[str, str] = {}

    def ctype(self, node: c_ast.Node, param: bool = False) -> str:
        if isinstance(node, c_ast.TypeDecl):
            inner = node.type
            if isinstance(inner, c_ast.IdentifierType):
                names = tuple(inner.names)
                if names in BASIC:
                    return BASIC[names]
                if len(names) == 1 and names[0] in self.typedefs:
                    return self.typedefs[names[0]]
                raise ValueError(f"unknown type {names}")
            if isinstance(inner, c_ast.Struct):
                return inner.name
            if isinstance(inner, c_ast.Enum):
                return "ctypes.c_int"
        if isinstance(node, c_ast.PtrDecl):
            target = node.type
            if isinstance(target, c_ast.FuncDecl):
                return self.functype(target)
            if isinstance(target, c_ast.TypeDecl) and isinstance(target.type, c_ast.IdentifierType):
                names = tuple(target.type.names)
                if names == ("char",):
                    return "ctypes.c_char_p"
                if names == ("void",):
                    return "ctypes.c_void_p"
            if isinstance(target, c_ast.TypeDecl) and isinstance(target.type, c_ast.Struct):
                if target.type.decls is None and target.type.name.endswith("_s"):
                    return "ctypes.c_void_p"  # opaque handle
            return f"ctypes.POINTER({self.ctype(target)})"
        if isinstance(node, c_ast.ArrayDecl):
            elem = self.ctype(node.type)
            if param:
                return f"ctypes.POINTER({elem})"
            return f"({elem} * {node.dim.value})"
        raise ValueError(f"unsupported declaration {node!r}")

    def functype(self, func: c_ast.FuncDecl) -> str:
        res = self.ctype(func.type)
        args = [self.ctype(p.type, param=True) for p in (func.args.params if func.args else [])
                if not (isinstance(p.type, c_ast.TypeDecl) and getattr(p.type.type, "names", None) == ["void"])]
        return f"ctypes.CFUNCTYPE({', '.join([res] + args)})"


def generate(header: Path) -> str:
    text = header.read_text()
    ast = parse(text)
    types = _Types()
    lines = [
        f"# Generated from {header.name} at build time by gen_header.py; do not edit.",
        "# ruff: noqa",
        "import ctypes",
        "from enum import IntEnum",
        "",
    ]
    structs: list[str] = []
    handler_types: list[str] = []
    prototypes: list[str] = []
    enums: dict[str, list[tuple[str, int]]] = {}
    raw: list[tuple[str, int]] = []

    for ext in ast.ext:
        if isinstance(ext, c_ast.Typedef):
            t = ext.type
            if isinstance(t, c_ast.TypeDecl) and isinstance(t.type, c_ast.Enum):
                value = -1
                members = []
                for e in t.type.values.enumerators:
                    value = int(e.value.value, 0) if e.value is not None else value + 1
                    members.append((e.name, value))
                enums[ext.name] = members
                types.typedefs[ext.name] = "ctypes.c_int"
            elif isinstance(t, c_ast.TypeDecl) and isinstance(t.type, c_ast.Struct) and t.type.decls:
                fields = ", ".join(f"({d.name!r}, {types.ctype(d.type)})" for d in t.type.decls)
                structs.append(f"class {ext.name}(ctypes.Structure):\n    _fields_ = [{fields}]\n")
                types.typedefs[ext.name] = ext.name
            elif isinstance(t, c_ast.PtrDecl) and isinstance(t.type, c_ast.FuncDecl):
                handler_types.append(f"{ext.name} = {types.functype(t.type)}")
                types.typedefs[ext.name] = ext.name
            else:
                types.typedefs[ext.name] = types.ctype(t)
        elif isinstance(ext, c_ast.Decl) and isinstance(ext.type, c_ast.FuncDecl):
            f = ext.type
            res = types.ctype(f.type)
            params = f.args.params if f.args else []
            args = [types.ctype(p.type, param=True) for p in params
                    if not (isinstance(p.type, c_ast.TypeDecl) and getattr(p.type.type, "names", None) == ["void"])]
            prototypes.append(f"    {ext.name!r}: ({res}, [{', '.join(args)}]),")

    lines += structs
    lines += handler_types + [""]
    lines.append("# name: (result type, argument types)")
    lines.append("PROTOTYPES = {")
    lines += prototypes
    lines.append("}")
    lines.append("")

    groups: dict[str, list[tuple[str, int, str]]] = {}
    prefixes: dict[str, str] = {}
    docs = read_enum_docs(text)
    for tname, members in enums.items():
        cls, prefix = ENUM_CLASSES.get(tname, (_camel(tname), "ZEL_"))
        prefixes[cls] = prefix
        for name, value in members:
            groups.setdefault(cls, []).append((name, value, docs.get(name, "")))
            raw.append((name, value))
    module_constants = []
    for section, name, value, doc in read_defines(text):
        raw.append((name, value))
        if section is None:
            module_constants.append((name, value, doc))
            continue
        cls, prefix = SECTION_CLASSES.get(section, (_camel(section), "ZEL_"))
        prefixes[cls] = prefix
        groups.setdefault(cls, []).append((name, value, doc))

    for name, value, doc in module_constants:
        lines.append(f"{name[4:]} = {value}  # {doc}" if doc else f"{name[4:]} = {value}")
    lines.append("")
    for cls, members in groups.items():
        lines.append(f"class {cls}(IntEnum):")
        for name, value, doc in members:
            short = name[len(prefixes[cls]):] if name.startswith(prefixes[cls]) else name[4:]
            lines.append(f"    {short} = {value}" + (f"  # {doc}" if doc else ""))
        lines.append("")
    lines.append("# Every integer constant of the header under its C name.")
    lines.append("RAW = {")
    lines += [f"    {n!r}: {v}," for n, v in raw]
    lines.append("}")
    return "\n".join(lines) + "\n"


def _camel(title: str) -> str:
    words = re.findall(r"[A-Za-z0-9]+", title)
    if words and words[0].lower() == "zel":
        words = words[1:]
    return "".join(w.capitalize() for w in words if w.lower() != "t")


def main(argv: list[str]) -> int:
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    Path(argv[2]).write_text(generate(Path(argv[1])))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
