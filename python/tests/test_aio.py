# SPDX-License-Identifier: Apache-2.0
"""The asyncio client: many bots on one shared loop in one event loop."""
from __future__ import annotations

import asyncio
import select
import time

import pytest

import zel
import zel.aio

from conftest import bot_config, DevServer, SlowDns


async def _entered(server, user: str, world: str = "Harbour", **kw) -> zel.aio.AsyncClient:
    bot = zel.aio.AsyncClient(**kw)
    await bot.connect("localhost", server.port)
    await bot.login(user, f"{user}-pw")
    await bot.enter(world)
    return bot


def test_session_requests_and_events(server):
    async def main() -> None:
        alice = await _entered(server, "alice")
        bob = await _entered(server, "bob")
        assert alice._loop is bob._loop  # one table for the event loop's clients
        stream = alice.events(zel.Chat, zel.AvatarChanged)
        bob.say("over asyncio")
        bob.move(3.0, 0.0, 4.0)
        seen = [await asyncio.wait_for(stream.__anext__(), 20) for _ in range(2)]
        assert {type(e) for e in seen} == {zel.Chat, zel.AvatarChanged}
        assert next(e for e in seen if isinstance(e, zel.Chat)).message == "over asyncio"
        oid = await bob.add_object("crate.rwx", 80.0, 0.0, 80.0)
        assert (await alice.get_object(oid)).model == "crate.rwx"
        cells = await asyncio.gather(*(alice.query_cell(x, 8) for x in range(7, 10)))
        assert [[o.id for o in c.objects] for c in cells] == [[], [oid], []]
        await bob.delete_object(oid)
        with pytest.raises(zel.ZelError) as gone:
            await bob.delete_object(oid)
        assert gone.value.code == zel.Result.NOT_FOUND
        alice.close()
        assert [e async for e in stream] == []  # closing ends the stream
        with pytest.raises(zel.ClosedError):
            await alice.world_list()
        bob.close()

    asyncio.run(main())


def test_chat_keeps_flowing_while_another_bot_resolves_through_a_slow_server(server):
    # Lines every 20 ms from bob to alice while carol's name takes 2 s at the
    # DNS server: a lookup that blocked the event loop would stop them all.
    with SlowDns(2.0, "slow.zel.test=A:127.0.0.1") as dns:
        async def main() -> None:
            alice = await _entered(server, "alice", "Meadow")
            bob = await _entered(server, "bob", "Meadow")
            carol = zel.aio.AsyncClient()
            carol.set_resolver(dns.servers)
            stream = alice.events(zel.Chat)
            arrivals: list[float] = []

            async def listen() -> None:
                async for _ in stream:
                    arrivals.append(time.monotonic())

            connected = asyncio.Event()

            async def talk() -> None:
                i = 0
                while not connected.is_set():
                    bob.say(f"line {i}")
                    i += 1
                    await asyncio.sleep(0.02)
                await asyncio.sleep(0.2)

            listener = asyncio.create_task(listen())
            talker = asyncio.create_task(talk())
            await asyncio.sleep(0.3)
            started = time.monotonic()
            await carol.connect("slow.zel.test", server.port)
            took = time.monotonic() - started
            connected.set()
            await talker
            await asyncio.sleep(0.1)
            alice.close()
            await listener
            bob.close()
            carol.close()
            assert took >= 1.5, "the name did not go through the slow server"
            during = [t for t in arrivals if started + 0.2 < t < started + 1.8]
            assert len(during) >= 10, f"{len(during)} lines while the name resolved"
            gaps = [b - a for a, b in zip(arrivals, arrivals[1:])]
            assert max(gaps) < 0.1, f"the longest pause between lines was {max(gaps) * 1000:.0f} ms"

        asyncio.run(main())


@pytest.mark.parametrize("case", ["wrong password", "unknown world", "closed port"])
def test_failures_are_raised_from_await(server, case):
    async def main() -> None:
        async with zel.aio.AsyncClient() as bot:
            with pytest.raises(zel.ZelError) as failure:
                await bot.connect("localhost", 1 if case == "closed port" else server.port)
                await bot.login("alice", "wrong" if case == "wrong password" else "alice-pw")
                await bot.enter("Atlantis")
            expected = {"wrong password": zel.Result.INVALID_LOGIN, "unknown world": zel.Result.ENTER_REFUSED,
                        "closed port": zel.Result.CONNECTION_ERROR}[case]
            assert failure.value.code == expected

    asyncio.run(main())


def test_handler_errors_reach_the_event_loops_handler(server):
    async def main() -> list:
        caught: list = []
        asyncio.get_running_loop().set_exception_handler(lambda loop, context: caught.append(context["exception"]))
        alice = await _entered(server, "alice")
        bob = await _entered(server, "bob")

        @alice.on(zel.Chat)
        def broken(event: zel.Chat) -> None:
            raise KeyError("plain handler")

        @alice.on(zel.Chat)
        async def broken_later(event: zel.Chat) -> None:
            await asyncio.sleep(0)
            raise ValueError("coroutine handler")

        bob.say("boom")
        for _ in range(100):
            if len(caught) == 2:
                break
            await asyncio.sleep(0.02)
        alice.close()
        bob.close()
        return caught

    caught = asyncio.run(main())
    assert sorted(type(e).__name__ for e in caught) == ["KeyError", "ValueError"]


