# SPDX-License-Identifier: Apache-2.0
"""What the asyncio and gevent drivers share: when to pump a zel.Loop.

A driver pumps its Loop when the table's descriptor is readable, at the
Loop's next timer, and soon after each new request (whose timers may be
new). Each event framework supplies only how to watch, wait and call soon.
"""
from __future__ import annotations

from typing import Any, Callable, Optional

from .loop import Loop

POLL_INTERVAL = 0.005
"""Seconds between pumps when the library cannot name the table's descriptor."""


class Driver:
    """Pumps a zel.Loop from someone else's event loop."""

    def __init__(self, loop: Loop, owns_loop: bool) -> None:
        self.loop = loop
        self.owns_loop = owns_loop
        """Whether the driver made the Loop, and closes it with its last client."""
        self._timer: Any = None
        self._soon = False
        self._watching = False
        loop.on_close(self.close)  # its descriptor must not be watched once released
        fd = loop.fileno()
        if fd is not None:
            self._watch(fd)
            self._watching = True
        self._schedule()

    # What each framework supplies.
    def _watch(self, fd: int) -> None:
        raise NotImplementedError

    def _unwatch(self) -> None:
        raise NotImplementedError

    def _call_later(self, delay: float) -> Any:
        raise NotImplementedError

    def _cancel(self, timer: Any) -> None:
        raise NotImplementedError

    def _call_soon(self, fn: Callable[[], None]) -> None:
        raise NotImplementedError

    def _handler_failed(self, error: Exception) -> None:
        raise NotImplementedError

    def _forget(self) -> None:
        """Drop this driver from its framework's registry of shared ones."""
        raise NotImplementedError

    def _tick(self, *_: Any) -> None:
        self._soon = False
        try:
            self.loop.pump(0)
        except Exception as error:  # noqa: BLE001 - every other bot must go on being served
            self._handler_failed(error)
        finally:
            self._schedule()

    def _schedule(self) -> None:
        if self._timer is not None:
            self._cancel(self._timer)
            self._timer = None
        if self.loop._closed:
            return
        delay: Optional[float] = self.loop.timeout() if self._watching else POLL_INTERVAL
        if delay is not None:
            self._timer = self._call_later(delay)

    def poke(self) -> None:
        """A request was made: its timers may be new, so look again soon."""
        if not self._soon and self._watching:
            self._soon = True
            self._call_soon(self._tick)

    def release(self) -> None:
        """A client closed: a loop made for the clients goes with the last of them."""
        if not self.owns_loop or len(self.loop) or self.loop._closed:
            return
        if self.loop.pumping:
            self._call_soon(self.release)
            return
        self.close()
        self.loop.close()
        self._forget()

    def close(self) -> None:
        """Stop driving (the Loop itself stays open)."""
        if self._timer is not None:
            self._cancel(self._timer)
            self._timer = None
        if self._watching:
            self._unwatch()
            self._watching = False
