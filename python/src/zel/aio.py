# SPDX-License-Identifier: Apache-2.0
"""asyncio clients: many bots on one shared epoll table in one event loop.

    async def main() -> None:
        async with zel.aio.AsyncClient() as bot:
            await bot.connect("localhost", 6670)
            await bot.login("alice", "alice-pw")
            await bot.enter("Harbour")
            async for event in bot.events(zel.Chat):
                print(event.name, event.message)

Every AsyncClient of one asyncio loop shares one zel.Loop unless given
another; the driver watches its descriptor (or, with a library that cannot
name it, polls) and pumps it from the event loop.
"""
from __future__ import annotations

import asyncio
import weakref
from typing import Any, Callable, Optional, Sequence, Union

from ._driver import Driver
from . import _args as A
from .client import _ZERO_ROTATION, Cell, EnterResult, JoinResult, LoginResult, _Base, _event_number, _kind_name, _Pending
from .errors import ClosedError
from .events import (ALL_EVENTS, Friend, TerrainNode, UserAttributes, WorldListEntry, WorldObject,
                     WorldPermission)
from .loop import Loop

__all__ = ["AsyncClient", "AsyncioDriver", "EventStream", "shared_loop"]


class AsyncioDriver(Driver):
    """Pumps a zel.Loop from an asyncio event loop: on its descriptor when
    readable, at its next timer, and soon after each new request."""

    def __init__(self, loop: Loop, aloop: asyncio.AbstractEventLoop, owns_loop: bool = False) -> None:
        self.aloop = aloop
        self._fd: Optional[int] = None
        super().__init__(loop, owns_loop)

    def _watch(self, fd: int) -> None:
        self._fd = fd
        self.aloop.add_reader(fd, self._tick)

    def _unwatch(self) -> None:
        if self._fd is not None:
            self.aloop.remove_reader(self._fd)
            self._fd = None

    def _call_later(self, delay: float) -> asyncio.TimerHandle:
        return self.aloop.call_later(delay, self._tick)

    def _cancel(self, timer: asyncio.TimerHandle) -> None:
        timer.cancel()

    def _call_soon(self, fn: Callable[[], None]) -> None:
        self.aloop.call_soon(fn)

    def _handler_failed(self, error: Exception) -> None:
        self.aloop.call_exception_handler({"message": "error in a zel handler", "exception": error})

    def _forget(self) -> None:
        if _drivers.get(self.aloop) is self:
            del _drivers[self.aloop]


_drivers: "weakref.WeakKeyDictionary[asyncio.AbstractEventLoop, AsyncioDriver]" = weakref.WeakKeyDictionary()


def shared_loop(loop: Optional[Loop] = None) -> AsyncioDriver:
    """The driver of a zel.Loop in the running asyncio loop: of the given
    one, or of the asyncio loop's own shared one (made on first use)."""
    aloop = asyncio.get_running_loop()
    if loop is not None:
        driver = getattr(loop, "_asyncio_driver", None)
        if driver is None or driver.aloop is not aloop:
            driver = AsyncioDriver(loop, aloop)
            loop._asyncio_driver = driver  # type: ignore[attr-defined]
        return driver
    driver = _drivers.get(aloop)
    if driver is None or driver.loop._closed:
        driver = AsyncioDriver(Loop(), aloop, owns_loop=True)
        _drivers[aloop] = driver
    return driver


_END = object()


class EventStream:
    """An async iterator over a client's events (see AsyncClient.events)."""

    def __init__(self, client: "AsyncClient", kinds: Sequence[Union[type, int]]) -> None:
        self._client = client
        self._numbers = frozenset(_event_number(k) for k in kinds) if kinds else ALL_EVENTS
        self._queue: asyncio.Queue = asyncio.Queue()
        self._open = True
        for number in self._numbers:
            client.add_handler(number, self._queue.put_nowait)
        client._queues.append(self._queue)

    def __aiter__(self) -> "EventStream":
        return self

    async def __anext__(self) -> Any:
        if not self._open:
            raise StopAsyncIteration
        event = await self._queue.get()
        if event is _END:
            await self.aclose()
            raise StopAsyncIteration
        return event

    async def aclose(self) -> None:
        """Stop listening."""
        if not self._open:
            return
        self._open = False
        client = self._client
        if self._queue in client._queues:
            client._queues.remove(self._queue)
        if not client.closed:
            for number in self._numbers:
                client.remove_handler(number, self._queue.put_nowait)


