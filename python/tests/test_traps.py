# SPDX-License-Identifier: Apache-2.0
"""No traps: a call that raised sent nothing, a handler has a blocking
follow-up, overlapping requests keep their own outcomes, and arguments are
checked before they reach the library."""
from __future__ import annotations

import asyncio
import time

import pytest

import zel
import zel.aio

from conftest import DevServer


def _entered(server, user: str, world: str = "Harbour") -> zel.Client:
    bot = zel.Client(application="pytest")
    bot.connect("localhost", server.port)
    bot.login(user, f"{user}-pw")
    bot.enter(world)
    return bot


def _until(done, *bots: zel.Client, timeout: float = 10.0) -> None:
    deadline = time.monotonic() + timeout
    while not done() and time.monotonic() < deadline:
        for bot in bots:
            bot.wait(0.02)


# Calls that wait for an outcome, as a chat handler might make them.
WAITING_CALLS = {
    "add_object": lambda b: b.add_object("trap.rwx", -45.0, 0.0, -45.0),
    "world_list": lambda b: b.world_list(),
    "user_attributes": lambda b: b.user_attributes(1),
    "connect": lambda b: b.connect("localhost", 1),
    "login": lambda b: b.login("alice", "alice-pw"),
    "enter": lambda b: b.enter("Meadow"),
    "wait": lambda b: b.wait(0.1),
    "wait_for": lambda b: b.wait_for(zel.Chat, timeout=0.1),
}


@pytest.mark.parametrize("name", WAITING_CALLS)
def test_a_waiting_call_in_a_handler_is_refused_before_anything_is_sent(server, name):
    with _entered(server, "alice") as alice, _entered(server, "bob") as bob:
        built: list = []
        bob.on(zel.ObjectAdded)(built.append)
        raised: list = []

        @alice.on(zel.Chat)
        def reply(chat: zel.Chat) -> None:
            try:
                WAITING_CALLS[name](alice)
            except zel.WouldBlockError as error:
                raised.append(error)

        bob.say("build something")
        _until(lambda: raised, bob, alice)
        assert len(raised) == 1
        error = raised[0]
        assert error.code == zel.Result.RECURSIVE_WAIT and error.operation == name
        assert "later" in str(error)  # says what to do instead
        # Nothing went out: bob sees no object, the cell stays empty, alice is where she was.
        _until(lambda: built, alice, bob, timeout=1.0)
        assert built == [] and bob.query_cell(-5, -5).objects == []
        assert alice.world == "Harbour"


def test_a_gevent_handler_is_refused_a_waiting_call_before_anything_is_sent(server):
    gevent = pytest.importorskip("gevent")
    import zel.green

    with zel.green.GreenClient() as alice, _entered(server, "bob") as bob:
        alice.connect("localhost", server.port)
        alice.login("alice", "alice-pw")
        alice.enter("Harbour")
        raised: list = []
        built: list = []

        @alice.on(zel.Chat)
        def reply(chat: zel.Chat) -> None:
            for call in (lambda: alice.add_object("trap.rwx", -45.0, 0.0, -45.0), lambda: alice.wait_for(zel.Chat)):
                try:
                    call()
                except zel.WouldBlockError as error:
                    raised.append(error)
            gevent.spawn(lambda: built.append(alice.add_object("sign.rwx", -45.0, 0.0, -45.0)))

        bob.say("build")
        bob.wait(0)
        deadline = time.monotonic() + 10
        while not built and time.monotonic() < deadline:
            gevent.sleep(0.02)
        assert [e.operation for e in raised] == ["add_object", "wait_for"] and "spawn" in str(raised[0])
        assert [o.id for o in bob.query_cell(-5, -5).objects] == built  # the spawned one alone
        alice.delete_object(built[0])


