# SPDX-License-Identifier: Apache-2.0
"""Test bots against a real development server: a pytest plugin.

The package registers this module with pytest (entry point ``pytest11``),
so installing zel is all a test needs::

    import pytest, zel

    @pytest.mark.zel_world({"worlds": [{"name": "Lab", "tls": False, "objects": [
        {"model": "sign.rwx", "x": 1, "y": 0, "z": 1}]}]})
    def test_greets(zel_server, zel_bot):
        assert zel_bot.world == "Lab"
        assert [o.model for o in zel_bot.query_cell(0, 0).objects] == ["sign.rwx"]

Fixtures:
  zel_server     a zel-devserver of its own for the test, in memory, on free
                 ports, described by the test's ``zel_world`` marker (the
                 shape of the server's configuration file: accounts, worlds
                 with settings, objects, terrain, grants); a ZelServer
  zel_bot        a zel.Client of the server's first account, in its first
                 world (``zel_bot`` marker: user=, world=)
  zel_loop       the zel.Loop of zel_bot: other clients made with loop=zel_loop
                 (zel_server.bot("bob", loop=zel_loop)) are served while
                 any of them waits
  zel_async_bot  the same as a zel.aio.AsyncClient, for ``async def`` tests,
                 which the plugin runs in an asyncio loop of their own

Without a marker the server has the accounts alice and bob (passwords made
up per server: ``zel_server.accounts``) and one plain world, Test, where
everyone may build.

zel-devserver is found, in this order: the ``--zel-devserver`` option, the
ZEL_DEVSERVER environment variable, ``zel-devserver`` on PATH, and beside
the loaded libzel.so (its directory and ../bin). The server's certificates
(it speaks TLS) come from ``--zel-pki-dir``, ZEL_PKI_DIR, or the installed
share/zel/pki beside the binary's bin/.
"""
from __future__ import annotations

import asyncio
import copy
import ctypes
import inspect
import json
import os
import secrets
import shutil
import signal
import subprocess
import tempfile
import time
from pathlib import Path
from typing import Any, Iterator, Mapping, Optional

import pytest

__all__ = ["ZelServer", "find_devserver", "find_pki_dir", "DEFAULT_WORLD"]

DEFAULT_WORLD = "Test"


def _default_config() -> dict:
    return {
        "accounts": [{"name": n, "password": secrets.token_urlsafe(12)} for n in ("alice", "bob")],
        "worlds": [{"name": DEFAULT_WORLD, "tls": False, "public": ["build"]}],
    }


def _loaded_library_dir() -> Optional[Path]:
    try:
        from ._lib import library
        library()
        with open("/proc/self/maps") as maps:
            for line in maps:
                path = line.split(maxsplit=5)[-1].strip()
                if Path(path).name.startswith("libzel.so"):
                    return Path(path).parent
    except Exception:  # no library, no /proc: this place is simply not searched
        return None
    return None


def find_devserver(given: Optional[str] = None) -> Path:
    """The zel-devserver to run, in the documented order; FileNotFoundError
    naming every place looked at when there is none."""
    looked = []
    for source, value in (("--zel-devserver", given), ("ZEL_DEVSERVER", os.environ.get("ZEL_DEVSERVER"))):
        if value:
            if os.access(value, os.X_OK) and Path(value).is_file():
                return Path(value)
            # A named binary that is missing is a mistake, not a cue to look elsewhere.
            raise FileNotFoundError(f"{source} names {value}, which is not an executable file")
    on_path = shutil.which("zel-devserver")
    if on_path:
        return Path(on_path)
    looked.append("PATH")
    library_dir = _loaded_library_dir()
    if library_dir is not None:
        for candidate in (library_dir / "zel-devserver", library_dir.parent / "bin" / "zel-devserver"):
            if os.access(candidate, os.X_OK):
                return candidate
            looked.append(str(candidate))
    raise FileNotFoundError("zel-devserver not found (set ZEL_DEVSERVER or --zel-devserver; looked in "
                            + ", ".join(looked) + ")")


