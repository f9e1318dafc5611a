# SPDX-License-Identifier: Apache-2.0
"""What a bot author needs beyond sessions and objects, against the
development server: clicks, teleports and bumps as the others hear them,
trust bundles, time limits and the library's log."""
from __future__ import annotations

import logging
import os
import socket
import time
from pathlib import Path

import pytest

import zel

from conftest import _need


def _entered(server, user: str, world: str = "Harbour") -> zel.Client:
    bot = zel.Client()
    bot.connect("localhost", server.port)
    bot.login(user, f"{user}-pw")
    bot.enter(world)
    return bot


def _pki() -> Path:
    return Path(_need("ZEL_PKI_DIR"))


def test_clicks_teleports_and_bumps_reach_whom_they_are_for(server):
    with _entered(server, "alice") as alice, _entered(server, "bob") as bob:
        bob.click_avatar(alice.session, hit=(1.0, 2.0, 3.0))
        bob.wait(0)
        click = alice.wait_for(zel.AvatarClicked, timeout=10)
        assert (click.session, click.clicked_session, click.hit) == (bob.session, alice.session, (1.0, 2.0, 3.0))

        pier = next(o for o in bob.query_cell(0, 0).objects if o.model == "pier.rwx")
        bumps: list = []
        alice.on(zel.ObjectBumpBegan)(bumps.append)  # both may come in one wait
        bob.bump_begin(pier.id, alice.session)
        bob.bump_end(pier.id, alice.session)
        bob.wait(0)
        ended = alice.wait_for(zel.ObjectBumpEnded, timeout=10)
        assert [(b.session, b.id) for b in bumps] == [(bob.session, pier.id)]
        assert (ended.session, ended.id) == (bob.session, pier.id)

        # Bob may not teleport alice (the server drops it); anyone may teleport himself.
        bob.teleport(alice.session, "Meadow", 1.0, 2.0, 3.0)
        bob.wait(0)
        with pytest.raises(zel.TimeoutError):
            alice.wait_for(zel.Teleported, timeout=0.5)
        alice.teleport(alice.session, "Meadow", 4.0, 5.0, 6.0, yaw=90.0)
        moved = alice.wait_for(zel.Teleported, timeout=10)
        assert (moved.session, moved.world, moved.x, moved.y, moved.z, moved.yaw) == \
            (alice.session, "Meadow", 4.0, 5.0, 6.0, 90.0)


def test_user_attributes_by_name_says_the_library_cannot(server):
    with _entered(server, "alice") as alice:
        with pytest.raises(zel.UnsupportedError) as unsupported:
            alice.user_attributes_by_name("bob")
        assert unsupported.value.code == zel.Result.NOT_IMPLEMENTED


def test_a_trust_bundle_decides_which_universe_servers_are_trusted(server):
    with zel.Client() as bot:
        with pytest.raises(zel.ConnectionError) as unparsed:
            bot.set_trust(zel.TrustChain.UNIVERSE, "not a certificate")
        assert unparsed.value.code == zel.Result.TLS_ERROR and unparsed.value.detail
        bot.set_trust(zel.TrustChain.UNIVERSE, (_pki() / "selfsigned-server.pem").read_text())
        with pytest.raises(zel.ConnectionError) as untrusted:
            bot.connect("localhost", server.port)
        assert untrusted.value.code == zel.Result.TLS_ERROR
        bot.set_trust(zel.TrustChain.UNIVERSE, (_pki() / "universe-bundle.pem").read_text())
        bot.connect("localhost", server.port)
        bot.set_trust(zel.TrustChain.UNIVERSE, None)  # the built-in bundle again
        bot.connect("localhost", server.port)
        assert bot.login("carol", "carol-pw").name == "carol"


def test_a_time_limit_ends_a_connect_to_a_server_that_never_answers():
    with socket.socket() as silent, zel.Client() as bot:
        silent.bind(("127.0.0.1", 0))
        silent.listen(1)  # the connection is made; nothing ever answers on it
        bot.set_time_limit(zel.TimeLimit.CONNECT, 1)
        start = time.monotonic()
        with pytest.raises(zel.TimeoutError):
            bot.connect("127.0.0.1", silent.getsockname()[1])
        assert time.monotonic() - start < 5  # 15 s without the limit


def test_the_librarys_log_goes_to_logging_never_to_standard_output(server, caplog, capfd):
    caplog.set_level(5, logger="zel.library")
    with zel.Client() as bot:
        bot.set_trust(zel.TrustChain.UNIVERSE, (_pki() / "selfsigned-server.pem").read_text())
        with pytest.raises(zel.ConnectionError):
            bot.connect("localhost", server.port)
        warned = [r for r in caplog.records if r.name == "zel.library" and r.levelno >= logging.WARNING]
        assert warned, caplog.records  # the refused certificate, at WARNING by default
        assert not [r for r in caplog.records if r.name == "zel.library" and r.levelno < logging.WARNING]
        bot.set_trust(zel.TrustChain.UNIVERSE, None)
        bot.set_log_level(zel.LogLevel.TRACE)
        bot.connect("localhost", server.port)
        bot.login("alice", "alice-pw")
    traced = [r.getMessage() for r in caplog.records if r.levelno == 5]
    assert traced and any("login" in line.lower() for line in traced)
    assert not any("alice-pw" in r.getMessage() for r in caplog.records)  # masked
    assert capfd.readouterr().out == ""
