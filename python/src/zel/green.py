# SPDX-License-Identifier: Apache-2.0
"""gevent clients: many bots on one shared epoll table under gevent's hub.

    import gevent, zel.green
    bot = zel.green.GreenClient()
    bot.connect("localhost", 6670)       # blocks this greenlet only
    bot.login("bot0", "bot0-pw")
    bot.enter("Arena")

Every GreenClient of a thread shares one zel.Loop. The hub watches the
loop's descriptor and its next timer and pumps it from the hub itself, so a
greenlet waiting for an outcome never blocks the others. Handlers run in
the hub: they must not block (spawn a greenlet for anything that waits).
"""
from __future__ import annotations

import logging
import weakref
from typing import Any, Callable, Optional, Union

import gevent
import gevent.lock
from gevent.event import AsyncResult

from ._header import Result
from ._driver import Driver
from ._lib import library
from . import _args as A
from .client import EnterResult, LoginResult, _event_number, _kind_name, _Pending, _Waiting
from .errors import ClosedError, WouldBlockError
from .loop import Loop

__all__ = ["GreenClient", "GeventDriver", "shared_driver"]

log = logging.getLogger("zel")

# Load the library before any greenlet can ask for it: looking for an
# installed one may run a subprocess, which yields to the hub, and every bot
# started meanwhile would start a search of its own.
library()


class _Future(AsyncResult):
    # The few names the clients' outcome code uses on a future.
    def done(self) -> bool:
        return self.ready()

    def set_result(self, value: Any) -> None:
        self.set(value)

    def cancel(self) -> None:
        pass


class GeventDriver(Driver):
    """Pumps a zel.Loop from gevent's hub: when its descriptor is readable,
    at its next timer, and once more after each new request."""

    def __init__(self, loop: Loop, owns_loop: bool = False) -> None:
        self.hub = gevent.get_hub()
        self._io: Any = None
        super().__init__(loop, owns_loop)

    def _watch(self, fd: int) -> None:
        self._io = self.hub.loop.io(fd, 1)
        self._io.start(self._tick)

    def _unwatch(self) -> None:
        self._io.stop()
        self._io.close()
        self._io = None

    def _call_later(self, delay: float) -> Any:
        timer = self.hub.loop.timer(delay)
        timer.start(self._tick)
        return timer

    def _cancel(self, timer: Any) -> None:
        timer.stop()

    def _call_soon(self, fn: Callable[[], None]) -> None:
        self.hub.loop.run_callback(fn)

    def _handler_failed(self, error: Exception) -> None:
        log.error("error in a zel handler", exc_info=error)

    def _forget(self) -> None:
        if _drivers.get(self.hub) is self:
            del _drivers[self.hub]


# One driver per hub, that is per thread. Not threading.local: once gevent
# has patched it, that is local to each greenlet, and every bot would get a
# table of its own.
_drivers: "weakref.WeakKeyDictionary[Any, GeventDriver]" = weakref.WeakKeyDictionary()


def shared_driver(loop: Optional[Loop] = None) -> GeventDriver:
    """The driver of this thread's shared zel.Loop (made on first use)."""
    hub = gevent.get_hub()
    driver = _drivers.get(hub)
    if driver is None or driver.loop._closed or (loop is not None and driver.loop is not loop):
        owns = loop is None
        driver = GeventDriver(loop if loop is not None else Loop(), owns)
        _drivers[hub] = driver
    return driver