def find_pki_dir(devserver: Path, given: Optional[str] = None) -> Path:
    """The certificates the server presents: the option, ZEL_PKI_DIR, or the
    installed share/zel/pki."""
    for value in (given, os.environ.get("ZEL_PKI_DIR")):
        if value:
            return Path(value)
    installed = devserver.resolve().parent.parent / "share" / "zel" / "pki"
    if (installed / "universe-server-chain.pem").exists():
        return installed
    raise FileNotFoundError(f"no certificates for zel-devserver (set ZEL_PKI_DIR or --zel-pki-dir; "
                            f"not in {installed})")


def _die_with_parent() -> None:
    # A test run killed outright must not leave its servers behind.
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


class ZelServer:
    """A zel-devserver in memory on free ports, from a configuration in the
    shape of the server's file; stopped by stop() or the end of a with block.

    Attributes: host, port (the universe's), worlds ({name: {"port", "tls"}}),
    accounts ({name: password}), config (as given), pid, log (its log file,
    while it runs)."""

    def __init__(self, config: Optional[Mapping[str, Any]] = None, *, devserver: Optional[str] = None,
                 pki_dir: Optional[str] = None, start_seconds: float = 30) -> None:
        self.config = copy.deepcopy(dict(config)) if config is not None else _default_config()
        binary = find_devserver(devserver)
        pki = find_pki_dir(binary, pki_dir)
        served = copy.deepcopy(self.config)
        # Paths and the universe port are the fixture's: memory, free ports.
        for key in ("data_dir", "pki_dir", "universe_port"):
            served.pop(key, None)
        for world in served.get("worlds", []):
            world.setdefault("port", 0)
        self.accounts = {a["name"]: a.get("password", "") for a in served.get("accounts", [])}
        self._work = Path(tempfile.mkdtemp(prefix="zel-test-"))
        self.process: Optional[subprocess.Popen] = None
        try:
            (self._work / "config.json").write_text(json.dumps(served))
            ready = self._work / "ready.json"
            self.log = self._work / "server.log"
            with open(self.log, "w") as log:
                self.process = subprocess.Popen(
                    [str(binary), "serve", "--memory", "--config", str(self._work / "config.json"),
                     "--pki-dir", str(pki), "--universe-port", "0", "--fast-hash", "--quiet",
                     "--ready-file", str(ready)],
                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=log,
                    preexec_fn=_die_with_parent)
            deadline = time.monotonic() + start_seconds
            while not ready.exists():
                if self.process.poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError("zel-devserver did not start:\n" + self.log.read_text())
                time.sleep(0.02)
            info = json.loads(ready.read_text())
        except BaseException:
            self.stop()
            raise
        self.pid = self.process.pid
        self.host: str = info.get("host") or "127.0.0.1"
        self.port: int = info["universe_port"]
        self.worlds: dict[str, dict] = {w["name"]: {"port": w["port"], "tls": w["tls"]} for w in info["worlds"]}

    def __enter__(self) -> "ZelServer":
        return self

    def __exit__(self, *exc: object) -> None:
        self.stop()

    @property
    def running(self) -> bool:
        return self.process is not None and self.process.poll() is None

    def environment(self) -> dict[str, str]:
        """The variables the command line and zel_add_world_test's tests read."""
        env = {"ZEL_HOST": self.host, "ZEL_PORT": str(self.port)}
        if self.accounts:
            user, password = next(iter(self.accounts.items()))
            env.update(ZEL_USER=user, ZEL_PASSWORD=password)
        if self.worlds:
            env["ZEL_WORLD"] = next(iter(self.worlds))
        return env

    def bot(self, user: Optional[str] = None, world: Optional[str] = None, *, loop: Any = None,
            application: str = "pytest") -> Any:
        """A zel.Client logged in as user (default: the first account) and in
        world (default: the first; "" for none)."""
        import zel

        user = user or next(iter(self.accounts))
        world = next(iter(self.worlds)) if world is None else world
        client = zel.Client(loop, application=application)
        try:
            client.connect(self.host, self.port)
            client.login(user, self.accounts[user])
            if world:
                client.enter(world)
        except BaseException:
            client.close()
            raise
        return client

    def stop(self) -> None:
        """Stop the server (SIGTERM, then SIGKILL after 10 s) and remove its files."""
        if self.process is not None and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        shutil.rmtree(self._work, ignore_errors=True)


# ---------------------------------------------------------------- pytest


