#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""greeter: welcomes everyone who arrives and answers !help, !time and !where.

Start a development server first (from the top of the source tree):

    build/server/zel-devserver serve --config server/demo.json --memory

then:

    python3 python/examples/greeter.py --port 6670 --user carol --password carol-pw --world Harbour

It runs until --seconds have passed or it gets SIGINT/SIGTERM, and leaves
the world cleanly either way.
"""
import argparse
import signal
import sys
import time

import zel


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", default="localhost")
    parser.add_argument("--port", type=int, default=6670)
    parser.add_argument("--user", default="carol")
    parser.add_argument("--password", default="carol-pw")
    parser.add_argument("--world", default="Harbour")
    parser.add_argument("--seconds", type=float, default=None, help="stop after this long (default: never)")
    args = parser.parse_args()

    stop = False

    def request_stop(signum, frame):
        nonlocal stop
        stop = True

    signal.signal(signal.SIGTERM, request_stop)
    signal.signal(signal.SIGINT, request_stop)

    with zel.Client(application="greeter") as bot:
        try:
            bot.connect(args.host, args.port)
            bot.login(args.user, args.password)
            bot.enter(args.world)
        except zel.ZelError as error:
            print(f"greeter: {error}", file=sys.stderr)
            return 1
        print(f"greeter is in {args.world} as {args.user}", flush=True)
        where: dict[int, tuple[float, float, float]] = {}

        @bot.on(zel.AvatarAdded)
        def welcome(avatar: zel.AvatarAdded) -> None:
            where[avatar.session] = (avatar.x, avatar.y, avatar.z)
            bot.say(f"Welcome to {args.world}, {avatar.name}! Say !help")
            print(f"greeted {avatar.name} (session {avatar.session})", flush=True)

        @bot.on(zel.AvatarChanged)
        def moved(avatar: zel.AvatarChanged) -> None:
            where[avatar.session] = (avatar.x, avatar.y, avatar.z)

        @bot.on(zel.AvatarDeleted)
        def gone(avatar: zel.AvatarDeleted) -> None:
            where.pop(avatar.session, None)

        @bot.on(zel.Chat)
        def answer(chat: zel.Chat) -> None:
            command = chat.message.strip()
            if chat.session == bot.session or not command.startswith("!"):
                return
            if command == "!help":
                bot.say(f"{chat.name}, I know !help, !time and !where.")
            elif command == "!time":
                bot.say(f"{chat.name}, it is {time.strftime('%H:%M:%S UTC on %Y-%m-%d', time.gmtime())}.")
            elif command == "!where":
                x, y, z = where.get(chat.session, (0.0, 0.0, 0.0))
                bot.say(f"{chat.name}, you are at ({x:.1f}, {y:.1f}, {z:.1f}) in {args.world}.")
            else:
                return
            print(f"answered {command} from {chat.name}", flush=True)

        end = None if args.seconds is None else time.monotonic() + args.seconds
        while not stop and (end is None or time.monotonic() < end):
            bot.wait(0.2)
        print(f"greeter leaves {args.world}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