class GreenClient(_Waiting):
    """A bot whose requests block the calling greenlet only. Every
    GreenClient of a thread shares one epoll table (pass loop= to choose
    another zel.Loop). Every failure raises a ZelError of its kind."""

    def __init__(self, loop: Optional[Loop] = None, *, application: str = "zel-python",
                 version: str = "1.0") -> None:
        self._driver = shared_driver(loop)
        self._waiters: set[_Future] = set()
        self._session_locks: dict[str, Any] = {}
        super().__init__(self._driver.loop, application=application, version=version, blocking_session=False)

    def __enter__(self) -> "GreenClient":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def _new_future(self, p: _Pending) -> None:
        p.future = _Future()

    def _spawn(self, coroutine: Any) -> None:
        coroutine.close()
        raise TypeError("a coroutine handler needs an asyncio client (zel.aio.AsyncClient)")

    def _on_closed(self) -> None:
        for waiter in self._waiters:
            if not waiter.ready():
                waiter.set_exception(ClosedError(operation="wait_for"))
        self._driver.release()

    def _may_wait(self, operation: str) -> None:
        # Handlers run in the hub, which must never wait: gevent would refuse
        # only once the request had gone out.
        if gevent.getcurrent() is self._driver.hub:
            raise WouldBlockError(
                Result.RECURSIVE_WAIT, "cannot wait inside an event handler",
                "nothing was sent; call it from a greenlet of its own: gevent.spawn(...)", operation)

    def _complete(self, p: _Pending, timeout: Optional[float] = None) -> Any:
        self._driver.poke()
        try:
            return p.future.get(timeout=self.request_timeout if timeout is None else timeout)
        except gevent.Timeout:
            self._pending.pop((p.kind, p.key), None)
            raise self._error(Result.TIMEOUT, p.operation, "no answer in time") from None

    def wait_for(self, kind: Union[type, int], predicate: Optional[Callable[[Any], bool]] = None,
                 timeout: Optional[float] = None) -> Any:
        """The first event of this kind, from this call on, for which
        predicate (if given) is true; blocks this greenlet only. TimeoutError
        after timeout seconds (default request_timeout)."""
        self._handle("wait_for")
        self._may_wait("wait_for")
        number = _event_number(kind)
        limit = self.request_timeout if timeout is None else A.seconds("timeout", timeout)
        if predicate is not None and not callable(predicate):
            raise TypeError(f"predicate must be callable, not {type(predicate).__name__}")
        found = _Future()

        def catch(event: Any) -> None:
            if not found.ready() and (predicate is None or predicate(event)):
                found.set(event)

        self.add_handler(number, catch)
        self._waiters.add(found)
        try:
            return found.get(timeout=limit)
        except gevent.Timeout:
            raise self._error(Result.TIMEOUT, "wait_for", f"no {_kind_name(kind)} within {limit:g} s") from None
        finally:
            self._waiters.discard(found)
            if not self.closed:
                self.remove_handler(number, catch)

    def say(self, message: str) -> None:
        """Say a chat line (at most 255 bytes of UTF-8)."""
        super().say(message)
        self._driver.poke()

    def move(self, x: float, y: float, z: float, yaw: float = 0.0, pitch: float = 0.0,
             type: Optional[int] = None) -> None:
        """Send this client's position, angles and (optionally) avatar type."""
        super().move(x, y, z, yaw, pitch, type)
        self._driver.poke()

    def leave(self) -> None:
        """Close the world connection (ConnectionError NOT_IN_WORLD when there is none)."""
        super().leave()
        self._driver.poke()

    def _one_at_a_time(self, kind: str, start: Callable[[], _Pending]) -> Any:
        # A connect or enter made while another is under way replaces it in the
        # library, and only one outcome comes back: each waits for the one before.
        lock = self._session_locks.setdefault(kind, gevent.lock.Semaphore())
        with lock:
            return self._complete(start())

    def connect(self, host: str = "localhost", port: int = 6670) -> None:
        """Connect to a universe server and start TLS (after any connect under way)."""
        self._one_at_a_time("connect", lambda: self._start_connect(host, port))

    def login(self, user: str, password: str, avatar: Optional[str] = None) -> LoginResult:
        """Log in (avatar name defaults to the user name); returns the user id and name."""
        return self._one_at_a_time("login", lambda: self._start_login(user, password, avatar))

    def enter(self, world: str) -> EnterResult:
        """Enter a world (after any enter under way); returns this client's session there."""
        return self._one_at_a_time("enter", lambda: self._start_enter(world))
