# SPDX-License-Identifier: Apache-2.0
"""Locust in distributed mode on loopback against a development server:
one master, two worker processes, a bounded run; then Locust's CSV output
must show every operation measured, no failure, and both workers at work.

    distributed_test.py ZEL-DEVSERVER LIBZEL PKI-DIR SOURCE-DIR [SECONDS]

The zel package is staged from the source tree (its declarations generated
from include/zel.h) and loads the given libzel.so.
"""
from __future__ import annotations

import csv
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

OPERATIONS = ["connect", "login", "enter", "leave", "object add", "object change", "object delete", "cell query",
              "terrain query", "user attributes", "chat round trip"]
BOTS_PER_WORKER = 10


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def stage_package(source: Path, into: Path) -> Path:
    shutil.copytree(source / "python" / "src" / "zel", into / "zel")
    sys.path.insert(0, str(source / "python"))
    import gen_header  # noqa: E402 - the package's own generator
    (into / "zel" / "_header.py").write_text(gen_header.generate(source / "include" / "zel.h"))
    return into


def start_server(binary: str, pki: str, work: Path) -> tuple[subprocess.Popen, int]:
    config = work / "universe.json"
    config.write_text(json.dumps({"worlds": [{"name": "Arena", "tls": False, "port": 0, "public": ["build"]}]}))
    ready = work / "ready.json"
    server = subprocess.Popen(
        [binary, "serve", "--config", str(config), "--memory", "--universe-port", "0", "--pki-dir", pki, "--quiet",
         "--test-accounts", str(2 * BOTS_PER_WORKER), "--ready-file", str(ready)],
        stdout=subprocess.DEVNULL, stderr=open(work / "server.log", "w"))
    deadline = time.monotonic() + 30
    while not (ready.exists() and ready.stat().st_size):
        if server.poll() is not None or time.monotonic() > deadline:
            sys.exit("the development server did not start:\n" + (work / "server.log").read_text())
        time.sleep(0.05)
    return server, json.loads(ready.read_text())["universe_port"]


def stop(process: subprocess.Popen, sig: int = signal.SIGTERM) -> None:
    if process.poll() is None:
        process.send_signal(sig)
        try:
            process.wait(15)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def main() -> int:
    devserver, libzel, pki, source = sys.argv[1:5]
    seconds = int(sys.argv[5]) if len(sys.argv) > 5 else 40
    source_dir = Path(source)
    work = Path(tempfile.mkdtemp(prefix="zel-locust-"))
    processes: list[subprocess.Popen] = []
    try:
        site = stage_package(source_dir, work / "site")
        server, universe = start_server(devserver, pki, work)
        processes.append(server)
        env = dict(os.environ, PYTHONPATH=str(site), ZEL_LIBRARY=libzel,
                   # Fast timers, so that every operation happens within the run.
                   ZEL_MOVE_EVERY="0.5", ZEL_CHAT_EVERY="2", ZEL_BUILD_EVERY="2", ZEL_LOOK_EVERY="3",
                   ZEL_TERRAIN_EVERY="4", ZEL_PROFILE_EVERY="4", ZEL_REJOIN_EVERY="8")
        locustfile = str(source_dir / "loadtest" / "locustfile.py")
        master_port = free_port()
        csv_prefix = work / "run"
        locust = [sys.executable, "-m", "locust", "-f", locustfile, "--headless", "--loglevel", "WARNING"]
        master = subprocess.Popen(
            locust + ["--master", "--master-bind-host", "127.0.0.1", "--master-bind-port", str(master_port),
                      "--expect-workers", "2", "--expect-workers-max-wait", "30",
                      "-u", str(2 * BOTS_PER_WORKER), "-r", "10", "--run-time", f"{seconds}s", "--stop-timeout", "5",
                      "--host", f"127.0.0.1:{universe}", "--zel-world", "Arena",
                      "--zel-accounts-per-worker", str(BOTS_PER_WORKER), "--csv", str(csv_prefix)],
            env=env, stdout=open(work / "master.log", "w"), stderr=subprocess.STDOUT)
        processes.append(master)
        workers = [subprocess.Popen(
            locust + ["--worker", "--master-host", "127.0.0.1", "--master-port", str(master_port)],
            env=env, stdout=open(work / f"worker{i}.log", "w"), stderr=subprocess.STDOUT) for i in range(2)]
        processes.extend(workers)
        try:
            master_rc = master.wait(seconds + 90)
        except subprocess.TimeoutExpired:
            master_rc = None
        for worker in workers:
            try:
                worker.wait(20)
            except subprocess.TimeoutExpired:
                pass
        problems = check(csv_prefix, master_rc)
        if problems:
            for name in ("master.log", "worker0.log", "worker1.log", "server.log"):
                print(f"---- {name}\n{(work / name).read_text()[-6000:]}")
            for problem in problems:
                print("FAIL:", problem)
            print("0 passed, 1 failed")
            return 1
        show(csv_prefix)
        print("1 passed, 0 failed")
        return 0
    finally:
        for process in reversed(processes):
            stop(process, signal.SIGINT if process is not processes[0] else signal.SIGTERM)
        shutil.rmtree(work, ignore_errors=True)


def show(prefix: Path) -> None:
    for row in csv.DictReader(Path(f"{prefix}_stats.csv").open()):
        print(f"{row['Name']:>16}: {row['Request Count']:>5} measured, {row['Failure Count']} failed, "
              f"median {row['Median Response Time']} ms, 95% {row['95%']} ms")
    for row in csv.DictReader(Path(f"{prefix}_zel_workers.csv").open()):
        print(f"worker {row['index']}: {row['entered']} bots entered, {row['operations']} operations, "
              f"{row['cpu_per_bot']} CPU per bot")


def check(prefix: Path, master_rc: object) -> list[str]:
    problems = []
    if master_rc != 0:
        problems.append(f"the master ended with {master_rc}")
    stats_file = Path(f"{prefix}_stats.csv")
    if not stats_file.exists():
        return problems + ["Locust wrote no statistics"]
    rows = {(r["Type"], r["Name"]): r for r in csv.DictReader(stats_file.open())}
    for name in OPERATIONS:
        row = rows.get(("zel", name))
        if row is None or int(row["Request Count"]) == 0:
            problems.append(f"{name}: never measured")
        elif int(row["Failure Count"]):
            problems.append(f"{name}: {row['Failure Count']} of {row['Request Count']} failed")
    unexpected = sorted(name for kind, name in rows if name not in OPERATIONS and name != "Aggregated")
    if unexpected:
        problems.append(f"operations nobody asked for: {unexpected}")
    failures = list(csv.DictReader(Path(f"{prefix}_failures.csv").open()))
    if failures:
        problems.append(f"failures: {[(f['Name'], f['Error']) for f in failures]}")
    exceptions = list(csv.DictReader(Path(f"{prefix}_exceptions.csv").open()))
    if exceptions:
        problems.append(f"errors in the bots: {[e['Message'] for e in exceptions]}")
    workers_file = Path(f"{prefix}_zel_workers.csv")
    if not workers_file.exists():
        return problems + ["no per-worker figures"]
    workers = {r["index"]: r for r in csv.DictReader(workers_file.open())}
    if sorted(workers) != ["0", "1"]:
        problems.append(f"figures from workers {sorted(workers)}, not 0 and 1")
    for index, row in workers.items():
        if int(row["entered"]) < BOTS_PER_WORKER or int(row["operations"]) == 0:
            problems.append(f"worker {index} took no full part: {row}")
    return problems


if __name__ == "__main__":
    sys.exit(main())
