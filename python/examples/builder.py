#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""builder: adds an object, moves it, reads it back and deletes it.

    python3 python/examples/builder.py --port 6670 --user bob --password bob-pw --world Harbour

Each step blocks until the world answers; a refusal raises zel.ZelError,
which names the step, the result code and the library's explanation.
"""
import argparse
import sys

import zel


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", default="localhost")
    parser.add_argument("--port", type=int, default=6670)
    parser.add_argument("--user", default="bob")
    parser.add_argument("--password", default="bob-pw")
    parser.add_argument("--world", default="Harbour")
    args = parser.parse_args()

    with zel.Client(application="builder") as bot:
        try:
            bot.connect(args.host, args.port)
            bot.login(args.user, args.password)
            bot.enter(args.world)
            print(f"entered {args.world} as {args.user}")
            oid = bot.add_object("sign.rwx", 6.0, 0.0, 4.0, description="built by a Python bot",
                                 action="create sign")
            print(f"added   object {oid} at (6.0, 0.0, 4.0)")
            bot.change_object(oid, "sign.rwx", 8.0, 0.0, 4.0, description="built by a Python bot, moved",
                              action="create sign")
            print(f"changed object {oid} now at (8.0, 0.0, 4.0)")
            got = bot.get_object(oid)
            print(f"read    object {got.id} '{got.model}' at ({got.x:.1f}, {got.y:.1f}, {got.z:.1f}) "
                  f"owned by user {got.owner}: {got.description}")
            bot.delete_object(oid)
            print(f"deleted object {oid}")
        except zel.ZelError as error:
            print(f"builder: {error}", file=sys.stderr)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
