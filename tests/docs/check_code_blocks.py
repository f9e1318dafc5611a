#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""Compiles or runs every fenced code block of README.md and docs/**/*.md.

Each block's info string says what happens to it: the language, then
attributes (shell-quoted words, `key` or `key=value`):

  c|cpp program [run=SCENARIO] [std=c++20]  a whole program: compiled with
                                 warnings as errors and linked against the
                                 build's libzel; with run=, run as well
  c|cpp fragment [std=c++20]     a translation unit without its includes:
                                 compiled with zel.h (zel.hpp) and the usual
                                 standard headers, linked as a shared object
                                 that may leave nothing undefined
  python program run=SCENARIO    run with /usr/bin/python3
  python fragment                compiled, and every zel.NAME it uses looked up
                                 in the package (so a renamed class fails)
  js program run=SCENARIO        run with node against the built package
  js fragment                    checked by node inside an async function
  json, toml                     parsed
  jsonc                          parsed as JSON once its // comments are gone
                                 (the development server's configuration)
  text                           shown as it is (output, a file's shape)
  any norun="REASON"             not run, for the reason given

A block with another language, without a decision, or with an attribute
this script does not know fails the test: a new block cannot slip by.

Scenarios run against one development server of the demonstration's
universe (server/demo.json) on free ports; the pages' universe port, 6670,
is replaced by the server's in the block before it runs:

  first-bot  the bot of the first-bot page: bob waits in Harbour, hears its
             greeting, says "ping" and is answered "bob said: ping", says
             "bye"; the bot must then leave and end with status 0
  exit0      runs to the end with status 0 on its own
  pytest     a test file, run by pytest with the zel.testing plugin
"""
from __future__ import annotations

import argparse
import ast
import json
import os
import shlex
import shutil
import subprocess
import sys
import tempfile
import time
import tomllib
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable, Optional

PORT = "6670"

C_PRELUDE = """#include <zel.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#line 1 "{where}"
"""
CPP_PRELUDE = """#include <zel.hpp>
#include <cstdio>
#include <iostream>
#include <string>
#line 1 "{where}"
"""


@dataclass
class Block:
    path: Path
    line: int
    lang: str
    attrs: dict[str, str]
    text: str

    @property
    def where(self) -> str:
        return f"{self.path}:{self.line}"


@dataclass
class Context:
    source: Path
    build: Path
    library: Path
    work: Path
    devserver: str
    pki: str
    python_site: str
    node_package: Optional[str]
    server: object = None
    failures: list[str] = field(default_factory=list)
    counts: dict[str, int] = field(default_factory=dict)


def blocks_of(path: Path, root: Path) -> list[Block]:
    """Fenced blocks as a CommonMark parser (the one the site is built
    with) sees them, in list items too; an indented code block is refused,
    since it has no info string to carry a decision."""
    from markdown_it import MarkdownIt

    found: list[Block] = []
    where = path.relative_to(root)
    for token in MarkdownIt("commonmark").parse(path.read_text(encoding="utf-8")):
        line = token.map[0] + 1 if token.map else 0
        if token.type == "code_block":
            found.append(Block(where, line, "(indented)", {}, token.content))
            continue
        if token.type != "fence" or token.info.strip().startswith("{"):
            continue  # not code, or a MyST directive (toctree, include)
        words = shlex.split(token.info) if token.info.strip() else []
        attrs: dict[str, str] = {}
        for word in words[1:]:
            key, _, value = word.partition("=")
            attrs[key] = value
        found.append(Block(where, line, words[0] if words else "", attrs, token.content))
    return found


def pages(root: Path) -> list[Path]:
    found = [root / "README.md"]
    for p in sorted((root / "docs").rglob("*.md")):
        if "node_modules" not in p.parts:
            found.append(p)
    return found


def run(cmd: list[str], *, cwd: Path, env: Optional[dict] = None, timeout: float = 120,
        stdin: Optional[str] = None) -> subprocess.CompletedProcess:
    return subprocess.run(cmd, cwd=cwd, env=env, timeout=timeout, capture_output=True, text=True, input=stdin)


def expect_ok(result: subprocess.CompletedProcess, what: str) -> None:
    if result.returncode != 0:
        raise AssertionError(f"{what} failed ({result.returncode}):\n{result.stdout}{result.stderr}")


def without_comments(text: str) -> str:
    """JSON text without its // comments (those inside strings stay)."""
    out, in_string, i = [], False, 0
    while i < len(text):
        c = text[i]
        if in_string:
            out.append(c)
            if c == "\\":
                out.append(text[i + 1])
                i += 1
            elif c == '"':
                in_string = False
        elif c == '"':
            in_string = True
            out.append(c)
        elif text.startswith("//", i):
            while i < len(text) and text[i] != "\n":
                i += 1
            continue
        else:
            out.append(c)
        i += 1
    return "".join(out)


# ---------------------------------------------------------------- C and C++

def compile_native(ctx: Context, block: Block, work: Path) -> Optional[Path]:
    cpp = block.lang == "cpp"
    kind = "program" if "program" in block.attrs else "fragment"
    std = block.attrs.get("std") or ("c++17" if cpp else "c11")
    text = block.text
    if kind == "fragment":
        text = (CPP_PRELUDE if cpp else C_PRELUDE).format(where=block.where) + text
    else:
        text = f'#line 1 "{block.where}"\n' + text
    src = work / ("block.cpp" if cpp else "block.c")
    src.write_text(text)
    compiler = ["c++"] if cpp else ["cc", "-D_POSIX_C_SOURCE=200809L"]
    flags = [f"-std={std}", "-Wall", "-Wextra", "-Werror", "-I", str(ctx.source / "include")]
    out = work / ("block" if kind == "program" else "block.so")
    shape = [] if kind == "program" else ["-shared", "-fPIC", "-Wl,--no-undefined"]
    link = ["-L", str(ctx.library.parent), "-lzel", f"-Wl,-rpath,{ctx.library.parent}"]
    expect_ok(run(compiler + flags + shape + [str(src), "-o", str(out)] + link, cwd=work), "compiling")
    return out if kind == "program" else None


# ---------------------------------------------------------------- Python

def check_python_names(block: Block) -> None:
    """Every zel.A.B... chain in the fragment must exist in the package."""
    import importlib

    tree = ast.parse(block.text, filename=block.where)
    missing = []
    for node in ast.walk(tree):
        if not isinstance(node, ast.Attribute):
            continue
        chain = []
        cur: ast.AST = node
        while isinstance(cur, ast.Attribute):
            chain.append(cur.attr)
            cur = cur.value
        if not (isinstance(cur, ast.Name) and cur.id == "zel"):
            continue
        chain.reverse()
        obj: object = importlib.import_module("zel")
        for i, name in enumerate(chain):
            if hasattr(obj, name):
                obj = getattr(obj, name)
                continue
            try:  # a submodule not imported by the package (zel.testing)
                obj = importlib.import_module("zel." + ".".join(chain[: i + 1]))
            except ImportError:
                missing.append("zel." + ".".join(chain[: i + 1]))
                break
    if missing:
        raise AssertionError(f"names not in the package: {', '.join(sorted(set(missing)))}")


# ---------------------------------------------------------------- scenarios

def environment(ctx: Context) -> dict[str, str]:
    env = dict(os.environ)
    env.update(ZEL_LIBRARY=str(ctx.library), PYTHONPATH=ctx.python_site, PYTHONDONTWRITEBYTECODE="1",
               ZEL_DEVSERVER=ctx.devserver, ZEL_PKI_DIR=ctx.pki)
    if ctx.node_package:
        env["NODE_PATH"] = str(ctx.work / "node_path")
    return env


def server(ctx: Context):
    if ctx.server is None:
        from zel.testing import ZelServer

        config = json.loads((ctx.source / "server" / "demo.json").read_text())
        ctx.server = ZelServer(config, devserver=ctx.devserver, pki_dir=ctx.pki)
    return ctx.server


def scenario_first_bot(ctx: Context, cmd: list[str], work: Path) -> None:
    import zel

    srv = server(ctx)
    visitor = srv.bot("bob", "Harbour")
    proc = subprocess.Popen(cmd, cwd=work, env=environment(ctx), stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True)
    try:
        from_bot = lambda c: c.name == "carol"  # noqa: E731
        try:
            visitor.wait_for(zel.Chat, from_bot, timeout=30)
            visitor.say("ping")
            answer = visitor.wait_for(zel.Chat, from_bot, timeout=15)
            if answer.message != "bob said: ping":
                raise AssertionError(f"the bot answered {answer.message!r}, not 'bob said: ping'")
            visitor.say("bye")
            status = proc.wait(15)
            if status != 0:
                raise AssertionError(f"the bot ended with status {status}")
        except (AssertionError, zel.ZelError, subprocess.TimeoutExpired) as e:
            if proc.poll() is None:
                proc.kill()
            raise AssertionError(f"the bot did not do its part: {e}\n{proc.communicate()[0]}") from None
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        visitor.close()


def scenario_exit0(ctx: Context, cmd: list[str], work: Path) -> None:
    srv = server(ctx)
    env = environment(ctx)
    env.update(srv.environment())
    expect_ok(run(cmd, cwd=work, env=env, timeout=60), "running")


def scenario_pytest(ctx: Context, cmd: list[str], work: Path) -> None:
    test = Path(cmd[-1])
    named = work / f"test_{test.stem}.py"
    test.rename(named)
    expect_ok(run(["/usr/bin/python3", "-m", "pytest", "-q", "-p", "no:cacheprovider", str(named)], cwd=work,
                  env=environment(ctx), timeout=120), "pytest")


SCENARIOS: dict[str, Callable[[Context, list[str], Path], None]] = {
    "first-bot": scenario_first_bot, "exit0": scenario_exit0, "pytest": scenario_pytest}


def with_server_port(ctx: Context, text: str) -> str:
    return text.replace(PORT, str(server(ctx).port))


# ---------------------------------------------------------------- dispatch

KNOWN = {
    "c": {"program", "fragment", "run", "std", "norun"},
    "cpp": {"program", "fragment", "run", "std", "norun"},
    "python": {"program", "fragment", "run", "norun"},
    "js": {"program", "fragment", "run", "norun"},
    "json": {"norun"}, "jsonc": {"norun"}, "toml": {"norun"}, "text": set(),
    "sh": {"norun"}, "console": {"norun"}, "cmake": {"norun"},
}


def decide(block: Block) -> str:
    """What to do with a block, or raise why it cannot be accepted."""
    if block.lang == "(indented)":
        raise AssertionError("an indented code block: make it a fenced one and say what to do with it")
    if block.lang not in KNOWN:
        raise AssertionError(f"unknown language {block.lang!r}: give the block one this test knows "
                             f"({', '.join(sorted(KNOWN))})")
    unknown = set(block.attrs) - KNOWN[block.lang]
    if unknown:
        raise AssertionError(f"unknown attribute(s) {sorted(unknown)} for {block.lang}")
    if "norun" in block.attrs:
        if len(block.attrs["norun"].split()) < 2:
            raise AssertionError("norun needs a reason: norun=\"why this block is not run\"")
        if len(block.attrs) > 1:
            raise AssertionError("norun excludes every other attribute")
        return "norun"
    if block.lang in ("json", "jsonc", "toml", "text"):
        return block.lang
    if block.lang in ("sh", "console", "cmake"):
        raise AssertionError(f"a {block.lang} block is not run: mark it norun=\"reason\"")
    if ("program" in block.attrs) == ("fragment" in block.attrs):
        raise AssertionError("say program or fragment (or norun=\"reason\")")
    if "fragment" in block.attrs and "run" in block.attrs:
        raise AssertionError("a fragment cannot run=: make it a whole program")
    if block.lang in ("python", "js") and "program" in block.attrs and "run" not in block.attrs:
        raise AssertionError("a Python or JavaScript program needs run=SCENARIO")
    if "run" in block.attrs and block.attrs["run"] not in SCENARIOS:
        raise AssertionError(f"unknown scenario {block.attrs['run']!r} ({', '.join(SCENARIOS)})")
    if "std" in block.attrs and block.lang != "cpp":
        raise AssertionError("std= is for C++")
    return block.lang + ("-program" if "program" in block.attrs else "-fragment")


def check(ctx: Context, block: Block, work: Path) -> str:
    action = decide(block)
    scenario = SCENARIOS.get(block.attrs.get("run", ""))
    if action in ("norun", "text"):
        return action
    if action == "json":
        json.loads(block.text)
    elif action == "jsonc":
        json.loads(without_comments(block.text))
    elif action == "toml":
        tomllib.loads(block.text)
    elif action in ("c-program", "cpp-program", "c-fragment", "cpp-fragment"):
        if scenario is not None:
            block.text = with_server_port(ctx, block.text)
        binary = compile_native(ctx, block, work)
        if scenario is not None and binary is not None:
            scenario(ctx, [str(binary)], work)
    elif action == "python-fragment":
        compile(block.text, block.where, "exec")
        check_python_names(block)
    elif action == "python-program":
        script = work / "block.py"
        script.write_text(with_server_port(ctx, block.text))
        scenario(ctx, ["/usr/bin/python3", str(script)], work)
    elif action == "js-fragment":
        if shutil.which("node") is None:
            return "skipped (no node)"
        script = work / "block.js"
        script.write_text("(async () => {\n" + block.text + "\n});\n")
        expect_ok(run(["node", "--check", str(script)], cwd=work), "node --check")
    elif action == "js-program":
        if not ctx.node_package:
            return "skipped (no Node package built)"
        script = work / "block.js"
        script.write_text(with_server_port(ctx, block.text))
        scenario(ctx, ["node", str(script)], work)
    return action + (f" run={block.attrs['run']}" if scenario else "")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--source", required=True, type=Path)
    parser.add_argument("--library", required=True, type=Path, help="the build's libzel.so")
    parser.add_argument("--devserver", required=True)
    parser.add_argument("--pki", required=True)
    parser.add_argument("--python-site", required=True, help="where the build installed the zel package")
    parser.add_argument("--node-package", help="the built Node package (omitted: JavaScript programs not run)")
    parser.add_argument("--only", help="check only pages whose path contains this")
    parser.add_argument("files", nargs="*", type=Path, help="pages to read instead of the tree's")
    args = parser.parse_args()

    sys.path.insert(0, args.python_site)
    os.environ["ZEL_LIBRARY"] = str(args.library)
    source = args.source.resolve()
    with tempfile.TemporaryDirectory(prefix="zel-docs-") as tmp:
        ctx = Context(source, args.library.parent, args.library.resolve(), Path(tmp), args.devserver, args.pki,
                      args.python_site, args.node_package)
        if ctx.node_package:
            (ctx.work / "node_path").mkdir()
            (ctx.work / "node_path" / "zel").symlink_to(Path(ctx.node_package).resolve())
        files = [f.resolve() for f in args.files] or pages(source)
        if args.only:
            files = [f for f in files if args.only in str(f)]
        total = 0
        try:
            for page in files:
                for n, block in enumerate(blocks_of(page, source if page.is_relative_to(source) else page.parent)):
                    total += 1
                    work = ctx.work / f"{page.stem}-{n}"
                    work.mkdir()
                    started = time.monotonic()
                    try:
                        outcome = check(ctx, block, work)
                    except Exception as e:  # every failure is reported, then the next block
                        ctx.failures.append(f"{block.where}: {block.lang} {block.attrs}: {e}")
                        print(f"FAIL {block.where}: {e}", flush=True)
                        continue
                    ctx.counts[outcome.split()[0]] = ctx.counts.get(outcome.split()[0], 0) + 1
                    print(f"ok   {block.where}: {outcome} ({time.monotonic() - started:.1f} s)", flush=True)
        finally:
            if ctx.server is not None:
                ctx.server.stop()
    summary = ", ".join(f"{k} {v}" for k, v in sorted(ctx.counts.items()))
    print(f"{total} blocks: {summary}")
    if not total:
        print("no code blocks found", file=sys.stderr)
        return 1
    if ctx.failures:
        print(f"{len(ctx.failures)} of {total} blocks failed:", file=sys.stderr)
        for f in ctx.failures:
            print("  " + f.splitlines()[0], file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