def pytest_addoption(parser: pytest.Parser) -> None:
    group = parser.getgroup("zel", "zel development server")
    group.addoption("--zel-devserver", default=None, help="the zel-devserver binary (else $ZEL_DEVSERVER, PATH, "
                    "beside libzel.so)")
    group.addoption("--zel-pki-dir", default=None, help="the development server's certificates "
                    "(else $ZEL_PKI_DIR, share/zel/pki)")


def pytest_configure(config: pytest.Config) -> None:
    config.addinivalue_line("markers", "zel_world(config): the zel_server fixture's accounts and worlds, "
                            "in the shape of zel-devserver's configuration file")
    config.addinivalue_line("markers", "zel_bot(user=None, world=None): whom zel_bot logs in as, and where")


def _bot_choice(request: pytest.FixtureRequest, server: ZelServer) -> tuple[str, str, str]:
    marker = request.node.get_closest_marker("zel_bot")
    wanted = dict(marker.kwargs) if marker else {}
    if not server.accounts or not server.worlds:
        pytest.fail("zel_bot needs at least one account and one world in the zel_world configuration")
    user = wanted.get("user") or next(iter(server.accounts))
    world = wanted.get("world") or next(iter(server.worlds))
    if user not in server.accounts:
        pytest.fail(f"zel_bot: no account {user!r} in the zel_world configuration")
    return user, server.accounts[user], world


@pytest.fixture
def zel_server(request: pytest.FixtureRequest) -> Iterator[ZelServer]:
    """A development server of this test's own (see the zel_world marker)."""
    marker = request.node.get_closest_marker("zel_world")
    config = None
    if marker is not None:
        config = marker.args[0] if marker.args else dict(marker.kwargs)
    options = request.config.option
    with ZelServer(config, devserver=getattr(options, "zel_devserver", None),
                   pki_dir=getattr(options, "zel_pki_dir", None)) as server:
        yield server


@pytest.fixture
def zel_loop() -> Iterator[Any]:
    """The zel.Loop that zel_bot runs in."""
    import zel

    loop = zel.Loop()
    yield loop
    loop.close()


@pytest.fixture
def zel_bot(request: pytest.FixtureRequest, zel_server: ZelServer, zel_loop: Any) -> Iterator[Any]:
    """A zel.Client logged in and in a world of zel_server."""
    user, _, world = _bot_choice(request, zel_server)
    with zel_server.bot(user, world, loop=zel_loop) as bot:
        yield bot


class _AsyncBotWanted:
    """Stands for an AsyncClient until the test's asyncio loop runs: a
    client belongs to the loop it was made in."""

    def __init__(self, server: ZelServer, user: str, password: str, world: str) -> None:
        self.server, self.user, self.password, self.world = server, user, password, world

    async def make(self) -> Any:
        import zel.aio

        bot = zel.aio.AsyncClient(application="pytest")
        try:
            await bot.connect(self.server.host, self.server.port)
            await bot.login(self.user, self.password)
            await bot.enter(self.world)
        except BaseException:
            bot.close()
            raise
        return bot


@pytest.fixture
def zel_async_bot(request: pytest.FixtureRequest, zel_server: ZelServer) -> _AsyncBotWanted:
    """A zel.aio.AsyncClient logged in and in a world of zel_server (async def tests)."""
    if not inspect.iscoroutinefunction(request.function):
        pytest.fail("zel_async_bot is for async def tests")
    return _AsyncBotWanted(zel_server, *_bot_choice(request, zel_server))


@pytest.hookimpl(tryfirst=True)
def pytest_pyfunc_call(pyfuncitem: pytest.Function) -> Optional[bool]:
    # Coroutine tests that use these fixtures run here, unless another
    # plugin was asked to run them.
    function = pyfuncitem.obj
    if not inspect.iscoroutinefunction(function) or pyfuncitem.get_closest_marker("asyncio"):
        return None
    if not any(name.startswith("zel_") for name in pyfuncitem.fixturenames):
        return None
    arguments = {name: pyfuncitem.funcargs[name] for name in pyfuncitem._fixtureinfo.argnames}

    async def run() -> None:
        made = []
        try:
            for name, value in arguments.items():
                if isinstance(value, _AsyncBotWanted):
                    arguments[name] = await value.make()
                    made.append(arguments[name])
            await function(**arguments)
        finally:
            for bot in made:
                bot.close()

    asyncio.run(run())
    return True
