#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""world_downloader: every object of a square of cells, one JSON line each.

    python3 python/examples/world_downloader.py --port 6670 --world Harbour --radius 4 > harbour.jsonl

Cells x, z in [-radius, radius] are queried over asyncio, a window of them
in flight at once and at most --rate a second (a server drops a client that
floods it). A line looks like this (data is base64):

    {"id": 2, "owner": 1, "time": 1765000000, "type": 1, "position": [5.5, 0.5, 7.0],
     "rotation": [0.0, 0.0, 0.0, 0.0], "model": "crate.rwx", "description": "a crate",
     "action": "activate sign hello", "data": ""}

Progress goes to standard error. Exit status 0 when every cell answered.
"""
import argparse
import asyncio
import base64
import json
import sys
import time

import zel
import zel.aio


def line(obj: zel.WorldObject) -> str:
    return json.dumps({
        "id": obj.id, "owner": obj.owner, "time": obj.time, "type": obj.type,
        "position": [obj.x, obj.y, obj.z], "rotation": list(obj.rotation), "model": obj.model,
        "description": obj.description, "action": obj.action, "data": base64.b64encode(obj.data).decode(),
    }, ensure_ascii=False)


async def download(args: argparse.Namespace) -> int:
    async with zel.aio.AsyncClient(application="world_downloader") as bot:
        await bot.connect(args.host, args.port)
        await bot.login(args.user, args.password)
        await bot.enter(args.world)
        cells = [(x, z) for z in range(-args.radius, args.radius + 1) for x in range(-args.radius, args.radius + 1)]
        window = asyncio.Semaphore(args.window)
        gap = 1.0 / args.rate
        next_start = time.monotonic()
        done = objects = 0

        async def one(x: int, z: int) -> None:
            nonlocal next_start, done, objects
            async with window:
                now = time.monotonic()
                next_start = max(next_start, now) + gap
                if next_start - gap > now:
                    await asyncio.sleep(next_start - gap - now)
                cell = await bot.query_cell(x, z)
            for obj in cell.objects:
                print(line(obj), flush=False)
            objects += len(cell.objects)
            done += 1
            if done % 100 == 0 or done == len(cells):
                print(f"\r{done}/{len(cells)} cells, {objects} objects", end="", file=sys.stderr, flush=True)

        await asyncio.gather(*(one(x, z) for x, z in cells))
        print(file=sys.stderr)
        sys.stdout.flush()
    return 0


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", default="localhost")
    parser.add_argument("--port", type=int, default=6670)
    parser.add_argument("--user", default="carol")
    parser.add_argument("--password", default="carol-pw")
    parser.add_argument("--world", default="Harbour")
    parser.add_argument("--radius", type=int, default=4)
    parser.add_argument("--window", type=int, default=32, help="cell queries in flight at once")
    parser.add_argument("--rate", type=float, default=800.0, help="cell queries started per second at most")
    args = parser.parse_args()
    try:
        return asyncio.run(download(args))
    except zel.ZelError as error:
        print(f"world_downloader: {error}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