def test_a_follow_up_runs_right_after_its_handler_inside_the_same_wait(server):
    with _entered(server, "alice") as alice, _entered(server, "bob") as bob:
        order: list = []

        @alice.on(zel.Chat)
        def reply(chat: zel.Chat) -> None:
            order.append("handler")
            alice.later(lambda: order.append(alice.add_object("sign.rwx", -45.0, 0.0, -45.0, description=chat.message)))
            order.append("handler returns")

        bob.say("hello sign")
        bob.wait(0)
        # The one wait that delivered the chat also built the object.
        alice.wait_for(zel.Chat, timeout=10)
        assert order[:2] == ["handler", "handler returns"] and len(order) == 3
        objects = bob.query_cell(-5, -5).objects
        assert [(o.id, o.description) for o in objects] == [(order[2], "hello sign")]
        alice.delete_object(order[2])


def test_a_raising_follow_up_is_raised_from_the_wait_after_the_others_ran(server):
    with _entered(server, "alice") as alice, _entered(server, "bob") as bob:
        ran: list = []

        def fail() -> None:
            raise RuntimeError("follow-up failed")

        @alice.on(zel.Chat)
        def reply(chat: zel.Chat) -> None:
            alice.later(fail)
            alice.later(lambda: ran.append(len(alice.world_list())))

        bob.say("go")
        bob.wait(0)
        with pytest.raises(RuntimeError, match="follow-up failed"):
            _until(lambda: False, alice, timeout=5)
        assert len(ran) == 1 and ran[0] >= 2  # the second ran, and could wait


BAD_ARGUMENTS = [
    ("port wrapped to a real one", lambda b, s: b.connect("localhost", s.port + 2**32), ValueError, "port"),
    ("port 0", lambda b, s: b.connect("localhost", 0), ValueError, "port"),
    ("port as text", lambda b, s: b.connect("localhost", str(s.port)), TypeError, "port"),
    ("host as a number", lambda b, s: b.connect(127, s.port), TypeError, "host"),
    ("password as bytes", lambda b, s: b.login("alice", b"alice-pw"), TypeError, "password"),
    ("NUL in a world name", lambda b, s: b.enter("Harbour\0Meadow"), ValueError, "world"),
    ("message as a number", lambda b, s: b.say(5), TypeError, "message"),
    ("position as text", lambda b, s: b.move("1", 0, 0), TypeError, "x"),
    ("infinite yaw", lambda b, s: b.move(0, 0, 0, yaw=float("inf")), ValueError, "yaw"),
    ("object type over 32 bits", lambda b, s: b.add_object("m.rwx", 0, 0, 0, type=2**31), ValueError, "type"),
    ("object id as a float", lambda b, s: b.delete_object(1.0), TypeError, "object_id"),
    ("object id below int", lambda b, s: b.get_object(-2**31 - 1), ValueError, "object_id"),
    ("rotation of three", lambda b, s: b.add_object("m.rwx", 0, 0, 0, rotation=(0, 1, 0)), TypeError, "rotation"),
    ("data as text", lambda b, s: b.add_object("m.rwx", 0, 0, 0, data="abc"), TypeError, "data"),
    ("hit of two", lambda b, s: b.click_object(1, hit=(1.0, 2.0)), TypeError, "hit"),
    ("session as None", lambda b, s: b.click_avatar(None), TypeError, "session"),
    ("cell as a bool", lambda b, s: b.query_cell(True, 0), TypeError, "x"),
    ("proxy port", lambda b, s: b.set_proxy(zel.ProxyType.SOCKS5, "localhost", 70000), ValueError, "port"),
    ("proxy type", lambda b, s: b.set_proxy(9, "localhost", 1080), ValueError, "type"),
    ("colour over a byte", lambda b, s: b.console_message(0, "hi", color=(256, 0, 0)), ValueError, "color"),
    ("time limit of 0", lambda b, s: b.set_time_limit(zel.TimeLimit.LOGIN, 0), ValueError, "seconds"),
    ("unknown trust chain", lambda b, s: b.set_trust(7, None), ValueError, "chain"),
    ("reconnect delay over 32 bits", lambda b, s: b.set_reconnect(2**32 + 1000), ValueError, "first_delay_ms"),
    ("terrain node outside the tile", lambda b, s: b.set_terrain_node(0, 0, 4, 0, [(0.0, 0)] * 64), ValueError,
     "node_x"),
    ("negative wait", lambda b, s: b.wait(-1), ValueError, "timeout"),
    ("event kind a class of its own", lambda b, s: b.wait_for(str, timeout=0.1), TypeError, "kind"),
    ("event kind as text", lambda b, s: b.on("chat"), TypeError, "kind"),
    ("permission switch as text", lambda b, s: b.set_user_permission("build", 1, enable="no"), TypeError, "enable"),
]


