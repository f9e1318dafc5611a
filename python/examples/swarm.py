#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""swarm: many bots in one process, on one asyncio loop, walking and chatting.

Each bot logs in with its own account (PREFIXn, password PREFIXn-pw), enters
the world, gives its universe connection back, then walks a small circle,
moving every second, and says something every few seconds. At the end one
JSON line tells how many bots entered and what was sent and heard.

    python3 python/examples/swarm.py --port 6670 --bots 100 --world Arena --seconds 30

A development server with enough accounts (the tests make one like this):

    {"accounts": [{"name": "bot0", "password": "bot0-pw"}, ...],
     "worlds": [{"name": "Arena", "tls": false, "port": 0}]}
"""
import argparse
import asyncio
import json
import math
import random
import sys
import time

import zel
import zel.aio


async def swarm(args: argparse.Namespace) -> dict:
    counts = {"entered": 0, "failed": 0, "moves_sent": 0, "chats_sent": 0, "moves_heard": 0, "chats_heard": 0}
    logins = asyncio.Semaphore(args.logins)
    bots: list[zel.aio.AsyncClient] = []

    def heard_move(event: zel.AvatarChanged) -> None:
        counts["moves_heard"] += 1

    def heard_chat(event: zel.Chat) -> None:
        counts["chats_heard"] += 1

    async def live(i: int) -> None:
        bot = zel.aio.AsyncClient(application="swarm")
        bots.append(bot)
        try:
            async with logins:
                await bot.connect(args.host, args.port)
                await bot.login(f"{args.accounts}{i}", f"{args.accounts}{i}-pw")
                await bot.enter(args.world)
            bot.disconnect_universe()  # it lives in the world now: one descriptor, not two
        except zel.ZelError as error:
            counts["failed"] += 1
            print(f"bot {i}: {error}", file=sys.stderr)
            return
        counts["entered"] += 1
        bot.on(zel.AvatarChanged)(heard_move)
        bot.on(zel.Chat)(heard_chat)
        rng = random.Random(i)
        cx, cz = rng.uniform(-50, 50), rng.uniform(-50, 50)
        phase = rng.uniform(0, 2 * math.pi)
        end = start + args.seconds
        next_chat = time.monotonic() + rng.uniform(0, args.chat_every)
        await asyncio.sleep(rng.uniform(0, 1))
        while time.monotonic() < end and not bot.closed:
            angle = phase + time.monotonic() / 4
            bot.move(cx + 3 * math.cos(angle), 0.0, cz + 3 * math.sin(angle), yaw=math.degrees(angle) % 360)
            counts["moves_sent"] += 1
            if time.monotonic() >= next_chat:
                bot.say(f"bot {i} passing ({cx:.0f}, {cz:.0f})")
                counts["chats_sent"] += 1
                next_chat += args.chat_every
            await asyncio.sleep(1.0)

    start = time.monotonic()
    await asyncio.gather(*(live(i) for i in range(args.bots)))
    await asyncio.sleep(0.5)  # what is still on its way
    for bot in bots:
        bot.close()
    return counts


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", default="localhost")
    parser.add_argument("--port", type=int, default=6670)
    parser.add_argument("--bots", type=int, default=100)
    parser.add_argument("--accounts", default="bot", help="account name prefix")
    parser.add_argument("--world", default="Arena")
    parser.add_argument("--seconds", type=float, default=30.0)
    parser.add_argument("--chat-every", type=float, default=5.0, help="seconds between one bot's chat lines")
    parser.add_argument("--logins", type=int, default=20, help="logins under way at once")
    args = parser.parse_args()
    started = time.monotonic()
    counts = asyncio.run(swarm(args))
    counts["seconds"] = round(time.monotonic() - started, 1)
    print(json.dumps(counts))
    return 0 if counts["failed"] == 0 and counts["entered"] == args.bots else 1


if __name__ == "__main__":
    sys.exit(main())
