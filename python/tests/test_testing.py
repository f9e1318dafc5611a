# SPDX-License-Identifier: Apache-2.0
"""The pytest plugin zel.testing: registered by the package, its servers
described inline, started and stopped with the test whatever its outcome."""
from __future__ import annotations

import asyncio
import os
import signal
import struct
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

import zel
import zel.aio
from zel.testing import ZelServer, find_devserver

INLINE = {
    "accounts": [{"name": "ann", "password": "ann-pw"}, {"name": "ben", "password": "ben-pw"},
                 {"name": "guest", "password": "guest-pw"}],
    "worlds": [
        {"name": "Yard", "tls": False, "owner": "ann", "public": [], "settings": {"welcome": "to the yard"},
         "grants": {"ben": ["build"]},
         "objects": [{"model": "well.rwx", "description": "a well", "x": 12, "y": 0, "z": 3}],
         "terrain": [{"tile_x": 0, "tile_z": 0, "node_x": 1, "node_z": 0, "height": 2.5, "texture": 4}]},
        {"name": "Vault", "tls": True, "owner": "ben"},
    ],
}


def _alive(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie of ours is gone as far as the test is concerned.
    try:
        return Path(f"/proc/{pid}/stat").read_text().split()[2] != "Z"
    except OSError:
        return False


def _gone_soon(pid: int, seconds: float = 15) -> bool:
    deadline = time.monotonic() + seconds
    while _alive(pid) and time.monotonic() < deadline:
        time.sleep(0.05)
    return not _alive(pid)


def test_the_package_registers_the_plugin(pytestconfig):
    # Loaded from the installed package's pytest11 entry point, not named with -p.
    assert pytestconfig.pluginmanager.hasplugin("zel")


@pytest.mark.zel_world(INLINE)
def test_the_inline_world_is_served(zel_server, zel_bot):
    assert set(zel_server.worlds) == {"Yard", "Vault"} and zel_server.worlds["Vault"]["tls"]
    assert zel_server.accounts["ben"] == "ben-pw"
    assert zel_bot.world == "Yard"
    assert [(o.model, o.description, o.x) for o in zel_bot.query_cell(1, 0).objects] == [("well.rwx", "a well", 12)]
    node = [n for n in zel_bot.query_terrain(0, 0) if (n.node_x, n.node_z) == (1, 0)]
    assert len(node) == 1
    assert {cell[:2] for cell in struct.iter_unpack("<fHH", node[0].cells)} == {(2.5, 4)}
    # The grant holds: ben builds in ann's world, guest may not.
    with zel_server.bot("ben") as ben:
        assert ben.add_object("cart.rwx", 1, 0, 1) > 0
    with zel_server.bot("guest") as guest, pytest.raises(zel.RefusedError):
        guest.add_object("cart.rwx", 1, 0, 1)


@pytest.mark.zel_world(INLINE)
@pytest.mark.zel_bot(user="ben", world="Vault")
def test_the_marker_chooses_the_bots_account_and_world(zel_server, zel_bot, zel_loop):
    assert zel_bot.world == "Vault"
    with zel_server.bot("ann", "Vault", loop=zel_loop) as ann:
        zel_bot.say("over TLS")
        assert ann.wait_for(zel.Chat, lambda c: c.name == "ben", timeout=10).message == "over TLS"


def test_without_a_marker_there_are_two_accounts_and_a_world(zel_server, zel_bot):
    assert list(zel_server.accounts) == ["alice", "bob"] and list(zel_server.worlds) == ["Test"]
    # Passwords are made up per server: no two runs share them.
    with ZelServer() as other:
        assert other.accounts["alice"] != zel_server.accounts["alice"] and other.port != zel_server.port
    assert zel_bot.add_object("box.rwx", 0, 0, 0) > 0


@pytest.mark.zel_world(INLINE)
async def test_the_async_bot_runs_in_the_tests_loop(zel_server, zel_async_bot):
    assert isinstance(zel_async_bot, zel.aio.AsyncClient) and zel_async_bot.world == "Yard"
    async with zel.aio.AsyncClient() as ben:
        await ben.connect(zel_server.host, zel_server.port)
        await ben.login("ben", "ben-pw")
        await ben.enter("Yard")
        answer = asyncio.ensure_future(ben.wait_for(zel.Chat, lambda c: c.name == "ann", timeout=10))
        ben.say("hello, ann")
        heard = await zel_async_bot.wait_for(zel.Chat, lambda c: c.name == "ben", timeout=10)
        assert heard.message == "hello, ann"
        zel_async_bot.say("hello, ben")
        assert (await answer).message == "hello, ben"


def _run_inner(tmp_path: Path, body: str, *args: str, **popen: object) -> subprocess.Popen:
    """pytest in a child process on a test file of body, its temporary files in tmp_path/tmp."""
    (tmp_path / "tmp").mkdir(exist_ok=True)
    (tmp_path / "test_inner.py").write_text(textwrap.dedent(body))
    env = dict(os.environ, TMPDIR=str(tmp_path / "tmp"))
    return subprocess.Popen([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", *args,
                             str(tmp_path / "test_inner.py")], cwd=tmp_path, env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **popen)


@pytest.mark.parametrize("ending", ["assert", "exception", "async"])
def test_a_failing_test_leaves_no_server_and_no_files(tmp_path, ending):
    body = {
        "assert": "def test_fails(zel_server, zel_bot):\n    record(zel_server)\n    assert False\n",
        "exception": "def test_fails(zel_server):\n    record(zel_server)\n    raise RuntimeError('boom')\n",
        "async": "async def test_fails(zel_server, zel_async_bot):\n    record(zel_server)\n    assert False\n",
    }[ending]
    # The next test of the same run finds the server gone: stopped by the
    # fixture, not by the end of the process.
    after = ("import os, pathlib\n"
             "def test_after():\n"
             "    pid = int(pathlib.Path('pid').read_text())\n"
             "    assert not os.path.exists(f'/proc/{pid}') or open(f'/proc/{pid}/stat').read().split()[2] == 'Z'\n"
             "    assert os.listdir(os.environ['TMPDIR']) == []\n")
    inner = _run_inner(tmp_path, "from pathlib import Path\n"
                       "def record(s):\n    Path('pid').write_text(str(s.pid))\n" + body + after)
    output, _ = inner.communicate(timeout=120)
    assert inner.returncode == 1 and "1 failed, 1 passed" in output, output
    assert not _alive(int((tmp_path / "pid").read_text()))
    assert list((tmp_path / "tmp").iterdir()) == []


def test_a_killed_test_run_takes_its_server_with_it(tmp_path):
    inner = _run_inner(tmp_path, """
        import time
        from pathlib import Path
        def test_hangs(zel_server):
            Path('pid').write_text(str(zel_server.pid))
            time.sleep(120)
        """)
    pid_file = tmp_path / "pid"
    deadline = time.monotonic() + 60
    while not pid_file.exists() or not pid_file.read_text():
        assert inner.poll() is None and time.monotonic() < deadline, inner.stdout.read()
        time.sleep(0.05)
    pid = int(pid_file.read_text())
    assert _alive(pid)
    inner.send_signal(signal.SIGKILL)
    inner.communicate()
    assert _gone_soon(pid)


def test_a_server_that_cannot_start_says_why_and_leaves_nothing(tmp_path, monkeypatch):
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    import tempfile
    monkeypatch.setattr(tempfile, "tempdir", None)
    with pytest.raises(RuntimeError) as failed:
        ZelServer({"accounts": [], "worlds": [{"name": "W", "owner": "nobody"}]})
    assert "unknown owner" in str(failed.value)
    assert list(tmp_path.iterdir()) == []


def test_where_the_devserver_is_found(tmp_path, monkeypatch):
    real = os.environ["ZEL_DEVSERVER"]
    # The option before the variable; a named file that is missing is an error, not a fallback.
    monkeypatch.setenv("ZEL_DEVSERVER", str(tmp_path / "missing"))
    assert find_devserver(real) == Path(real)
    with pytest.raises(FileNotFoundError, match="ZEL_DEVSERVER names .*missing"):
        find_devserver()
    # Then PATH.
    monkeypatch.delenv("ZEL_DEVSERVER")
    (tmp_path / "bin").mkdir()
    (tmp_path / "bin" / "zel-devserver").symlink_to(real)
    monkeypatch.setenv("PATH", str(tmp_path / "bin"))
    assert find_devserver() == tmp_path / "bin" / "zel-devserver"
    # Then beside the library, which the package carries without a server.
    monkeypatch.setenv("PATH", str(tmp_path))
    with pytest.raises(FileNotFoundError, match="looked in PATH, .*_native/zel-devserver"):
        find_devserver()
