# SPDX-License-Identifier: Apache-2.0
"""Locust users that are bots: load-test a world with Locust's own master and workers.

    from locust import between, task
    from zel.locust import ZelUser

    class Visitor(ZelUser):
        wait_time = between(1, 3)

        @task
        def look_around(self) -> None:
            self.ensure_in_world()
            self.query_cell(0, 0)

Each Locust user is one bot (a zel.green.GreenClient); every bot of a
worker process shares one epoll table, pumped from gevent's hub. Every
operation is reported to Locust's request events (request type "zel") with
its time and outcome: connect, login, enter, leave, object add / change /
delete, cell query, terrain query, user attributes, and chat round trip (a
line said by one bot until another bot of the same process hears it). A
failure carries the library's result text and error detail; the task it
happened in ends there (the failure is already in the statistics).

Options (command line, configuration file, or environment; the master
hands them to its workers):

  --zel-world NAME                 world to enter (ZEL_WORLD, default Arena)
  --zel-account-prefix PREFIX      accounts are PREFIXn (ZEL_ACCOUNT_PREFIX, default bot)
  --zel-password TEMPLATE          {account} is replaced by the account name
                                   (ZEL_PASSWORD, default "{account}-pw")
  --zel-accounts-per-worker N      worker i uses accounts i*N .. i*N+N-1
                                   (ZEL_ACCOUNTS_PER_WORKER, default 1000)
  --zel-chat-timeout SECONDS       a chat line not heard by then is a failure
                                   (ZEL_CHAT_TIMEOUT, default 10)

Locust's --host is the universe as HOST:PORT (default port 6670). The
development server makes matching accounts with `serve --test-accounts N`.

Besides Locust's statistics, each worker reports its bots and its CPU time
to the master; at the end the master logs a table of them and, with --csv
PREFIX, writes it to PREFIX_zel_workers.csv (worker index, bots now, peak
bots, bots entered, operations measured, CPU seconds, bot-seconds, CPU per
bot).
"""
from __future__ import annotations

import csv
import functools
import itertools
import logging
import os
import time
from typing import Any, Callable, Optional, TypeVar

import gevent
import locust.argument_parser
import locust.runners
from locust import User, events
from locust.exception import RescheduleTask
from locust.runners import MasterRunner, WorkerRunner

from .errors import ZelError
from .events import Chat, UniverseDisconnected, WorldDisconnected
from .green import GreenClient

__all__ = ["ZelUser", "OperationFailed", "ChatNotHeard", "REQUEST_TYPE"]

log = logging.getLogger("zel.locust")

REQUEST_TYPE = "zel"
"""The request type of every operation in Locust's statistics."""

CHAT_PREFIX = "zel-rt "
"""Chat lines that start with this carry a round-trip token."""

T = TypeVar("T")

if not hasattr(locust.argument_parser.default_args_dict, "cache_info"):
    # A worker builds Locust's whole option parser again for every option the
    # master sends, inside the hub: seconds on a busy machine, long enough for
    # the master to take it for lost. The answer never changes; build it once.
    locust.argument_parser.default_args_dict = functools.lru_cache(maxsize=1)(
        locust.argument_parser.default_args_dict)

if not locust.runners.__version__:
    # Debian's package carries an empty version string, and a master takes a
    # worker that announces an empty version for a pre-2.0 one and refuses it.
    try:
        from importlib.metadata import version as _version
        locust.runners.__version__ = _version("locust") or "unknown"
    except Exception:  # noqa: BLE001 - any non-empty text lets workers in
        locust.runners.__version__ = "unknown"


class OperationFailed(RescheduleTask):
    """An operation failed and was reported; the task ends here. error is the ZelError."""

    def __init__(self, error: BaseException) -> None:
        super().__init__(str(error))
        self.error = error


class ChatNotHeard(Exception):
    """No other bot of the process heard a chat line in time."""


