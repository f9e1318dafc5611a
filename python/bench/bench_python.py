#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""What the Python layer costs: movement events per CPU second into a Python
handler against the C library alone on the same traffic, and the resident
memory per bot with many asyncio bots in one process.

    PYTHONPATH=build/python/site /usr/bin/python3 python/bench/bench_python.py \\
        --devserver build/server/zel-devserver --pki .deps/pki [--bots 1000] [--seconds 10]

Starts its own development server (in memory, fast hash, one plain world).
Movers run in a child process at a fixed rate; the listener measures its own
CPU time (time.process_time) over the same window twice: once with a Python
handler taking every AvatarChanged as a typed event, once with no handler
(the library still reads and decodes every message, and raises nothing).
"""
import argparse
import asyncio
import json
import os
import resource
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import zel
import zel.aio


def start_server(binary: str, pki: str, config: dict) -> tuple[subprocess.Popen, int, Path]:
    work = Path(tempfile.mkdtemp(prefix="zel-bench-"))
    (work / "config.json").write_text(json.dumps(config))
    ready = work / "ready.json"
    proc = subprocess.Popen([binary, "serve", "--config", str(work / "config.json"), "--pki-dir", pki, "--memory",
                             "--universe-port", "0", "--fast-hash", "--quiet", "--ready-file", str(ready)],
                            stdout=subprocess.DEVNULL, stderr=open(work / "server.log", "w"))
    while not (ready.exists() and ready.stat().st_size):
        if proc.poll() is not None:
            sys.exit((work / "server.log").read_text())
        time.sleep(0.05)
    return proc, json.loads(ready.read_text())["universe_port"], work


def rss_kib() -> int:
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def movers(port: int, count: int, rate: float, seconds: float) -> None:
    """Child process: count bots each moving rate times a second."""
    loop = zel.Loop()
    bots = []
    for i in range(count):
        bot = zel.Client(loop)
        bot.connect("localhost", port)
        bot.login(f"mover{i}", f"mover{i}-pw")
        bot.enter("Arena")
        bots.append(bot)
    print("ready", flush=True)
    gap = 1.0 / rate
    end = time.monotonic() + seconds
    step = 0
    next_at = time.monotonic()
    while time.monotonic() < end:
        step += 1
        for i, bot in enumerate(bots):
            bot.move(float(step % 100), 0.0, float(i), yaw=float(step % 360))
        next_at += gap
        delay = next_at - time.monotonic()
        bots[0].wait(max(0.0, delay))
    for bot in bots:
        bot.close()
    loop.close()


def events_per_cpu_second(binary: str, pki: str, movers_count: int, rate: float, seconds: float) -> dict:
    accounts = [{"name": f"mover{i}", "password": f"mover{i}-pw"} for i in range(movers_count)]
    accounts.append({"name": "listener", "password": "listener-pw"})
    server, port, _ = start_server(binary, pki, {"accounts": accounts, "limits": {"max_messages_per_second": 100000},
                                                 "worlds": [{"name": "Arena", "tls": False, "port": 0}]})
    results = {}
    try:
        for mode in ("python", "c"):
            with zel.Client() as listener:
                listener.connect("localhost", port)
                listener.login("listener", "listener-pw")
                listener.enter("Arena")
                count = [0]
                if mode == "python":
                    @listener.on(zel.AvatarChanged)
                    def moved(event: zel.AvatarChanged) -> None:
                        count[0] += 1
                child = subprocess.Popen([sys.executable, __file__, "--movers-child", str(port), str(movers_count),
                                          str(rate), str(seconds + 2)], stdout=subprocess.PIPE, text=True)
                assert child.stdout.readline().strip() == "ready"
                listener.run(1.0)  # the movers get going
                count[0] = 0
                cpu0, wall0 = time.process_time(), time.monotonic()
                listener.run(seconds)
                cpu, wall = time.process_time() - cpu0, time.monotonic() - wall0
                child.wait()
            expected = movers_count * rate * wall
            results[mode] = {"cpu": cpu, "wall": wall, "events": count[0] if mode == "python" else expected}
    finally:
        server.send_signal(signal.SIGTERM)
        server.wait()
    return results


async def memory_per_bot(binary: str, pki: str, bots: int) -> dict:
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    accounts = [{"name": f"bot{i}", "password": f"bot{i}-pw"} for i in range(bots)]
    server, port, _ = start_server(binary, pki, {"accounts": accounts, "worlds": [
        {"name": "Arena", "tls": True, "port": 0, "visibility": 15}]})
    try:
        zel.library()
        loop = zel.Loop()
        before = rss_kib()
        clients = []
        logins = asyncio.Semaphore(50)

        async def one(i: int) -> None:
            bot = zel.aio.AsyncClient(loop)
            clients.append(bot)
            bot.on(zel.AvatarChanged)(lambda e: None)
            bot.on(zel.Chat)(lambda e: None)
            async with logins:
                await bot.connect("localhost", port)
                await bot.login(f"bot{i}", f"bot{i}-pw")
                await bot.enter("Arena")
            bot.disconnect_universe()
            bot.move(float(i % 40) * 20, 0.0, float(i // 40) * 20)

        started = time.monotonic()
        await asyncio.gather(*(one(i) for i in range(bots)))
        entered = time.monotonic() - started
        for step in range(5):  # a few rounds of walking
            for i, bot in enumerate(clients):
                bot.move(float(i % 40) * 20 + step, 0.0, float(i // 40) * 20)
            await asyncio.sleep(1)
        after = rss_kib()
        for bot in clients:
            bot.close()
        loop.close()
        return {"bots": bots, "rss_before_kib": before, "rss_after_kib": after,
                "per_bot_kib": (after - before) / bots, "enter_seconds": entered}
    finally:
        server.send_signal(signal.SIGTERM)
        server.wait()


def main() -> int:
    if len(sys.argv) > 1 and sys.argv[1] == "--movers-child":
        port, count, rate, seconds = sys.argv[2:6]
        movers(int(port), int(count), float(rate), float(seconds))
        return 0
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--devserver", required=True)
    parser.add_argument("--pki", required=True)
    parser.add_argument("--movers", type=int, default=20)
    parser.add_argument("--rate", type=float, default=1000.0, help="moves per second per mover")
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--bots", type=int, default=1000)
    args = parser.parse_args()
    ev = events_per_cpu_second(args.devserver, args.pki, args.movers, args.rate, args.seconds)
    for mode, r in ev.items():
        print(f"{mode:6} {r['events']:.0f} events in {r['wall']:.1f} s, {r['cpu']:.2f} CPU s: "
              f"{r['events'] / r['cpu']:,.0f} events per CPU s, {r['cpu'] / r['events'] * 1e6:.2f} µs each")
    py, c = ev["python"], ev["c"]
    extra = (py["cpu"] / py["events"] - c["cpu"] / c["events"]) * 1e6
    print(f"python layer: {extra:.2f} µs per event on top of the library")
    mem = asyncio.run(memory_per_bot(args.devserver, args.pki, args.bots))
    print(f"memory: {mem['bots']} asyncio bots entered in {mem['enter_seconds']:.1f} s; resident set "
          f"{mem['rss_before_kib'] / 1024:.1f} -> {mem['rss_after_kib'] / 1024:.1f} MiB, "
          f"{mem['per_bot_kib']:.0f} KiB per bot")
    return 0


if __name__ == "__main__":
    sys.exit(main())
