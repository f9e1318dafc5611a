# SPDX-License-Identifier: Apache-2.0
"""The examples in python/examples, run as a user would, output checked."""
from __future__ import annotations

import json
import re
import signal
import subprocess
import sys
import time

import pytest

import zel

from conftest import EXAMPLES, SOURCE, DevServer, bot_config, run_example

CLOSED_WORLD = SOURCE / "tests" / "examples" / "extra.json"


def test_builder(server):
    done = run_example("builder", "--port", str(server.port), "--user", "bob", "--password", "bob-pw")
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0] == "entered Harbour as bob"
    oid = re.fullmatch(r"added   object (\d+) at \(6\.0, 0\.0, 4\.0\)", lines[1]).group(1)
    assert lines[2:] == [f"changed object {oid} now at (8.0, 0.0, 4.0)",
                         f"read    object {oid} 'sign.rwx' at (8.0, 0.0, 4.0) owned by user 2: "
                         "built by a Python bot, moved",
                         f"deleted object {oid}"]


def test_builder_refused():
    closed = DevServer(CLOSED_WORLD)
    try:
        done = run_example("builder", "--port", str(closed.port), "--world", "Closed")
    finally:
        closed.stop()
    assert done.returncode == 1
    assert "add_object: " in done.stderr and "(13)" in done.stderr


@pytest.mark.parametrize("radius, models", [(4, ["crate.rwx", "lighthouse.rwx", "pier.rwx"]),
                                            (2, ["crate.rwx", "pier.rwx"]), (0, ["crate.rwx", "pier.rwx"])])
def test_world_downloader(fresh_server, radius, models):
    done = run_example("world_downloader", "--port", str(fresh_server.port), "--radius", str(radius))
    assert done.returncode == 0, done.stderr
    objects = [json.loads(line) for line in done.stdout.splitlines()]
    assert sorted(o["model"] for o in objects) == models
    crate = next(o for o in objects if o["model"] == "crate.rwx")
    assert crate == {"id": crate["id"], "owner": 1, "time": crate["time"], "type": 1, "position": [5.5, 0.5, 7.0],
                     "rotation": [0.0, 0.0, 0.0, 0.0], "model": "crate.rwx", "description": "a crate",
                     "action": "activate sign hello", "data": ""}
    assert f"{(2 * radius + 1) ** 2}/{(2 * radius + 1) ** 2} cells" in done.stderr


def test_world_downloader_escapes_every_text():
    closed = DevServer(CLOSED_WORLD)
    try:
        done = run_example("world_downloader", "--port", str(closed.port), "--world", "Closed", "--radius", "1")
    finally:
        closed.stop()
    assert done.returncode == 0, done.stderr
    (odd,) = [json.loads(line) for line in done.stdout.splitlines()]
    assert odd["description"] == "say \"hi\" \\ back\\slash\nnew line\ttab \u0001 caf\u00e9 \U0001f30a"
    assert odd["action"] == "</script>" and odd["position"] == [-3.25, 1.0, -0.5]
    assert odd["data"] == "cmF3IGJ5dGVzOiDDqQ=="


def test_greeter_welcomes_and_answers(server):
    greeter = subprocess.Popen([sys.executable, str(EXAMPLES / "greeter.py"), "--port", str(server.port),
                                "--seconds", "60"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        assert greeter.stdout.readline().strip() == "greeter is in Harbour as carol"
        with zel.Client() as bob:
            said: list[str] = []
            bob.on(zel.Chat)(lambda chat: said.append(f"{chat.name}: {chat.message}") if chat.name == "carol" else None)

            def expect(text: str) -> None:
                deadline = time.monotonic() + 10
                while not said and time.monotonic() < deadline:
                    bob.wait(0.05)
                assert said and text in said.pop(0)

            bob.connect("localhost", server.port)
            bob.login("bob", "bob-pw")
            bob.enter("Harbour")
            expect("carol: Welcome to Harbour, bob! Say !help")
            bob.say("!help")
            expect("carol: bob, I know !help, !time and !where.")
            bob.move(1.5, 0.0, -2.0)
            bob.say("!where")
            expect("carol: bob, you are at (1.5, 0.0, -2.0) in Harbour.")
            bob.say("hello there")  # not a command: no answer, so the next one is !time's
            bob.say("!time")
            expect(f" UTC on {time.strftime('%Y-%m-%d', time.gmtime())}.")
        greeter.send_signal(signal.SIGTERM)
        out, _ = greeter.communicate(timeout=10)
    finally:
        if greeter.poll() is None:
            greeter.kill()
    assert greeter.returncode == 0, out
    assert out.splitlines() == [f"greeted bob (session {out.split('session ')[1].split(')')[0]})",
                                "answered !help from bob", "answered !where from bob", "answered !time from bob",
                                "greeter leaves Harbour"]


def test_swarm_walks_and_chats(tmp_path):
    bots = 20
    universe = DevServer(bot_config(tmp_path / "bots.json", bots))
    try:
        done = run_example("swarm", "--port", str(universe.port), "--bots", str(bots), "--seconds", "4",
                           "--chat-every", "2", timeout=120)
    finally:
        universe.stop()
    assert done.returncode == 0, done.stderr
    counts = json.loads(done.stdout.splitlines()[-1])
    assert counts["entered"] == bots and counts["failed"] == 0
    assert counts["moves_sent"] >= bots * 2 and counts["chats_sent"] >= bots
    # Everyone is in range of everyone: most of what is sent is heard by the whole swarm.
    assert counts["chats_heard"] >= counts["chats_sent"] * bots // 2
    assert counts["moves_heard"] >= counts["moves_sent"] * (bots - 1) // 2
