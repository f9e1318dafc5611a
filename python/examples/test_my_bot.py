# SPDX-License-Identifier: Apache-2.0
"""A bot's test: pytest starts a world of its own for it (see docs/guides/testing.md)."""
import pytest
import zel

WORLD = {"accounts": [{"name": "greeter", "password": "g-pw"}, {"name": "bob", "password": "bob-pw"}],
         "worlds": [{"name": "Lab", "tls": False, "objects": [{"model": "sign.rwx", "x": 1, "y": 0, "z": 1}]}]}


def greeter(bot: zel.Client) -> None:  # the bot under test
    bot.on(zel.Chat)(lambda chat: chat.message == "hello" and bot.say(f"hello, {chat.name}"))


@pytest.mark.zel_world(WORLD)
def test_the_bot_answers_hello(zel_server, zel_bot, zel_loop):
    greeter(zel_bot)
    with zel_server.bot("bob", loop=zel_loop) as visitor:
        visitor.say("hello")
        answer = visitor.wait_for(zel.Chat, lambda chat: chat.name == "greeter", timeout=10)
        assert answer.message == "hello, bob"