def test_a_handler_closes_its_own_client_and_the_loop_serves_the_others(server):
    async def main() -> tuple:
        caught: list = []
        asyncio.get_running_loop().set_exception_handler(lambda loop, context: caught.append(context["exception"]))
        # alice first: the shared table is pumped through her.
        alice = await _entered(server, "alice")
        bob = await _entered(server, "bob")
        heard: list = []
        bob_heard: list = []

        @alice.on(zel.Chat)
        def bye(event: zel.Chat) -> None:
            heard.append(event.message)
            alice.close()

        bob.on(zel.Chat)(lambda event: bob_heard.append(event.message))
        bob.say("a")
        bob.say("b")
        for _ in range(500):
            if alice.closed and "b" in bob_heard:
                break
            await asyncio.sleep(0.02)
        bob.say("still here")
        for _ in range(500):
            if "still here" in bob_heard:
                break
            await asyncio.sleep(0.02)
        with pytest.raises(zel.ClosedError):
            await alice.world_list()
        bob.close()
        return heard, bob_heard, caught

    heard, bob_heard, caught = asyncio.run(main())
    assert heard == ["a"] and bob_heard == ["a", "b", "still here"] and caught == []


def test_a_coroutine_handler_needs_an_asyncio_client(server):
    with zel.Client() as other, zel.Client() as bot:
        other.connect("localhost", server.port)
        other.login("alice", "alice-pw")
        other.enter("Harbour")  # so that bot sees an avatar on entering

        @bot.on(zel.AvatarAdded)
        async def nope(event: zel.AvatarAdded) -> None:
            pass

        bot.connect("localhost", server.port)
        bot.login("carol", "carol-pw")
        with pytest.raises(TypeError, match="asyncio"):
            bot.enter("Harbour")
            for _ in range(100):
                bot.wait(0.1)


def test_the_shared_loop_goes_with_its_last_client(server):
    async def main() -> None:
        first = zel.aio.AsyncClient()
        second = zel.aio.AsyncClient()
        loop = first._loop
        first.close()
        assert not loop._closed
        second.close()
        assert loop._closed
        third = zel.aio.AsyncClient()
        assert third._loop is not loop
        # A loop of one's own is driven beside the shared one, and released by its owner.
        own = zel.Loop()
        mine = zel.aio.AsyncClient(own)
        fourth = zel.aio.AsyncClient()
        assert mine._loop is own and fourth._loop is third._loop
        driver = mine._driver
        own._depth += 1  # as if inside one of its handlers
        try:
            with pytest.raises(RuntimeError):
                own.close()
        finally:
            own._depth -= 1
        own.close()
        assert mine.closed and driver._fd is None and driver._timer is None
        third.close()
        fourth.close()

    asyncio.run(main())


def test_a_hundred_bots_on_one_loop(tmp_path):
    count = 100
    server = DevServer(bot_config(tmp_path / "bots.json", count))
    try:
        async def main() -> int:
            bots = await asyncio.gather(*(_entered(server, f"bot{i}", "Arena") for i in range(count)))
            heard = [0]

            def count_chat(event: zel.Chat) -> None:
                heard[0] += 1

            bots[0].on(zel.Chat)(count_chat)
            for i, bot in enumerate(bots):
                bot.disconnect_universe()
                bot.move(float(i), 0.0, 0.0)
                bot.say(f"bot{i} here")
            for _ in range(1000):
                if heard[0] == count:
                    break
                await asyncio.sleep(0.02)
            for bot in bots:
                bot.close()
            return heard[0]

        assert asyncio.run(main()) == count
    finally:
        server.stop()


@pytest.mark.skipif(not zel.library().has("zel_net_epoll_fd"), reason="the library cannot name its loop's descriptor yet")
def test_a_foreign_loop_needs_only_the_descriptor_the_timeout_and_pump(server):
    # What any driver (asyncio here, gevent's hub elsewhere) builds on.
    loop = zel.Loop()
    try:
        fd = loop.fileno()
        assert fd is not None and fd >= 0 and loop.timeout() is None  # nothing armed yet
        alice, bob = zel.Client(loop), zel.Client(loop)
        for bot, user in ((alice, "alice"), (bob, "bob")):
            bot.connect("localhost", server.port)
            bot.login(user, f"{user}-pw")
            bot.enter("Harbour")
        timeout = loop.timeout()
        assert timeout is not None and 0 <= timeout <= 61  # keep-alive and stall timers
        heard: list = []
        alice.on(zel.Chat)(heard.append)
        bob.say("through the descriptor")
        deadline = time.monotonic() + 20
        while not heard and time.monotonic() < deadline:
            readable, _, _ = select.select([fd], [], [], loop.timeout())
            loop.pump(0)
        assert [c.message for c in heard] == ["through the descriptor"]
    finally:
        loop.close()
