# SPDX-License-Identifier: Apache-2.0
"""Staying connected: reconnection through server restarts, and SOCKS proxies."""
from __future__ import annotations

import asyncio
import json
import shutil
import socket
import subprocess
import time
from typing import Callable, Iterator, Optional

import pytest

import zel
import zel.aio

from conftest import DEMO, DevServer

W = zel.ReconnectStep


def _pump(bot, done: Callable[[], bool], seconds: float) -> bool:
    """Deliver events (blocking client, or gevent's hub) until done() or the time is up."""
    end = time.monotonic() + seconds
    while not done():
        if time.monotonic() > end:
            return False
        if isinstance(bot, zel.Client):
            bot.wait(0.1)
        else:
            import gevent
            gevent.sleep(0.05)
    return True


def _client(kind: str):
    if kind == "green":
        green = pytest.importorskip("zel.green")
        return green.GreenClient()
    return zel.Client()


@pytest.mark.parametrize("kind", ["blocking", "green"])
def test_a_bot_comes_back_after_its_server_is_killed_and_restarted(tmp_path, kind):
    data = tmp_path / "data"
    server = DevServer(DEMO, data_dir=data)
    alice = bob = None
    try:
        alice = _client(kind)
        reports: list[zel.Reconnect] = []
        alice.on(zel.Reconnect)(reports.append)
        alice.set_reconnect(500, 1000)
        alice.connect("localhost", server.port)
        alice.login("alice", "alice-pw")
        alice.enter("Harbour")
        alice.move(12.5, 0.0, -7.25)
        _pump(alice, lambda: False, 0.3)  # the move goes out

        server.kill()
        assert _pump(alice, lambda: bool(reports), 10), "no report of the loss"
        server = DevServer(DEMO, port=server.port, data_dir=data)
        assert _pump(alice, lambda: reports[-1].what != W.WAITING, 30), reports

        first, last = reports[0], reports[-1]
        assert (first.what, first.attempt, first.cause) == (W.WAITING, 1, zel.Result.CONNECTION_ERROR)
        assert isinstance(first.detail, str) and "lost" in first.detail
        assert (last.what, last.cause, last.detail) == (W.RESTORED, 0, ""), reports
        assert all(r.what == W.WAITING for r in reports[:-1])
        assert (alice.world, alice.session > 0) == ("Harbour", True)

        # Someone arriving now finds her there, where she last said she was.
        bob = _client(kind)
        seen: list[zel.AvatarAdded] = []
        bob.on(zel.AvatarAdded)(seen.append)
        bob.connect("localhost", server.port)
        bob.login("bob", "bob-pw")
        bob.enter("Harbour")
        assert _pump(bob, lambda: any(a.name == "alice" for a in seen), 10), seen
        there = next(a for a in seen if a.name == "alice")
        assert (there.session, there.x, there.z) == (alice.session, 12.5, -7.25)
    finally:
        for bot in (alice, bob):
            if bot is not None:
                bot.close()
        server.stop()


def test_a_refused_password_after_a_restart_gives_up_over_asyncio(tmp_path):
    changed = json.loads(DEMO.read_text())
    for account in changed["accounts"]:
        if account["name"] == "alice":
            account["password"] = "alice-changed-pw"
    (tmp_path / "changed.json").write_text(json.dumps(changed))
    server = DevServer(DEMO)

    async def main() -> list[zel.Reconnect]:
        nonlocal server
        async with zel.aio.AsyncClient() as alice:
            alice.set_reconnect(500, 2000)
            stream = alice.events(zel.Reconnect)
            await alice.connect("localhost", server.port)
            await alice.login("alice", "alice-pw")
            await alice.enter("Harbour")
            server.stop()
            server = DevServer(tmp_path / "changed.json", port=server.port)
            reports = []
            # Only the driver's timer can wake the loop for the attempt after the loss.
            while not reports or reports[-1].what == W.WAITING:
                reports.append(await asyncio.wait_for(stream.__anext__(), 30))
            return reports

    try:
        reports = asyncio.run(main())
    finally:
        server.stop()
    assert reports[0].what == W.WAITING
    last = reports[-1]
    assert (last.what, last.connection, last.cause) == (W.GAVE_UP, zel.Connection.UNIVERSE,
                                                        zel.Result.INVALID_LOGIN), reports
    assert "wrong user name or password" in last.detail


