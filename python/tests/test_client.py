# SPDX-License-Identifier: Apache-2.0
"""The blocking client against the development server."""
from __future__ import annotations

import gc
import json
import os
import socket
import struct
import time
from pathlib import Path

import pytest

import zel

from conftest import DEMO, DevServer


def _entered(server, user: str, world: str = "Harbour") -> zel.Client:
    bot = zel.Client(application="pytest")
    bot.connect("localhost", server.port)
    bot.login(user, f"{user}-pw")
    bot.enter(world)
    return bot


def _until(done, *bots: zel.Client, timeout: float = 10.0) -> None:
    """Let the bots take turns waiting until done() holds (a loaded machine may be slow)."""
    deadline = time.monotonic() + timeout
    while not done() and time.monotonic() < deadline:
        for bot in bots:
            bot.wait(0.02)


def test_two_bots_hear_each_other_and_events_outlive_their_handler(server):
    with _entered(server, "alice") as alice, _entered(server, "bob") as bob:
        heard: list = []
        alice.on(zel.Chat)(heard.append)
        alice.on(zel.AvatarChanged)(heard.append)
        bob.say("héllo ✓")
        bob.move(1.5, 0.0, -2.0, yaw=90.0)
        _until(lambda: len(heard) >= 2, bob, alice)
        chats = [e for e in heard if isinstance(e, zel.Chat)]
        moves = [e for e in heard if isinstance(e, zel.AvatarChanged)]
        # Texts are copies: the library clears its own when the event ends.
        assert [(c.name, c.message, c.session) for c in chats] == [("bob", "héllo ✓", bob.session)]
        assert [(m.session, m.name, m.x, m.z, m.yaw) for m in moves] == [(bob.session, "bob", 1.5, -2.0, 90.0)]
        assert alice.session != bob.session and alice.world == "Harbour"


def test_arrivals_and_departures(server):
    with _entered(server, "alice") as alice:
        seen: list = []
        alice.on(zel.AvatarAdded)(seen.append)
        alice.on(zel.AvatarDeleted)(seen.append)
        bob = _entered(server, "bob")
        _until(lambda: seen, alice, bob)
        bob.leave()
        with pytest.raises(zel.ZelError) as left:
            bob.say("nobody hears")
        assert left.value.code == zel.Result.NOT_IN_WORLD
        bob.close()
        _until(lambda: len(seen) >= 2, alice)
        assert [type(e) for e in seen] == [zel.AvatarAdded, zel.AvatarDeleted]
        assert seen[0].name == "bob" and seen[0].application == "pytest" and seen[0].user_id == bob.user_id
        assert seen[1].session == seen[0].session


def test_objects_from_add_to_delete(server):
    with _entered(server, "bob") as bob:
        oid = bob.add_object("box.rwx", 61.0, 0.5, 62.0, description="a box", action="create color red",
                             rotation=(0.0, 1.0, 0.0, 90.0), type=1, data=b"\x00raw\xff")
        got = bob.get_object(oid)
        assert (got.id, got.model, got.description, got.action, got.type, got.data) == \
            (oid, "box.rwx", "a box", "create color red", 1, b"\x00raw\xff")
        assert (got.x, got.y, got.z, got.rotation, got.owner) == (61.0, 0.5, 62.0, (0.0, 1.0, 0.0, 90.0), bob.user_id)
        cell = bob.query_cell(6, 6)
        assert [o.id for o in cell.objects] == [oid] and cell.status == 0
        assert bob.query_cell(6, 6, revision=cell.revision).objects == []
        bob.change_object(oid, "ball.rwx", 63.0, 0.0, 62.0)
        assert bob.get_object(oid).model == "ball.rwx"
        bob.delete_object(oid)
        with pytest.raises(zel.ZelError) as gone:
            bob.delete_object(oid)
        assert gone.value.code == zel.Result.NOT_FOUND and gone.value.operation == "delete_object"
        assert bob.query_cell(6, 6).objects == []


