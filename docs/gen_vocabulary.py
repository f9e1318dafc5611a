#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""Writes vocabulary.md from vocabulary.json, so that the table people read
and the one the bindings' tests read never differ: gen_vocabulary.py > vocabulary.md"""
import json
import sys
from pathlib import Path

INTRO = """# One vocabulary

Every concept of `include/zel.h` and its name in the C++ wrapper
(`include/zel.hpp`), the Python package (`python/`) and the Node package
(`node/`). Each binding follows its language's conventions (snake_case and
exceptions in Python, camelCase and rejected promises in Node) but uses the
same words, the same shapes (what a request returns, which values are
nested) and, for the same failure, the same code and the same error class.
`vocabulary.json` beside this file is the same table for programs:
`python/tests/test_vocabulary.py` holds the Python package to it. The
Node package does not follow it yet: its column names what it is to
adopt. Python's time limits are in seconds, Node's in milliseconds.
"""


def cell(text: str) -> str:
    return str(text).replace("|", "\\|")


def render(v: dict) -> str:
    out = [INTRO, "## Requests\n", "| C | C++ | Python | returns | Node | resolves with |", "|---|---|---|---|---|---|"]
    for r in v["requests"]:
        out.append(f"| `{r['c']}` | `{cell(r['cpp'])}` | `{r['python']}` | {cell(r['python_returns'])} | "
                   f"`{r['node']}` | {cell(r['node_returns'])} |")
    out += ["", "## The client\n", "| concept | Python | Node |", "|---|---|---|"]
    for c in v["client"]:
        out.append(f"| {c['concept']} | `{cell(c['python_form'])}` | `{cell(c['node_form'])}` |")
    out += ["", "## Events\n",
            "A Python handler gets an instance of the class; a Node listener gets one plain object with the same "
            "fields in camelCase.\n",
            "| C | Python class | Node event | fields (Python / Node) |", "|---|---|---|---|"]
    for e in v["events"]:
        fields = ", ".join(f["python"] if f["python"] == f["node"] else f"{f['python']} / {f['node']}"
                           for f in e["fields"]) or "(none)"
        out.append(f"| `{e['c']}` | `{e['python']}` | `'{e['node']}'` | {fields} |")
    out += ["", "## Values\n", "`rotation` is (x, y, z, angle) and `hit` is (x, y, z): a tuple in Python, an array "
            "in Node.\n", "| Python / Node | fields (Python / Node) |", "|---|---|"]
    for e in v["values"]:
        fields = ", ".join(f["python"] if f["python"] == f["node"] else f"{f['python']} / {f['node']}"
                           for f in e["fields"])
        out.append(f"| `{e['python']}` | {fields} |")
    out += ["", "## Errors\n",
            "Every failure is a `ZelError` (Python: raised; Node: thrown or rejected) with `code` (the library's "
            "result code), `text` and `detail`, of the class its code belongs to:\n",
            "| class (Python and Node) | codes | meaning |", "|---|---|---|"]
    for e in v["errors"]:
        codes = ", ".join(f"{c['value']} `{c['name']}`" for c in e["codes"])
        out.append(f"| `{e['python']}` | {codes} | {e['meaning']} |")
    return "\n".join(out) + "\n"


if __name__ == "__main__":
    here = Path(__file__).resolve().parent
    sys.stdout.write(render(json.loads((here / "vocabulary.json").read_text())))
