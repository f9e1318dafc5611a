# SPDX-License-Identifier: Apache-2.0
"""Fixtures: development servers on loopback, started per module or per test.

The suite runs against the installed package (CTest installs the built wheel
into a directory on PYTHONPATH) and needs, in the environment:
  ZEL_DEVSERVER   the zel-devserver binary
  ZEL_PKI_DIR     the development PKI
  ZEL_SOURCE_DIR  the source tree (server/demo.json, python/examples)
"""
from __future__ import annotations

import json
import os
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Iterator, Optional

import pytest

SOURCE = Path(os.environ.get("ZEL_SOURCE_DIR", Path(__file__).resolve().parents[2]))
DEMO = SOURCE / "server" / "demo.json"
EXAMPLES = SOURCE / "python" / "examples"


def _need(name: str) -> str:
    value = os.environ.get(name)
    if not value:
        pytest.skip(f"{name} is not set (run the suite through ctest)")
    return value


class DevServer:
    """A zel-devserver on loopback, its universe on a free port (or the one
    given, for a restart), its database in memory (or in data_dir, which a
    restart finds again)."""

    def __init__(self, config: Path, pki: Optional[str] = None, *, port: int = 0,
                 data_dir: Optional[Path] = None) -> None:
        binary = _need("ZEL_DEVSERVER")
        self.work = Path(tempfile.mkdtemp(prefix="zel-py-"))
        ready = self.work / "ready.json"
        self.log = open(self.work / "server.log", "w")
        storage = ["--data-dir", str(data_dir)] if data_dir is not None else ["--memory"]
        self.process = subprocess.Popen(
            [binary, "serve", "--config", str(config), "--pki-dir", pki or _need("ZEL_PKI_DIR"), *storage,
             "--universe-port", str(port), "--fast-hash", "--ready-file", str(ready)],
            stdout=subprocess.DEVNULL, stderr=self.log)
        deadline = time.monotonic() + 30
        while not (ready.exists() and ready.stat().st_size):
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise RuntimeError(f"the development server did not start: {(self.work / 'server.log').read_text()}")
            time.sleep(0.02)
        info = json.loads(ready.read_text())
        self.port: int = info["universe_port"]
        self.worlds = {w["name"]: w for w in info["worlds"]}

    def kill(self) -> None:
        """End the server at once, as a crash would: no goodbye to anyone."""
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.log.close()

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.log.close()


@pytest.fixture(scope="module")
def server() -> Iterator[DevServer]:
    """The demonstration universe (alice, bob, carol; Harbour is TLS, Meadow plain), per module."""
    s = DevServer(DEMO)
    yield s
    s.stop()


@pytest.fixture
def fresh_server() -> Iterator[DevServer]:
    """The demonstration universe for one test alone."""
    s = DevServer(DEMO)
    yield s
    s.stop()


def bot_config(path: Path, count: int, world: str = "Arena") -> Path:
    """A universe of count accounts botN (password botN-pw) and one plain world."""
    path.write_text(json.dumps({
        "accounts": [{"name": f"bot{i}", "password": f"bot{i}-pw"} for i in range(count)],
        "worlds": [{"name": world, "tls": False, "port": 0, "public": ["build"]}],
    }))
    return path


def run_example(name: str, *args: str, timeout: float = 60, env: Optional[dict] = None,
                python: str = sys.executable) -> subprocess.CompletedProcess:
    """Run python/examples/NAME.py to completion; its output is captured."""
    return subprocess.run([python, str(EXAMPLES / f"{name}.py"), *args], capture_output=True, text=True,
                          timeout=timeout, env=env)


class SlowDns:
    """tests/support/slow_dns.py: a DNS server on loopback that answers each
    question after delay seconds; records as "name=A:address"."""

    def __init__(self, delay: float, *records: str) -> None:
        script = Path(__file__).resolve().parents[2] / "tests" / "support" / "slow_dns.py"
        self.process = subprocess.Popen(["/usr/bin/python3", str(script), "--delay", str(delay), *records],
                                        stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        if not line.startswith("port "):
            self.process.kill()
            raise RuntimeError(f"slow_dns.py did not start: {line!r}")
        self.servers = f"127.0.0.1:{int(line.split()[1])}"

    def __enter__(self) -> "SlowDns":
        return self

    def __exit__(self, *exc: object) -> None:
        self.process.terminate()
        self.process.wait(10)
        self.process.stdout.close()
