# SPDX-License-Identifier: Apache-2.0
"""The constants the package was built with are the header's: checked
against what a C compiler makes of include/zel.h, not against the generator."""
from __future__ import annotations

import re
import shutil
import subprocess

import pytest

import zel
from zel import _header

from conftest import SOURCE

HEADER = SOURCE / "include" / "zel.h"


@pytest.fixture(scope="module")
def compiler() -> str:
    cc = shutil.which("cc") or shutil.which("gcc")
    if cc is None:
        pytest.skip("no C compiler")
    return cc


def test_every_value_is_the_compilers(tmp_path, compiler):
    names = sorted(_header.RAW)
    source = tmp_path / "values.c"
    source.write_text("#include <stdio.h>\n#include <zel.h>\nint main(void) {\n"
                      + "".join(f'  printf("%s %ld\\n", "{n}", (long)({n}));\n' for n in names)
                      + "  return 0;\n}\n")
    subprocess.run([compiler, "-std=c99", "-I", str(HEADER.parent), str(source), "-o", str(tmp_path / "values")],
                   check=True)
    out = subprocess.run([str(tmp_path / "values")], check=True, capture_output=True, text=True).stdout
    compiled = {name: int(value) for name, value in (line.split() for line in out.splitlines())}
    assert compiled == _header.RAW


def test_no_constant_of_the_header_is_missing(compiler):
    macros = subprocess.run([compiler, "-dM", "-E", "-x", "c", str(HEADER)], check=True, capture_output=True,
                            text=True).stdout
    defined = {m.group(1) for m in re.finditer(r"^#define (ZEL_\w+) -?\d+\s*$", macros, re.M)}
    enumerators = set(re.findall(r"^\s*(ZEL_\w+)\s*=", HEADER.read_text(), re.M))
    assert defined and enumerators
    assert defined | enumerators == set(_header.RAW)


def test_every_function_of_the_header_is_declared():
    declared = set(re.findall(r"^\s*\w[\w\s\*]*?\b(zel_\w+)\s*\(", HEADER.read_text(), re.M))
    declared -= {"zel_event_handler", "zel_callback_handler"}
    assert declared == set(_header.PROTOTYPES)


@pytest.mark.parametrize("group, prefix", [
    (zel.Result, "ZEL_RC_"), (zel.Event, "ZEL_EVENT_"), (zel.Callback, "ZEL_CALLBACK_"),
    (zel.Message, "ZEL_MSG_"), (zel.NetNotify, "ZEL_NET_NOTIFY_"),
])
def test_groups_carry_the_header_names(group, prefix):
    for member in group:
        assert _header.RAW[prefix + member.name] == member.value


def test_attribute_groups_follow_the_headers_sections():
    # Integer and float attributes share numbers: each must sit in its own group.
    assert zel.IntAttribute.AVATAR_SESSION == 0 and zel.FloatAttribute.AVATAR_X == 0
    assert zel.StringAttribute.CHAT_MESSAGE == _header.RAW["ZEL_CHAT_MESSAGE"]
    assert "AVATAR_X" not in zel.IntAttribute.__members__
    assert _header.VERSION == _header.RAW["ZEL_VERSION"]
