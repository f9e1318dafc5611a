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
from typing import Any, Callable, Optional, Sequence

import gevent
from gevent.event import AsyncResult

from ._header import Result
from ._driver import Driver
from ._lib import library
from .client import _ZERO_ROTATION, Cell, _Base, _Pending
from .events import WorldObject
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


class GreenClient(_Base):
    """A bot whose requests block the calling greenlet only. Every
    GreenClient of a thread shares one epoll table (pass loop= to choose
    another zel.Loop). Every failure raises ZelError."""

    def __init__(self, loop: Optional[Loop] = None, *, application: str = "zel-python",
                 version: str = "1.0") -> None:
        self._driver = shared_driver(loop)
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
        self._driver.release()

    def _wait(self, p: _Pending, timeout: Optional[float] = None) -> Any:
        self._driver.poke()
        try:
            return p.future.get(timeout=self.request_timeout if timeout is None else timeout)
        except gevent.Timeout:
            self._pending.pop((p.kind, p.key), None)
            raise self._error(Result.TIMEOUT, p.operation, "no answer in time") from None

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
        """Close the world connection (ZelError NOT_IN_WORLD when there is none)."""
        super().leave()
        self._driver.poke()

    def connect(self, host: str = "localhost", port: int = 6670) -> None:
        """Connect to a universe server and start TLS."""
        self._wait(self._start_connect(host, port))

    def login(self, user: str, password: str, avatar: Optional[str] = None) -> int:
        """Log in (avatar name defaults to the user name); returns the user id."""
        return self._wait(self._start_login(user, password, avatar))

    def enter(self, world: str) -> int:
        """Enter a world; returns this client's session there."""
        return self._wait(self._start_enter(world))

    def worlds(self) -> list:
        """The world list: WorldListEntry objects."""
        return self._wait(self._start_worlds())

    def user_attributes(self, user_id: int) -> Any:
        """A user's attributes (UserAttributes; an unknown id has an empty name)."""
        return self._wait(self._start_user_attributes(user_id))

    def add_object(self, model: str, x: float, y: float, z: float, *,
                   rotation: Sequence[float] = _ZERO_ROTATION, description: str = "", action: str = "",
                   type: int = 0, data: bytes = b"") -> int:
        """Build an object; returns its id."""
        return self._wait(self._start_add_object(model, x, y, z, rotation, description, action, type, data))

    def change_object(self, object_id: int, model: str, x: float, y: float, z: float, *,
                      rotation: Sequence[float] = _ZERO_ROTATION, description: str = "", action: str = "",
                      type: int = 0, data: bytes = b"") -> None:
        """Replace an object's fields."""
        self._wait(self._start_change_object(object_id, model, x, y, z, rotation, description, action, type,
                                             data))

    def delete_object(self, object_id: int) -> None:
        """Delete an object."""
        self._wait(self._start_delete_object(object_id))

    def get_object(self, object_id: int) -> WorldObject:
        """Fetch one object."""
        return self._wait(self._start_get_object(object_id))

    def query_cell(self, x: int, z: int, revision: Optional[int] = None) -> Cell:
        """Every object of a cell (none, status 1, if its revision is still `revision`)."""
        return self._wait(self._start_query_cell(x, z, revision))

    def query_terrain(self, tile_x: int, tile_z: int,
                      revisions: Optional[Sequence[Sequence[int]]] = None) -> list:
        """The terrain nodes of a tile newer than revisions[node_z][node_x] (default: all set)."""
        return self._wait(self._start_query_terrain(tile_x, tile_z, revisions))