@events.init_command_line_parser.add_listener
def _options(parser: Any) -> None:
    group = parser.add_argument_group("zel", "bots of a zel world (zel.locust)")
    group.add_argument("--zel-world", env_var="ZEL_WORLD", default="Arena", help="world the bots enter")
    group.add_argument("--zel-account-prefix", env_var="ZEL_ACCOUNT_PREFIX", default="bot",
                       help="accounts are PREFIXn")
    group.add_argument("--zel-password", env_var="ZEL_PASSWORD", default="{account}-pw",
                       help="password template; {account} is the account name")
    group.add_argument("--zel-accounts-per-worker", env_var="ZEL_ACCOUNTS_PER_WORKER", type=int, default=1000,
                       help="worker i uses accounts i*N to i*N+N-1")
    group.add_argument("--zel-chat-timeout", env_var="ZEL_CHAT_TIMEOUT", type=float, default=10.0,
                       help="seconds within which another bot must hear a chat line")


def _option(environment: Any, name: str, default: Any) -> Any:
    options = environment.parsed_options
    value = getattr(options, name, None) if options is not None else None
    return default if value is None else value


class _Process:
    """What the bots of one worker process share: account slots, who is in
    which world, chat lines on their way, and the figures sent to the master."""

    def __init__(self) -> None:
        self.free_slots: list[int] = []
        self.next_slot = 0
        self.in_world: dict[str, set["ZelUser"]] = {}
        self.chats: dict[str, tuple[float, "ZelUser", frozenset]] = {}
        self.tokens = itertools.count(1)
        self.bots = 0
        self.peak = 0
        self.entered = 0
        self.operations = 0
        self.bot_seconds = 0.0
        self.since = time.monotonic()
        self.cpu_start = time.process_time()

    def take_slot(self) -> int:
        if self.free_slots:
            return self.free_slots.pop()
        slot, self.next_slot = self.next_slot, self.next_slot + 1
        return slot

    def give_slot(self, slot: int) -> None:
        self.free_slots.append(slot)

    def _count(self) -> None:
        now = time.monotonic()
        self.bot_seconds += self.bots * (now - self.since)
        self.since = now

    def arrived(self, user: "ZelUser", world: str) -> None:
        self._count()
        self.in_world.setdefault(world, set()).add(user)
        self.bots += 1
        self.entered += 1
        self.peak = max(self.peak, self.bots)

    def departed(self, user: "ZelUser", world: str) -> None:
        present = self.in_world.get(world)
        if present is None or user not in present:
            return
        self._count()
        present.discard(user)
        self.bots -= 1

    def figures(self, index: int) -> dict:
        self._count()
        cpu = time.process_time() - self.cpu_start
        return {"index": index, "bots": self.bots, "peak": self.peak, "entered": self.entered,
                "operations": self.operations, "cpu_seconds": round(cpu, 3),
                "bot_seconds": round(self.bot_seconds, 3)}


_process = _Process()
_workers: dict[str, dict] = {}