def test_other_builders_objects_arrive_as_events(server):
    with _entered(server, "alice") as alice, _entered(server, "bob") as bob:
        events: list = []
        for kind in (zel.ObjectAdded, zel.ObjectChanged, zel.ObjectDeleted):
            alice.on(kind)(events.append)
        oid = bob.add_object("sign.rwx", 70.0, 0.0, 70.0, description="hi")
        bob.change_object(oid, "sign.rwx", 71.0, 0.0, 70.0, description="moved")
        bob.delete_object(oid)
        _until(lambda: len(events) >= 3, alice)
        assert [type(e) for e in events] == [zel.ObjectAdded, zel.ObjectChanged, zel.ObjectDeleted]
        assert events[0].object.description == "hi" and events[1].object.x == 71.0 and events[2].id == oid
        assert {e.session for e in events} == {bob.session}


def test_terrain_settings_and_permissions(server):
    with _entered(server, "alice") as alice:
        cells = [(float(i) / 4, 7) for i in range(64)]
        alice.set_terrain_node(2, 3, 1, 2, cells)
        nodes = alice.query_terrain(2, 3)
        assert [(n.node_x, n.node_z) for n in nodes] == [(1, 2)]
        heights = [struct.unpack_from("<fHH", nodes[0].cells, 8 * i)[:2] for i in range(64)]
        assert heights == cells
        assert alice.query_terrain(2, 3, revisions=[[0, 0, 0, 0], [0, 0, 0, 0], [0, nodes[0].revision, 0, 0],
                                                     [0, 0, 0, 0]]) == []
        alice.set_world_setting("welcome", "ahoy")
        assert {p.name for p in alice.permissions()} >= {"build", "terrain", "settings"}
    with _entered(server, "carol") as carol:
        with pytest.raises(zel.ZelError) as refused:
            carol.set_world_setting("welcome", "mine now")
        assert refused.value.code == zel.Result.NOT_ALLOWED
        with pytest.raises(zel.ZelError) as refused:
            carol.set_terrain_node(0, 0, 0, 0, [(0.0, 0)] * 64)
        assert refused.value.code == zel.Result.NOT_ALLOWED
        assert [p.name for p in carol.permissions()] == ["build"]


def test_universe_requests(server):
    with _entered(server, "alice") as alice, _entered(server, "carol") as carol:
        assert {(w.name, w.users) for w in alice.world_list()} >= {("Harbour", 2), ("Meadow", 0)}
        attrs = alice.user_attributes(carol.user_id)
        assert (attrs.name, attrs.world, attrs.online) == ("carol", "Harbour", 1)
        alice.add_friend("carol")
        friends = alice.friends()
        assert [(f.name, f.online) for f in friends] == [("carol", True)]
        alice.delete_friend(friends[0].friend_id)
        assert alice.friends() == []
        with pytest.raises(zel.ZelError):
            alice.add_friend("nobody-of-that-name")


def test_clients_on_one_loop_serve_each_other_while_one_blocks(server):
    loop = zel.Loop()
    try:
        alice, bob = zel.Client(loop), zel.Client(loop)
        for bot, user in ((alice, "alice"), (bob, "bob")):
            bot.connect("localhost", server.port)
            bot.login(user, f"{user}-pw")
            bot.enter("Harbour")

        @bob.on(zel.JoinRequest)
        def let_in(request: zel.JoinRequest) -> None:
            bob.accept_join(request.join_id, "Harbour", 4.0, 0.0, 5.0)

        result = alice.join(bob.user_id)  # bob's handler runs inside alice's wait
        assert (result.world, result.x, result.z) == ("Harbour", 4.0, 5.0)
    finally:
        loop.close()
    assert alice.closed and bob.closed


