# SPDX-License-Identifier: Apache-2.0
"""Driving clients: the private pump of a lone client and the shared loop.

A shared Loop is one epoll table under many clients. A foreign event loop
drives it through three things only: fileno() to watch for reading,
timeout() until the next timer, and pump() to deliver what is due. The
asyncio driver (zel.aio) is built on exactly these, and so can any other
(gevent's hub, a GUI loop).
"""
from __future__ import annotations

import collections
import ctypes
import logging
import time
from typing import TYPE_CHECKING, Any, Callable, Optional

from . import _header
from ._args import integer
from ._lib import library
from .errors import ClosedError, describe, error_for

if TYPE_CHECKING:
    from .client import _Base

log = logging.getLogger("zel")


class _Pump:
    """Runs zel_wait for its clients. Errors raised by handlers meanwhile are
    raised again from the pump's caller once the library has returned."""

    def __init__(self) -> None:
        self._lib = library()
        self._depth = 0
        self._errors: list[BaseException] = []
        # Follow-ups queued by handlers (Client.later): run once the library has returned.
        self._later: collections.deque[Callable[[], Any]] = collections.deque()

    @property
    def pumping(self) -> bool:
        """Whether the library is delivering events right now."""
        return self._depth > 0

    def _report(self, error: BaseException) -> None:
        self._errors.append(error)

    def _run(self, zi: int, milliseconds: int) -> int:
        """zel_wait on zi: 12 when a handler closed that client meanwhile."""
        self._depth += 1
        try:
            rc = self._lib.zel_wait(zi, milliseconds)
        finally:
            self._depth -= 1
        if not self._depth:
            self._run_later()
        self._raise_errors()
        return rc

    def _run_later(self) -> None:
        while self._later:
            # A follow-up's own waits must not raise what the handlers before it raised.
            earlier, self._errors = self._errors, []
            try:
                self._later.popleft()()
            except BaseException as error:  # noqa: BLE001 - raised from this wait, after the rest have run
                self._errors.append(error)
            self._errors[:0] = earlier

    def _raise_errors(self) -> None:
        if not self._errors:
            return
        first, *rest = self._errors
        self._errors.clear()
        for other in rest:
            log.error("further error in a zel handler", exc_info=other)
        raise first


class Loop(_Pump):
    """One epoll table shared by many clients, driven from one thread.

    Create clients with loop=this Loop; then either let one of them block
    (which serves all), or drive the table from a foreign event loop with
    fileno(), timeout() and pump(). Close the loop after its clients (close()
    closes any still open).
    """

    def __init__(self) -> None:
        super().__init__()
        self._config = _header.zel_net_config()
        rc = self._lib.zel_net_epoll_init(ctypes.byref(self._config))
        if rc:
            text, detail = describe(self._lib, rc)
            raise error_for(rc, text, detail, "epoll table")
        self._clients: dict[int, "_Base"] = {}
        self._closed = False
        self._close_hooks: list[Callable[[], None]] = []

    @property
    def config(self) -> Any:
        """Pointer to the back-end table, for zel_create."""
        if self._closed:
            raise ClosedError(text="the loop is closed")
        return ctypes.byref(self._config)

    def _add(self, client: "_Base", zi: int) -> None:
        self._clients[zi] = client

    def _remove(self, zi: int) -> None:
        self._clients.pop(zi, None)

    def __len__(self) -> int:
        return len(self._clients)

    def fileno(self) -> Optional[int]:
        """The table's descriptor, readable when a socket or timer needs
        attention; None with a library that cannot tell (then poll)."""
        if self._lib.has("zel_net_epoll_fd") and not self._closed:
            fd = self._lib.zel_net_epoll_fd(ctypes.byref(self._config))
            return fd if fd >= 0 else None
        return None

    def timeout(self) -> Optional[float]:
        """Seconds until the table's next timer (None: no timer, or unknown)."""
        if self._lib.has("zel_net_epoll_timeout") and not self._closed:
            ms = self._lib.zel_net_epoll_timeout(ctypes.byref(self._config))
            return ms / 1000.0 if ms >= 0 else None
        return None

    def pump(self, milliseconds: int = 0) -> None:
        """Deliver everything due, waiting at most milliseconds for it.
        Raises the first exception a handler raised meanwhile."""
        milliseconds = integer("milliseconds", milliseconds, 0)
        if self._closed:
            return
        if not self._clients:
            if milliseconds > 0:
                time.sleep(milliseconds / 1000.0)
            return
        zi = next(iter(self._clients))
        rc = self._run(zi, milliseconds)
        if rc and zi in self._clients:  # not the client a handler closed
            text, detail = describe(self._lib, rc, zi)
            raise error_for(rc, text, detail, "wait")

    def on_close(self, hook: Callable[[], None]) -> None:
        """Call hook just before the table is released (a driver stops watching its descriptor)."""
        self._close_hooks.append(hook)

    def close(self) -> None:
        """Close every client still on the loop, then release the table."""
        if self._closed:
            return
        if self.pumping:
            # The table must outlive the wait that is running this handler.
            raise RuntimeError("a Loop cannot be closed from inside one of its handlers")
        for client in list(self._clients.values()):
            client.close()
        hooks, self._close_hooks = self._close_hooks, []
        for hook in hooks:
            hook()
        self._closed = True
        self._lib.zel_net_epoll_destroy(ctypes.byref(self._config))