class ZelUser(User):
    """One Locust user, one bot. Subclass it, add tasks, and call the
    measured operations below; on_start enters the world (override and call
    super().on_start() to do more), on_stop leaves it."""

    abstract = True

    world: Optional[str] = None
    """World to enter (default: the --zel-world option)."""
    application = "zel-locust"

    def __init__(self, environment: Any) -> None:
        super().__init__(environment)
        self._slot = _process.take_slot()
        index = max(0, getattr(environment.runner, "worker_index", 0) or 0)
        per_worker = int(_option(environment, "zel_accounts_per_worker", 1000))
        if self._slot >= per_worker:
            raise ValueError(f"more than {per_worker} bots on one worker: raise --zel-accounts-per-worker "
                             "and make as many accounts")
        prefix = _option(environment, "zel_account_prefix", "bot")
        self.account = f"{prefix}{index * per_worker + self._slot}"
        """This bot's account name."""
        self.password = str(_option(environment, "zel_password", "{account}-pw")).replace("{account}", self.account)
        if self.world is None:
            self.world = str(_option(environment, "zel_world", "Arena"))
        self.chat_timeout = float(_option(environment, "zel_chat_timeout", 10.0))
        self.bot: Optional[GreenClient] = None
        """The client, once on_start made it."""
        self._present = False

    # ------------------------------------------------------------ reporting
    def _universe(self) -> tuple[str, int]:
        host = (self.host or "localhost:6670").strip()
        if "://" in host:
            host = host.split("://", 1)[1]
        host = host.rstrip("/")
        name, _, port = host.rpartition(":")
        if not name or not port.isdigit():
            return host, 6670
        return name.strip("[]"), int(port)

    def report(self, name: str, start: float, error: Optional[BaseException] = None) -> None:
        """Tell Locust about one operation that began at time.perf_counter() start."""
        _process.operations += 1
        self.environment.events.request.fire(
            request_type=REQUEST_TYPE, name=name, response_time=(time.perf_counter() - start) * 1000.0,
            response_length=0, response=None, context={"account": self.account}, exception=error)

    def measure(self, name: str, operation: Callable[..., T], *args: Any, **kwargs: Any) -> T:
        """Run operation(*args, **kwargs), report it as name, and return its
        result; a ZelError is reported, then ends the task (OperationFailed)."""
        start = time.perf_counter()
        try:
            result = operation(*args, **kwargs)
        except ZelError as error:
            self.report(name, start, error)
            raise OperationFailed(error) from error
        self.report(name, start)
        return result

    # ------------------------------------------------------------ session
    @property
    def in_world(self) -> bool:
        """Whether this bot is in its world now."""
        return self._present and self.bot is not None and self.bot.world is not None

    def on_start(self) -> None:
        try:
            self.ensure_in_world()
        except OperationFailed:
            pass  # reported; the next task tries again

    def on_stop(self) -> None:
        try:
            if self.in_world:
                self.leave()
        except OperationFailed:
            pass
        finally:
            self._close()
            _process.give_slot(self._slot)
            self._slot = -1

    def _close(self) -> None:
        self._depart()
        if self.bot is not None:
            self.bot.close()
            self.bot = None

    def ensure_in_world(self) -> None:
        """Connect, log in and enter unless in the world already (each measured)."""
        if self.in_world:
            return
        if self.bot is None or self.bot.closed:
            self._close()
            bot = GreenClient(application=self.application)
            bot.on(Chat)(self._heard)
            bot.on(WorldDisconnected)(lambda event: self._depart())
            bot.on(UniverseDisconnected)(lambda event: setattr(self, "_universe_lost", True))
            self.bot = bot
            self._universe_lost = False
            try:
                self.measure("connect", bot.connect, *self._universe())
                self.measure("login", bot.login, self.account, self.password)
            except OperationFailed:
                self._close()
                raise
        elif self._universe_lost:
            self.bot.close()
            self.bot = None
            return self.ensure_in_world()
        self.measure("enter", self.bot.enter, self.world)
        self._present = True
        _process.arrived(self, self.world or "")

    def leave(self) -> None:
        """Leave the world (measured); the universe session stays."""
        self._depart()
        bot = self._client("leave")
        self.measure("leave", bot.leave)

    def _depart(self) -> None:
        if self._present:
            self._present = False
            _process.departed(self, self.world or "")

    def _client(self, name: str) -> GreenClient:
        if self.bot is None:
            error = ZelError(0, "not connected", "the bot has no session", name)
            self.report(name, time.perf_counter(), error)
            raise OperationFailed(error)
        return self.bot

    # ------------------------------------------------------------ measured operations
    def add_object(self, model: str, x: float, y: float, z: float, **fields: Any) -> int:
        """Build an object (fields as GreenClient.add_object); returns its id."""
        return self.measure("object add", self._client("object add").add_object, model, x, y, z, **fields)

    def change_object(self, object_id: int, model: str, x: float, y: float, z: float, **fields: Any) -> None:
        """Replace an object's fields."""
        self.measure("object change", self._client("object change").change_object, object_id, model, x, y, z,
                     **fields)

    def delete_object(self, object_id: int) -> None:
        """Delete an object."""
        self.measure("object delete", self._client("object delete").delete_object, object_id)

    def query_cell(self, x: int, z: int, revision: Optional[int] = None) -> Any:
        """Every object of a cell (a zel.Cell)."""
        return self.measure("cell query", self._client("cell query").query_cell, x, z, revision)

    def query_terrain(self, tile_x: int, tile_z: int) -> list:
        """Every terrain node set in a tile."""
        return self.measure("terrain query", self._client("terrain query").query_terrain, tile_x, tile_z)

    def user_attributes(self, user_id: Optional[int] = None) -> Any:
        """A user's attributes (default: this bot's own)."""
        bot = self._client("user attributes")
        return self.measure("user attributes", bot.user_attributes, bot.user_id if user_id is None else user_id)

    def move(self, x: float, y: float, z: float, yaw: float = 0.0) -> None:
        """Send this bot's position (not measured: movement has no outcome)."""
        if self.in_world and self.bot is not None:
            try:
                self.bot.move(x, y, z, yaw)
            except ZelError:
                self._depart()

    def say(self, text: str = "") -> None:
        """Say a chat line and measure its round trip: the time until another
        bot of this worker process, in the same world, hears it. When no
        other bot of the process is in the world the line is said but not
        measured."""
        bot = self._client("chat round trip")
        token = f"{os.getpid()}.{next(_process.tokens)}"
        others = frozenset(u for u in _process.in_world.get(self.world or "", ()) if u is not self)
        start = time.perf_counter()
        try:
            bot.say(f"{CHAT_PREFIX}{token} {text}"[:255])
        except ZelError as error:
            self.report("chat round trip", start, error)
            raise OperationFailed(error) from error
        if others:
            _process.chats[token] = (start, self, others)
            gevent.spawn_later(self.chat_timeout, _expire_chat, token, self.world or "")

    def _heard(self, event: Chat) -> None:
        if not event.message.startswith(CHAT_PREFIX) or event.session == (self.bot.session if self.bot else 0):
            return
        token = event.message[len(CHAT_PREFIX):].split(" ", 1)[0]
        pending = _process.chats.get(token)
        if pending is None or pending[1] is self:
            return
        del _process.chats[token]
        start, speaker, _ = pending
        speaker.report("chat round trip", start)