@pytest.mark.parametrize("case", ["closed port", "wrong password", "unknown user", "unknown world"])
def test_session_failures_raise_with_their_code(server, case):
    expected = {"closed port": zel.Result.CONNECTION_ERROR, "wrong password": zel.Result.INVALID_LOGIN,
                "unknown user": zel.Result.NOT_FOUND, "unknown world": zel.Result.ENTER_REFUSED}[case]
    with zel.Client() as bot, pytest.raises(zel.ZelError) as failure:
        if case == "closed port":
            with socket.socket() as s:  # a port that was free a moment ago
                s.bind(("127.0.0.1", 0))
                port = s.getsockname()[1]
            bot.connect("localhost", port)
        bot.connect("localhost", server.port)
        bot.login("alice" if case != "unknown user" else "nobody", "wrong" if case == "wrong password" else "alice-pw")
        bot.enter("Atlantis")
    assert failure.value.code == expected
    assert failure.value.text and str(int(expected)) in str(failure.value)


@pytest.mark.parametrize("universe_cert", ["selfsigned-server", "universe-wrongname-server", "universe-expired-server"])
def test_a_refused_certificate_fails_the_connect(tmp_path, universe_cert):
    pki = Path(os.environ["ZEL_PKI_DIR"])
    for role, name in (("universe", universe_cert), ("world", "world-server")):
        chain = pki / f"{name}-chain.pem"
        (tmp_path / f"{role}-server-chain.pem").symlink_to(chain if chain.exists() else pki / f"{name}.pem")
        (tmp_path / f"{role}-server.key").symlink_to(pki / f"{name}.key")
    refusing = DevServer(DEMO, pki=str(tmp_path))
    try:
        with zel.Client() as bot, pytest.raises(zel.ZelError) as failure:
            bot.connect("localhost", refusing.port)
        assert failure.value.code == zel.Result.TLS_ERROR
    finally:
        refusing.stop()


@pytest.mark.skipif(not zel.library().has("zel_error_detail"), reason="the library has no zel_error_detail yet")
def test_errors_carry_the_librarys_text_and_detail(server):
    lib = zel.library()
    with zel.Client() as bot, pytest.raises(zel.ZelError) as failure:
        bot.connect("localhost", server.port)
        bot.login("alice", "wrong")
    assert failure.value.text == lib.zel_result_text(zel.Result.INVALID_LOGIN).decode()
    assert failure.value.detail


def test_a_raising_handler_reaches_the_caller(server):
    with _entered(server, "alice") as alice, _entered(server, "bob") as bob:
        later: list = []

        @alice.on(zel.Chat)
        def broken(event: zel.Chat) -> None:
            raise LookupError(f"cannot handle {event.message}")

        alice.on(zel.Chat)(later.append)  # other handlers still run
        bob.say("one")
        bob.wait(0.1)
        with pytest.raises(LookupError, match="cannot handle one"):
            for _ in range(100):
                alice.wait(0.1)
        assert [e.message for e in later] == ["one"]
        alice.remove_handler(zel.Chat, broken)
        bob.say("two")
        _until(lambda: len(later) >= 2, bob, alice)
        assert [e.message for e in later] == ["one", "two"]


CALLS = [
    ("connect", lambda b: b.connect("localhost", 1)), ("login", lambda b: b.login("a", "b")),
    ("enter", lambda b: b.enter("Harbour")), ("leave", lambda b: b.leave()), ("say", lambda b: b.say("x")),
    ("move", lambda b: b.move(0, 0, 0)), ("wait", lambda b: b.wait(0)),
    ("add_object", lambda b: b.add_object("m", 0, 0, 0)), ("query_cell", lambda b: b.query_cell(0, 0)),
    ("friends", lambda b: b.friends()), ("world_list", lambda b: b.world_list()),
    ("on", lambda b: b.on(zel.Chat)(print)), ("permissions", lambda b: b.permissions()),
]


@pytest.mark.parametrize("name, call", CALLS, ids=[c[0] for c in CALLS])
def test_every_call_after_close_raises(server, name, call):
    bot = _entered(server, "carol")
    bot.close()
    bot.close()  # harmless
    with pytest.raises(zel.ClosedError):
        call(bot)
    assert bot.closed


