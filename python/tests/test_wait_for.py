# SPDX-License-Identifier: Apache-2.0
"""wait_for: the first event of a kind that matters, on every client."""
from __future__ import annotations

import asyncio
import time

import pytest

import zel
import zel.aio
import zel.green


def _entered(server, user: str, cls=zel.Client):
    bot = cls()
    bot.connect("localhost", server.port)
    bot.login(user, f"{user}-pw")
    bot.enter("Harbour")
    return bot


def test_the_blocking_client_waits_for_the_event_that_matches(server):
    with _entered(server, "alice") as alice, _entered(server, "bob") as bob:
        for line in ("one", "two", "three"):
            bob.say(line)
        bob.wait(0)
        heard: list = []
        alice.on(zel.Chat)(heard.append)
        chat = alice.wait_for(zel.Chat, lambda c: c.message == "two", timeout=10)
        assert (chat.name, chat.message, chat.session) == ("bob", "two", bob.session)
        # The events it passed over still reached the other handlers.
        assert [c.message for c in heard][:2] == ["one", "two"]
        bob.move(2.0, 0.0, 3.0)
        bob.wait(0)
        moved = alice.wait_for(zel.AvatarChanged, timeout=10)
        assert (moved.session, moved.x, moved.z) == (bob.session, 2.0, 3.0)


def test_a_wait_with_no_match_times_out_and_leaves_no_handler(server):
    with _entered(server, "alice") as alice, _entered(server, "bob") as bob:
        bob.say("not this")
        bob.wait(0)
        start = time.monotonic()
        with pytest.raises(zel.TimeoutError) as late:
            alice.wait_for(zel.Chat, lambda c: c.message == "never", timeout=0.5)
        assert time.monotonic() - start >= 0.5
        assert late.value.code == zel.Result.TIMEOUT and "Chat" in late.value.detail
        assert alice._handlers.get(zel.Event.CHAT) == []


def test_a_raising_predicate_is_raised_from_the_wait(server):
    with _entered(server, "alice") as alice, _entered(server, "bob") as bob:
        bob.say("boom")
        bob.wait(0)
        with pytest.raises(ZeroDivisionError):
            alice.wait_for(zel.Chat, lambda c: 1 / 0, timeout=10)


def test_the_async_client_waits_and_each_waiter_gets_its_match(server):
    async def main() -> None:
        alice = zel.aio.AsyncClient()
        await alice.connect("localhost", server.port)
        await alice.login("alice", "alice-pw")
        await alice.enter("Harbour")
        bob = zel.aio.AsyncClient()
        await bob.connect("localhost", server.port)
        await bob.login("bob", "bob-pw")
        await bob.enter("Harbour")
        first = asyncio.ensure_future(alice.wait_for(zel.Chat, lambda c: c.message == "first", timeout=10))
        second = asyncio.ensure_future(alice.wait_for(zel.Chat, lambda c: c.message == "second", timeout=10))
        await asyncio.sleep(0)
        bob.say("second")
        bob.say("first")
        assert ((await first).message, (await second).message) == ("first", "second")
        with pytest.raises(zel.TimeoutError):
            await alice.wait_for(zel.Chat, timeout=0.2)
        closing = asyncio.ensure_future(alice.wait_for(zel.Chat, timeout=10))
        await asyncio.sleep(0)
        alice.close()
        with pytest.raises(zel.ClosedError):
            await closing
        bob.close()
    asyncio.run(main())


def test_the_gevent_client_waits_in_its_greenlet(server):
    alice = _entered(server, "alice", zel.green.GreenClient)
    bob = _entered(server, "bob", zel.green.GreenClient)
    try:
        bob.say("from a greenlet")
        assert alice.wait_for(zel.Chat, timeout=10).message == "from a greenlet"
        with pytest.raises(zel.TimeoutError):
            alice.wait_for(zel.Chat, timeout=0.2)
    finally:
        alice.close()
        bob.close()
