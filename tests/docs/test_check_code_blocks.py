# SPDX-License-Identifier: Apache-2.0
"""The code-block checker refuses every block it cannot act on, so that its
pass means something: run by pytest, without a server."""
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
import check_code_blocks as checker  # noqa: E402


def parse(tmp_path: Path, text: str) -> list:
    page = tmp_path / "page.md"
    page.write_text(text)
    return checker.blocks_of(page, tmp_path)


@pytest.mark.parametrize("fence, refusal", [
    ("```ruby\nputs 1\n```", "unknown language"),
    ("```\nno language\n```", "unknown language"),
    ("```sh\nls\n```", "mark it norun"),
    ("```cmake\nproject(x)\n```", "mark it norun"),
    ("```sh norun\nls\n```", "needs a reason"),
    ("```sh norun=slow\nls\n```", "needs a reason"),
    ("```c\nint x;\n```", "say program or fragment"),
    ("```c program fragment\nint x;\n```", "say program or fragment"),
    ("```c fragment run=exit0\nint x;\n```", "cannot run="),
    ("```python program\nprint(1)\n```", "needs run=SCENARIO"),
    ("```js program run=nowhere\n1\n```", "unknown scenario"),
    ("```c program std=c11\nint main(void){}\n```", "std= is for C++"),
    ("```c program quick\nint main(void){}\n```", "unknown attribute"),
    ('```python norun="two words" fragment\nx\n```', "excludes every other"),
    ("text\n\n    indented code\n", "indented code block"),
])
def test_refuses_blocks_without_a_decision(tmp_path, fence, refusal):
    [block] = parse(tmp_path, fence + "\n")
    with pytest.raises(AssertionError, match=refusal):
        checker.decide(block)


@pytest.mark.parametrize("fence, action", [
    ('```sh norun="serves until stopped"\nx\n```', "norun"),
    ("```c program run=first-bot\nint main(void){}\n```", "c-program"),
    ("```cpp fragment std=c++20\nint x;\n```", "cpp-fragment"),
    ("```python fragment\nx = 1\n```", "python-fragment"),
    ("```js program run=exit0\n1\n```", "js-program"),
    ("```jsonc\n{}\n```", "jsonc"),
    ("```text\nanything\n```", "text"),
])
def test_accepts_decided_blocks(tmp_path, fence, action):
    [block] = parse(tmp_path, fence + "\n")
    assert checker.decide(block) == action


def test_finds_blocks_in_list_items_and_skips_directives(tmp_path):
    blocks = parse(tmp_path, "- item\n\n  ```python fragment\n  x = 1\n  ```\n\n```{toctree}\nfirst-bot\n```\n")
    assert [(b.lang, b.line, b.text) for b in blocks] == [("python", 3, "x = 1\n")]


def test_json_comments_go_but_strings_stay():
    text = '{"url": "http://a//b", // why\n "n": "q\\"//"}'
    assert checker.without_comments(text) == '{"url": "http://a//b", \n "n": "q\\"//"}'


def test_python_names_must_exist(monkeypatch):
    fake = type(sys)("zel")
    fake.Chat = type("Chat", (), {"name": ""})
    monkeypatch.setitem(sys.modules, "zel", fake)
    ok = checker.Block(Path("p.md"), 1, "python", {"fragment": ""}, "zel.Chat.name\n")
    checker.check_python_names(ok)
    renamed = checker.Block(Path("p.md"), 1, "python", {"fragment": ""}, "zel.Chats\nzel.Chat.nam\n")
    with pytest.raises(AssertionError, match="zel.Chat.nam, zel.Chats"):
        checker.check_python_names(renamed)