@pytest.mark.parametrize("shared", [False, True], ids=["own pump", "shared loop"])
def test_a_handler_closes_its_own_client_and_the_wait_that_ran_it_returns(server, shared):
    loop = zel.Loop() if shared else None
    alice = zel.Client(loop)
    try:
        alice.connect("localhost", server.port)
        alice.login("alice", "alice-pw")
        alice.enter("Harbour")
        with _entered(server, "bob") as bob:
            heard: list = []
            refused: list = []

            @alice.on(zel.Chat)
            def bye(event: zel.Chat) -> None:
                heard.append(event.message)
                alice.close()
                try:
                    alice.say("after")
                except zel.ClosedError as error:
                    refused.append(error)

            bob.say("a")
            bob.say("b")
            bob.wait(0.1)
            deadline = time.monotonic() + 10
            while not alice.closed and time.monotonic() < deadline:
                # The shared loop is pumped through alice, its first client.
                loop.pump(100) if loop is not None else alice.wait(0.1)
            assert alice.closed and heard == ["a"] and len(refused) == 1
            if loop is not None:
                assert len(loop) == 0
                loop.pump(0)
            else:
                with pytest.raises(zel.ClosedError):
                    alice.wait(0)
    finally:
        alice.close()
        if loop is not None:
            loop.close()


def _rss_kib() -> int:
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    raise RuntimeError("no VmRSS")


def test_many_created_and_closed_clients_leak_nothing(server):
    def cycle(count: int) -> None:
        for i in range(count):
            bot = zel.Client()
            bot.on(zel.Chat)(print)
            if i % 50 == 0:  # some with whole sessions, each on its own connection
                bot.connect("localhost", server.port)
                bot.login("carol", "carol-pw")
                bot.enter("Meadow")
            bot.close()
        gc.collect()

    cycle(500)  # warm-up: allocator pools and caches settle
    before = _rss_kib()
    cycle(3000)
    grown = _rss_kib() - before
    # An instance with its buffers costs well over 1 KiB: 3,000 leaked ones would show.
    assert grown < 2048, f"resident set grew by {grown} KiB over 3,000 clients"


def test_forgotten_clients_are_destroyed_when_collected(server):
    lib = zel.library()
    for _ in range(3):
        zel.Client().on(zel.Chat)(print)
    gc.collect()
    before = _rss_kib()
    for _ in range(2000):
        zel.Client().on(zel.Chat)(print)
    gc.collect()
    assert _rss_kib() - before < 2048
    assert lib.zel_init(zel._header.VERSION) == 0


def test_a_bot_records_its_own_session(server, tmp_path):
    path = tmp_path / "bot.rec"
    bot = zel.Client(application="pytest")
    bot.record(path)
    bot.connect("localhost", server.port)
    bot.login("carol", "carol-pw")
    bot.enter("Harbour")
    bot.say("for the record")
    bot.move(1.5, 0.0, -2.0)
    bot.wait(0.2)
    bot.record(None)
    bot.say("not recorded")
    with pytest.raises(zel.ZelError) as refused:
        bot.record(path)  # exists: never replaced
    assert refused.value.code == zel.Result.FAILED and "never replaces a file" in refused.value.detail
    bot.close()

    assert path.stat().st_mode & 0o777 == 0o600
    text = path.read_text()
    assert "carol-pw" not in text and "not recorded" not in text
    lines = [json.loads(line) for line in text.splitlines()]
    assert (lines[0]["format"], lines[0]["version"], lines[0]["source"]) == ("zel-recording", 1, "client")
    sent = [(l["on"], l["kind"], l.get("fields")) for l in lines[1:] if l["dir"] == "in"]
    login = next(f for on, kind, f in sent if (on, kind) == ("universe", "login"))
    assert (login["name"], login["password"]) == ("carol", "***")
    assert ("world", "chat", {"text": "for the record"}) in sent
    move = next(f for on, kind, f in sent if kind == "avatar-change")
    assert (move["x"], move["z"]) == (1.5, -2.0)
    assert any(l["dir"] == "out" and l["kind"] == "enter" and l["fields"]["key"] == "***" for l in lines[1:])
    times = [l["t"] for l in lines[1:]]
    assert times == sorted(times)