class AsyncClient(_Base):
    """A bot whose requests are awaited. Create it inside a running asyncio
    loop; every AsyncClient of that loop shares one epoll table (pass
    loop= to choose another zel.Loop). Handlers registered with on() may be
    plain functions or coroutine functions (run as tasks)."""

    def __init__(self, loop: Optional[Loop] = None, *, application: str = "zel-python",
                 version: str = "1.0") -> None:
        self._driver = shared_loop(loop)
        self._queues: list[asyncio.Queue] = []
        self._waiters: set[asyncio.Future] = set()
        self._session_locks: dict[str, asyncio.Lock] = {}
        super().__init__(self._driver.loop, application=application, version=version, blocking_session=False)

    async def __aenter__(self) -> "AsyncClient":
        return self

    async def __aexit__(self, *exc: object) -> None:
        self.close()

    def _new_future(self, p: _Pending) -> None:
        p.future = self._driver.aloop.create_future()

    def _spawn(self, coroutine: Any) -> None:
        task = self._driver.aloop.create_task(coroutine)
        task.add_done_callback(self._task_done)

    def _task_done(self, task: "asyncio.Task[Any]") -> None:
        if not task.cancelled() and task.exception() is not None:
            self._driver.aloop.call_exception_handler(
                {"message": "error in a zel handler", "exception": task.exception(), "task": task})

    def _on_closed(self) -> None:
        for queue in self._queues:
            queue.put_nowait(_END)
        for waiter in self._waiters:
            if not waiter.done():
                waiter.set_exception(ClosedError(operation="wait_for"))
        self._driver.release()

    async def _await(self, p: _Pending, timeout: Optional[float] = None) -> Any:
        self._driver.poke()
        try:
            return await asyncio.wait_for(asyncio.shield(p.future),
                                          self.request_timeout if timeout is None else timeout)
        except asyncio.TimeoutError:
            self._pending.pop((p.kind, p.key), None)
            raise self._error(16, p.operation, "no answer in time") from None
        finally:
            if not p.future.done():
                p.future.cancel()
                self._pending.pop((p.kind, p.key), None)

    def events(self, *kinds: Union[type, int]) -> "EventStream":
        """Every event of these kinds (all kinds when none are named), in
        order, from this call on until the client is closed:

            async for event in bot.events(zel.Chat): ...

        The stream listens from the moment it is made, so nothing that
        arrives before the first iteration is missed; aclose() it (or close
        the client) to stop listening."""
        return EventStream(self, kinds)

    def say(self, message: str) -> None:
        """Say a chat line (at most 255 bytes of UTF-8)."""
        super().say(message)
        self._driver.poke()

    def move(self, x: float, y: float, z: float, yaw: float = 0.0, pitch: float = 0.0,
             type: Optional[int] = None) -> None:
        """Send this client's position, angles and (optionally) avatar type."""
        super().move(x, y, z, yaw, pitch, type)
        self._driver.poke()

    async def wait_for(self, kind: Union[type, int], predicate: Optional[Callable[[Any], bool]] = None,
                       timeout: Optional[float] = None) -> Any:
        """The first event of this kind, from this call on, for which
        predicate (if given) is true; TimeoutError after timeout seconds
        (default request_timeout), ClosedError if the client closes first:

            chat = await bot.wait_for(zel.Chat, lambda c: c.message == "!go", timeout=60)
        """
        self._handle("wait_for")
        number = _event_number(kind)
        limit = self.request_timeout if timeout is None else A.seconds("timeout", timeout)
        if predicate is not None and not callable(predicate):
            raise TypeError(f"predicate must be callable, not {type(predicate).__name__}")
        found = self._driver.aloop.create_future()

        def catch(event: Any) -> None:
            if not found.done() and (predicate is None or predicate(event)):
                found.set_result(event)

        self.add_handler(number, catch)
        self._waiters.add(found)
        try:
            return await asyncio.wait_for(found, limit)
        except asyncio.TimeoutError:
            raise self._error(16, "wait_for", f"no {_kind_name(kind)} within {limit:g} s") from None
        finally:
            self._waiters.discard(found)
            if not self.closed:
                self.remove_handler(number, catch)

    async def _one_at_a_time(self, kind: str, start: Callable[[], _Pending]) -> Any:
        # A connect or enter made while another is under way replaces it in the
        # library, and only one outcome comes back: each waits for the one before.
        lock = self._session_locks.setdefault(kind, asyncio.Lock())
        async with lock:
            return await self._await(start())

    async def connect(self, host: str = "localhost", port: int = 6670) -> None:
        """Connect to a universe server and start TLS (after any connect under way)."""
        await self._one_at_a_time("connect", lambda: self._start_connect(host, port))

    async def login(self, user: str, password: str, avatar: Optional[str] = None) -> LoginResult:
        """Log in (avatar name defaults to the user name); returns the user id and name."""
        return await self._one_at_a_time("login", lambda: self._start_login(user, password, avatar))

    async def enter(self, world: str) -> EnterResult:
        """Enter a world (after any enter under way); returns this client's session there."""
        return await self._one_at_a_time("enter", lambda: self._start_enter(world))

    async def world_list(self) -> list[WorldListEntry]:
        """The world list: WorldListEntry objects."""
        return await self._await(self._start_world_list())

    async def user_attributes(self, user_id: int) -> UserAttributes:
        """A user's attributes (UserAttributes)."""
        return await self._await(self._start_user_attributes(user_id))

    async def user_attributes_by_name(self, name: str) -> UserAttributes:
        """A user's attributes by user name (the library does not serve this yet: UnsupportedError)."""
        return await self._await(self._start_user_attributes_by_name(name))

    async def friends(self) -> list[Friend]:
        """The friends list: Friend objects."""
        return await self._await(self._start_friends())

    async def add_friend(self, name: str) -> None:
        """Add a friend by user name."""
        await self._await(self._start_add_friend(name))

    async def delete_friend(self, friend_id: int) -> None:
        """Delete a friend (Friend.friend_id)."""
        await self._await(self._start_delete_friend(friend_id))

    async def join(self, user_id: int) -> JoinResult:
        """Ask a user to let this client join them; returns where to go."""
        return await self._await(self._start_join(user_id))

    async def invite(self, user_id: int, world: str, x: float, y: float, z: float, yaw: float = 0.0,
                     pitch: float = 0.0) -> str:
        """Invite a user; returns the user's name once accepted."""
        return await self._await(self._start_invite(user_id, world, x, y, z, yaw, pitch))

    async def add_object(self, model: str, x: float, y: float, z: float, *,
                         rotation: Sequence[float] = _ZERO_ROTATION, description: str = "", action: str = "",
                         type: int = 0, data: bytes = b"") -> int:
        """Build an object; returns its id."""
        return await self._await(self._start_add_object(model, x, y, z, rotation, description, action, type, data))

    async def load_object(self, model: str, x: float, y: float, z: float, *, owner: int, time: int = 0,
                          rotation: Sequence[float] = _ZERO_ROTATION, description: str = "", action: str = "",
                          type: int = 0, data: bytes = b"") -> int:
        """Load an object with a given owner and time (0: now); returns its id."""
        return await self._await(self._start_load_object(model, x, y, z, rotation, description, action, type,
                                                         data, owner, time))

    async def change_object(self, object_id: int, model: str, x: float, y: float, z: float, *,
                            rotation: Sequence[float] = _ZERO_ROTATION, description: str = "", action: str = "",
                            type: int = 0, data: bytes = b"") -> None:
        """Replace an object's fields."""
        await self._await(self._start_change_object(object_id, model, x, y, z, rotation, description, action,
                                                    type, data))

    async def delete_object(self, object_id: int) -> None:
        """Delete an object."""
        await self._await(self._start_delete_object(object_id))

    async def get_object(self, object_id: int) -> WorldObject:
        """Fetch one object."""
        return await self._await(self._start_get_object(object_id))

    async def query_cell(self, x: int, z: int, revision: Optional[int] = None) -> Cell:
        """Every object of a cell."""
        return await self._await(self._start_query_cell(x, z, revision))

    async def query_terrain(self, tile_x: int, tile_z: int,
                            revisions: Optional[Sequence[Sequence[int]]] = None) -> list[TerrainNode]:
        """The terrain nodes of a tile."""
        return await self._await(self._start_query_terrain(tile_x, tile_z, revisions))

    async def set_terrain_node(self, tile_x: int, tile_z: int, node_x: int, node_z: int,
                               cells: Sequence[tuple[float, int]]) -> None:
        """Set a terrain node's 64 cells, each (height, texture)."""
        await self._await(self._start_set_terrain_node(tile_x, tile_z, node_x, node_z, cells))

    async def set_world_setting(self, name: str, value: str, session: int = 0) -> None:
        """Change a world setting."""
        await self._await(self._start_set_world_setting(name, value, session))

    async def set_user_permission(self, permission: str, user_id: int, enable: bool = True) -> None:
        """Grant or revoke a permission for a user."""
        await self._await(self._start_set_user_permission(permission, user_id, enable))

    async def set_session_permission(self, permission: str, session: int, enable: bool = True) -> None:
        """Grant or revoke a permission for a session."""
        await self._await(self._start_set_session_permission(permission, session, enable))

    async def permissions(self, user_id: Optional[int] = None, *, every: bool = False) -> list[WorldPermission]:
        """Permissions: this client's, a user's, or all of the world."""
        return await self._await(self._start_permissions(user_id, every))