def _expire_chat(token: str, world: str) -> None:
    pending = _process.chats.pop(token, None)
    if pending is None:
        return
    start, speaker, others = pending
    # Bots that left meanwhile (a ramp-down, the end of the run) could not hear it.
    if others & _process.in_world.get(world, set()):
        speaker.report("chat round trip", start,
                       ChatNotHeard(f"no other bot heard it within {speaker.chat_timeout:g} s"))


# ------------------------------------------------------------ per-worker figures
@events.report_to_master.add_listener
def _report_figures(client_id: str, data: dict, **_: Any) -> None:
    runner = _runner
    data["zel"] = _process.figures(getattr(runner, "worker_index", 0) if runner is not None else 0)


@events.worker_report.add_listener
def _collect_figures(client_id: str, data: dict, **_: Any) -> None:
    if "zel" in data:
        _workers[client_id] = data["zel"]


_runner: Any = None
_csv_prefix: Optional[str] = None


@events.init.add_listener
def _remember(environment: Any, **_: Any) -> None:
    global _runner, _csv_prefix
    _runner = environment.runner
    options = environment.parsed_options
    _csv_prefix = getattr(options, "csv_prefix", None) if options is not None else None


FIGURES = ("index", "bots", "peak", "entered", "operations", "cpu_seconds", "bot_seconds", "cpu_per_bot")


def worker_figures() -> list[dict]:
    """Each worker's last figures (this process's alone when it runs without a master)."""
    if isinstance(_runner, MasterRunner):
        rows = [dict(row) for row in _workers.values()]
    elif isinstance(_runner, WorkerRunner):
        return []
    else:
        rows = [_process.figures(0)]
    for row in rows:
        row["cpu_per_bot"] = round(row["cpu_seconds"] / row["bot_seconds"], 5) if row["bot_seconds"] else 0.0
    return sorted(rows, key=lambda r: r["index"])


@events.quitting.add_listener
def _write_figures(environment: Any, **_: Any) -> None:
    rows = worker_figures()
    if not rows:
        return
    for row in rows:
        log.info("zel worker %(index)s: %(entered)s bots entered, peak %(peak)s, %(operations)s operations, "
                 "%(cpu_seconds)s CPU s over %(bot_seconds)s bot-s (%(cpu_per_bot)s CPU per bot)", row)
    if _csv_prefix:
        with open(f"{_csv_prefix}_zel_workers.csv", "w", newline="") as out:
            writer = csv.DictWriter(out, FIGURES)
            writer.writeheader()
            writer.writerows(rows)
