# SPDX-License-Identifier: Apache-2.0
"""The gevent client: many bots on one table, pumped from the hub, never blocking it."""
from __future__ import annotations

import socket

import pytest

gevent = pytest.importorskip("gevent")

import zel  # noqa: E402
import zel.green  # noqa: E402

from conftest import bot_config, DevServer  # noqa: E402


@pytest.fixture(scope="module")
def arena(tmp_path_factory):
    s = DevServer(bot_config(tmp_path_factory.mktemp("green") / "arena.json", 12))
    yield s
    s.stop()


def _entered(server, i: int) -> zel.green.GreenClient:
    bot = zel.green.GreenClient()
    bot.connect("127.0.0.1", server.port)
    bot.login(f"bot{i}", f"bot{i}-pw")
    bot.enter("Arena")
    return bot


def test_bots_in_greenlets_share_one_table_and_hear_each_other(arena):
    heard: list[str] = []

    def live(i: int) -> zel.green.GreenClient:
        bot = _entered(arena, i)
        oid = bot.add_object("crate.rwx", 10.0 * i + 5, 0.0, 5.0, description=f"bot{i}")
        cell = bot.query_cell(i, 0)
        assert [o.id for o in cell.objects] == [oid]
        bot.change_object(oid, "crate.rwx", 10.0 * i + 6, 0.0, 5.0)
        bot.delete_object(oid)
        assert bot.user_attributes(bot.user_id).name == f"bot{i}"
        return bot

    bots = [g.get() for g in gevent.joinall([gevent.spawn(live, i) for i in range(10)], raise_error=True)]
    try:
        loops = {id(b._loop) for b in bots}
        assert len(loops) == 1 and len(bots[0]._loop) == 10
        bots[1].on(zel.Chat)(lambda e: heard.append(e.message))
        bots[0].say("from the hub")
        with gevent.Timeout(10):
            while "from the hub" not in heard:
                gevent.sleep(0.01)
    finally:
        driver = bots[0]._driver
        for bot in bots:
            bot.close()
    assert driver.loop._closed  # the table made for them went with the last one


def test_a_request_waits_in_its_greenlet_while_the_hub_serves_others():
    # A peer that takes the connection and never answers: the connect can
    # only end by the client's own time limit.
    silent = socket.socket()
    silent.bind(("127.0.0.1", 0))
    silent.listen(1)
    ticks = 0

    def ticker() -> None:
        nonlocal ticks
        while True:
            ticks += 1
            gevent.sleep(0.01)

    bot = zel.green.GreenClient()
    bot.request_timeout = 1.0
    beat = gevent.spawn(ticker)
    try:
        with pytest.raises(zel.ZelError) as failed:
            bot.connect("127.0.0.1", silent.getsockname()[1])
        assert failed.value.code == zel.Result.TIMEOUT and failed.value.operation == "connect"
        assert ticks >= 20, f"the hub ran other greenlets only {ticks} times in a second"
    finally:
        beat.kill()
        bot.close()
        silent.close()


def test_failures_carry_the_library_text(arena):
    bot = zel.green.GreenClient()
    try:
        bot.connect("127.0.0.1", arena.port)
        with pytest.raises(zel.ZelError) as refused:
            bot.login("bot0", "wrong")
        assert refused.value.operation == "login" and refused.value.code != 0 and refused.value.text
        bot.login("bot0", "bot0-pw")
        with pytest.raises(zel.ZelError) as unknown:
            bot.enter("Nowhere")
        assert unknown.value.operation == "enter" and unknown.value.code != 0
    finally:
        bot.close()
    with pytest.raises(zel.ClosedError):
        bot.query_cell(0, 0)


def test_a_handler_closes_its_own_client_and_the_hub_serves_the_others(arena):
    first, second = _entered(arena, 10), _entered(arena, 11)
    heard: list = []
    second_heard: list = []
    try:
        @first.on(zel.Chat)
        def bye(event: zel.Chat) -> None:
            heard.append(event.message)
            first.close()

        second.on(zel.Chat)(lambda event: second_heard.append(event.message))
        second.say("a")
        second.say("b")
        with gevent.Timeout(10):
            while not (first.closed and "b" in second_heard):
                gevent.sleep(0.01)
        second.say("still here")
        with gevent.Timeout(10):
            while "still here" not in second_heard:
                gevent.sleep(0.01)
        assert heard == ["a"] and second_heard == ["a", "b", "still here"]
    finally:
        first.close()
        second.close()