@pytest.mark.parametrize("numbers", [(0, 1000, 0), (2000, 1000, 0), (1000, 86_400_001, 0), (1000, 2000, -1)],
                         ids=["no first delay", "longest below first", "longest over a day", "negative attempts"])
def test_reconnection_numbers_out_of_range_raise_the_code(numbers):
    with zel.Client() as bot:
        with pytest.raises(zel.ZelError) as refused:
            bot.set_reconnect(*numbers)
        assert (refused.value.code, refused.value.operation) == (zel.Result.INVALID_SIZE, "set_reconnect")
        bot.set_reconnect(1000, 1000, 1)
        bot.reconnect_off()
    with pytest.raises(zel.ClosedError):
        bot.set_reconnect()


@pytest.mark.parametrize("field", ["user_name", "password"])
def test_overlong_proxy_credentials_are_refused_without_being_shown(field):
    secret = "s3cret-" * 40
    credentials = {"user_name": "bot", "password": "pw", field: secret}
    with zel.Client() as bot:
        with pytest.raises(zel.ZelError) as refused:
            bot.set_proxy(zel.ProxyType.SOCKS5, "127.0.0.1", 1080, **credentials)
        assert refused.value.code == zel.Result.STRING_TOO_LONG
        assert secret not in str(refused.value) and secret not in repr(refused.value)
        # Nothing was half set: the client still connects directly.
        assert bot._lib.zel_int(bot._zi, zel.IntAttribute.PROXY_TYPE) == 0


def _free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Socks:
    """microsocks on loopback, with or without a user name and password."""

    def __init__(self, user: Optional[str], password: Optional[str]) -> None:
        binary = shutil.which("microsocks") or pytest.skip("microsocks is not installed (scripts/setup.sh)")
        self.user, self.password = user, password
        self.port = _free_port()
        auth = ["-u", user, "-P", password] if user else []
        self.process = subprocess.Popen([binary, "-i", "127.0.0.1", "-p", str(self.port), *auth],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        end = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), 0.5).close()
                return
            except OSError:
                if self.process.poll() is not None or time.monotonic() > end:
                    raise RuntimeError("microsocks did not start")
                time.sleep(0.02)

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()


@pytest.fixture
def socks(request) -> Iterator[Socks]:
    proxy = Socks(*request.param)
    yield proxy
    proxy.stop()


@pytest.mark.parametrize("socks", [(None, None), ("bot", "proxy-pw")], indirect=True, ids=["open", "password"])
def test_a_session_goes_through_the_proxy_and_ends_with_it(server, socks):
    with zel.Client() as bot:
        reports: list[zel.Reconnect] = []
        lost: list[object] = []
        bot.on(zel.Reconnect)(reports.append)
        bot.on(zel.UniverseDisconnected)(lost.append)
        bot.on(zel.WorldDisconnected)(lost.append)
        bot.set_proxy(zel.ProxyType.SOCKS5, "127.0.0.1", socks.port, socks.user, socks.password)
        # Turned off again before the loss: nothing may try to come back.
        bot.set_reconnect(500, 1000)
        bot.reconnect_off()
        bot.connect("localhost", server.port)  # the proxy resolves the name; TLS still checks it
        bot.login("carol", "carol-pw")
        bot.enter("Harbour")
        assert bot.world_list()  # the universe answers through the relay

        socks.stop()
        assert _pump(bot, lambda: len(lost) == 2, 10), lost
        assert {type(e) for e in lost} == {zel.UniverseDisconnected, zel.WorldDisconnected}
        _pump(bot, lambda: False, 1.5)
        assert reports == []


@pytest.mark.parametrize("socks", [("bot", "proxy-pw")], indirect=True)
def test_a_wrong_proxy_password_fails_the_connect_with_the_proxys_answer(server, socks):
    with zel.Client() as bot:
        bot.set_proxy(zel.ProxyType.SOCKS5, "127.0.0.1", socks.port, "bot", "not-the-proxy-pw")
        with pytest.raises(zel.ZelError) as refused:
            bot.connect("localhost", server.port)
        assert refused.value.code == zel.Result.CONNECTION_ERROR
        assert "refused the user name and password" in refused.value.detail
        assert "not-the-proxy-pw" not in str(refused.value)
        # The same client connects once the proxy is given up.
        bot.clear_proxy()
        bot.connect("localhost", server.port)