@pytest.mark.parametrize("call, kind, argument", [c[1:] for c in BAD_ARGUMENTS], ids=[c[0] for c in BAD_ARGUMENTS])
def test_bad_arguments_raise_naming_the_argument_and_reach_nothing(server, call, kind, argument):
    with zel.Client() as bot:
        with pytest.raises(kind, match=argument):
            call(bot, server)
        # The port case above would otherwise have connected: nothing did.
        with pytest.raises(zel.ConnectionError) as unconnected:
            bot.login("alice", "alice-pw")
        assert unconnected.value.code == zel.Result.NOT_IN_UNIVERSE


def test_the_async_client_checks_its_arguments_too(server):
    async def main() -> None:
        async with zel.aio.AsyncClient() as bot:
            with pytest.raises(ValueError, match="port"):
                await bot.connect("localhost", server.port + 2**32)
            with pytest.raises(TypeError, match="user"):
                await bot.login(None, "x")
            with pytest.raises(zel.ConnectionError):
                await bot.login("alice", "alice-pw")
    asyncio.run(main())


def test_overlapping_requests_of_one_kind_each_get_their_own_outcome(server):
    async def main() -> None:
        async with zel.aio.AsyncClient() as bot, zel.aio.AsyncClient() as other:
            bot.request_timeout = 10

            def gather(*calls):
                return asyncio.gather(*calls, return_exceptions=True)

            assert await gather(bot.connect("localhost", server.port), bot.connect("localhost", server.port)) \
                == [None, None]
            await other.connect("localhost", server.port)
            wrong, right = await gather(bot.login("alice", "wrong"), bot.login("alice", "alice-pw"))
            assert isinstance(wrong, zel.LoginError) and wrong.code == zel.Result.INVALID_LOGIN
            assert isinstance(right, zel.LoginResult) and right.user_id == bot.user_id and right.name == "alice"
            carol = await other.login("carol", "carol-pw")
            first, second = await gather(bot.user_attributes(carol.user_id), bot.user_attributes(carol.user_id))
            assert first.name == second.name == "carol"
            refused, harbour, meadow = await gather(bot.enter("Atlantis"), bot.enter("Harbour"), bot.enter("Meadow"))
            assert isinstance(refused, zel.RefusedError), refused
            assert (harbour.world, meadow.world, bot.world) == ("Harbour", "Meadow", "Meadow")
            await bot.enter("Harbour")
            cells = await gather(bot.query_cell(0, 0), bot.query_cell(0, 0))
            assert [sorted(o.model for o in c.objects) for c in cells] == [["crate.rwx", "pier.rwx"]] * 2
    asyncio.run(main())


def test_overlapping_enters_from_greenlets_each_get_their_own_outcome(server):
    gevent = pytest.importorskip("gevent")
    import zel.green

    with zel.green.GreenClient() as bot:
        bot.request_timeout = 10
        bot.connect("localhost", server.port)
        bot.login("bob", "bob-pw")
        jobs = [gevent.spawn(bot.enter, world) for world in ("Harbour", "Atlantis", "Meadow")]
        gevent.joinall(jobs, timeout=30)
        harbour, refused, meadow = [j.value if j.successful() else j.exception for j in jobs]
        assert (harbour.world, meadow.world, bot.world) == ("Harbour", "Meadow", "Meadow")
        assert isinstance(refused, zel.RefusedError), refused
