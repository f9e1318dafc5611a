"""Clients: one instance of the library each, blocking (Client) or asyncio (zel.aio)."""
from __future__ import annotations

import ctypes
import inspect
import time
from dataclasses import dataclass
from typing import Any, Callable, Optional, Sequence, TypeVar, Union

from . import _header
from ._header import Callback as CB
from ._header import Event as E
from ._header import FloatAttribute as F
from ._header import IntAttribute as I
from ._header import Result
from ._header import StringAttribute as S
from ._lib import library
from .errors import ClosedError, ZelError, describe
from .events import (ALL_EVENTS, EVENT_OF_CLASS, READERS, RECONNECT_EVENT, Friend, ProxyType, ReconnectStep,
                     TerrainNode, UserAttributes, WorldListEntry, WorldObject, WorldPermission, read_object,
                     read_reconnect)
from .loop import Loop, _Pump

__all__ = ["Client", "Cell", "JoinResult"]

T = TypeVar("T")
Handler = Callable[[Any], Any]

# Requests answered over the world connection; the rest go to the universe.
_WORLD_CALLBACKS = {
    CB.OBJECT_ADD, CB.OBJECT_CHANGE, CB.OBJECT_DELETE, CB.OBJECT_GET, CB.OBJECT_LOAD,
    CB.TERRAIN_QUERY, CB.TERRAIN_NODE_SET, CB.WORLD_SETTING_SET, CB.WORLD_PERMISSION_USER_SET,
    CB.WORLD_PERMISSION_SESSION_SET, CB.WORLD_PERMISSIONS_GET_MY, CB.WORLD_PERMISSIONS_GET_BY_USER,
    CB.WORLD_PERMISSIONS_GET_ALL, CB.ENTER,
}
# Lists that arrive as one event per entry, then their request's callback.
_LISTS = {
    CB.FRIENDS_GET: E.FRIEND, CB.WORLD_LIST: E.WORLD_LIST, CB.TERRAIN_QUERY: E.TERRAIN_NODE,
    CB.WORLD_PERMISSIONS_GET_MY: E.WORLD_PERMISSION, CB.WORLD_PERMISSIONS_GET_BY_USER: E.WORLD_PERMISSION,
    CB.WORLD_PERMISSIONS_GET_ALL: E.WORLD_PERMISSION,
}
_CELL = -1  # pending kinds of requests that complete with an event, not a callback
_USER = -2


@dataclass(slots=True)
class Cell:
    """The answer to a cell query: status 1 means unchanged since the revision given."""

    x: int
    z: int
    revision: int
    status: int
    objects: list[WorldObject]


@dataclass(slots=True)
class JoinResult:
    """Where a successful join puts this client."""

    world: str
    name: str
    x: float
    y: float
    z: float
    yaw: float
    pitch: float


class _Pending:
    __slots__ = ("kind", "key", "operation", "extract", "done", "result", "value", "detail", "items",
                 "future", "world")

    def __init__(self, kind: int, key: Any, operation: str, extract: Optional[Callable[[int], Any]]) -> None:
        self.kind = kind
        self.key = key
        self.operation = operation
        self.extract = extract
        self.done = False
        self.result = 0
        self.value: Any = None
        self.detail = ""
        self.items: Optional[list] = None
        self.future: Any = None
        self.world = kind in _WORLD_CALLBACKS or kind == _CELL


def _b(text: Optional[str]) -> Optional[bytes]:
    return None if text is None else text.encode("utf-8")


def _event_number(kind: Union[type, int]) -> int:
    if isinstance(kind, type):
        if kind not in EVENT_OF_CLASS:
            raise TypeError(f"{kind.__name__} is not an event class of zel.events")
        return EVENT_OF_CLASS[kind]
    number = int(kind)
    if number not in ALL_EVENTS:
        raise ValueError(f"no event number {number}")
    return number


class _Base:
    """What blocking and asyncio clients share: the instance, handlers,
    the requests in flight and their outcomes."""

    request_timeout: float = 30.0
    """Seconds a request may wait for its outcome before it fails with TIMEOUT."""

    def __init__(self, loop: Optional[Loop] = None, *, application: str = "zel-python",
                 version: str = "1.0", blocking_session: bool = True) -> None:
        self._lib = lib = library()
        self._pump: _Pump = loop if loop is not None else _Pump()
        self._loop = loop
        zi = lib.zel_create(loop.config if loop is not None else None)
        if not zi:
            raise MemoryError("zel_create")
        self._zi: Optional[int] = zi
        self._handlers: dict[int, list[Handler]] = {}
        self._internal: dict[int, Handler] = {}
        self._pending: dict[tuple[int, Any], _Pending] = {}
        self._lists: dict[int, list] = {}
        self._cell_objects: list[WorldObject] = []
        self._next_ref = 1
        # One thunk per kind of handler, bound to this client: no table of
        # clients is needed to find who an event belongs to.
        self._event_thunk = _header.zel_event_handler(self._on_event)
        self._callback_thunk = _header.zel_callback_handler(self._on_callback)
        self._reconnect_thunk = _header.zel_reconnect_handler(self._on_reconnect)
        lib.zel_string_set(zi, S.APPLICATION_NAME, _b(application))
        lib.zel_string_set(zi, S.APPLICATION_VERSION, _b(version))
        for cb in CB:
            if blocking_session and cb in (CB.LOGIN, CB.ENTER, CB.CONNECT_UNIVERSE):
                continue  # left unset: those calls then block in the library
            lib.zel_callback_set(zi, cb, self._callback_thunk)
        self._internal = {
            E.OBJECT: self._collect_cell_object, E.CELL_END: self._finish_cell,
            E.USER_ATTRIBUTES: self._finish_user, E.WORLD_DISCONNECT: self._lost_world,
            E.UNIVERSE_DISCONNECT: self._lost_universe,
            E.FRIEND: self._collect, E.WORLD_LIST: self._collect, E.TERRAIN_NODE: self._collect,
            E.WORLD_PERMISSION: self._collect,
        }
        for event in self._internal:
            lib.zel_event_set(zi, event, self._event_thunk)
        if loop is not None:
            loop._add(self, zi)
        self.user_id = 0
        """This client's user id after login."""
        self.session = 0
        """This client's session in the world after enter."""
        self.world: Optional[str] = None
        """The world this client is in, or None."""
        # The world a reconnection re-enters: the last entered, until a leave.
        self._entered: Optional[str] = None

    # ------------------------------------------------------------ lifecycle
    @property
    def closed(self) -> bool:
        """Whether close() was called."""
        return self._zi is None

    def close(self) -> None:
        """Destroy the instance (at once, or when the library returns if
        called from a handler). Requests in flight fail with ClosedError;
        every later call raises ClosedError. Closing twice is harmless."""
        zi = self._zi
        if zi is None:
            return
        self._zi = None
        if self._loop is not None:
            self._loop._remove(zi)
        self._pump._destroy(zi, (self._event_thunk, self._callback_thunk, self._reconnect_thunk))
        pending, self._pending = self._pending, {}
        for p in pending.values():
            self._settle(p, Result.INVALID_INDEX, closed=True)
        self._on_closed()

    def _on_closed(self) -> None:
        pass

    def __del__(self) -> None:
        # A forgotten client must not leak its instance; a client on a loop
        # is held by the loop until closed, so never reaches this while open.
        try:
            if self._zi is not None and not self._pump.pumping:
                self.close()
        except Exception:
            pass

    def _handle(self, operation: str) -> int:
        if self._zi is None:
            raise ClosedError(operation)
        return self._zi

    def _error(self, rc: int, operation: str, detail: Optional[str] = None) -> ZelError:
        text, lib_detail = describe(self._lib, rc, self._zi)
        return ZelError(rc, text, lib_detail if detail is None else detail, operation)

    def _check(self, rc: int, operation: str) -> None:
        if rc:
            raise self._error(rc, operation)

    # ------------------------------------------------------------ handlers
    def on(self, kind: Union[type, int]) -> Callable[[T], T]:
        """Decorator: call the function with each event of this kind, e.g.

            @bot.on(zel.Chat)
            def heard(event: zel.Chat) -> None: ...

        kind is an event class of zel.events (or an Event number). An
        exception the function raises is raised again from the call that
        was delivering events (wait, a blocking request, the loop's pump)."""
        number = _event_number(kind)

        def register(fn: T) -> T:
            self.add_handler(number, fn)  # type: ignore[arg-type]
            return fn

        return register

    def add_handler(self, kind: Union[type, int], fn: Handler) -> None:
        """Call fn with each event of this kind (see on())."""
        zi = self._handle("add_handler")
        number = _event_number(kind)
        self._handlers.setdefault(number, []).append(fn)
        if number != RECONNECT_EVENT:
            self._lib.zel_event_set(zi, number, self._event_thunk)

    def remove_handler(self, kind: Union[type, int], fn: Handler) -> None:
        """Stop calling fn for this kind of event."""
        zi = self._handle("remove_handler")
        number = _event_number(kind)
        handlers = self._handlers.get(number, [])
        if fn in handlers:
            handlers.remove(fn)
        if not handlers and number not in self._internal and number != RECONNECT_EVENT:
            self._lib.zel_event_set(zi, number, _header.zel_event_handler())

    def _on_event(self, zi: int, number: int) -> None:
        if self._zi is None:
            return
        report = self._pump._report
        try:
            event = READERS[number](zi, self._lib)
            internal = self._internal.get(number)
            if internal is not None:
                internal(number, event)
        except BaseException as error:  # noqa: BLE001 - reported to the pump's caller
            report(error)
            return
        self._deliver(number, event)

    def _deliver(self, number: int, event: Any) -> None:
        report = self._pump._report
        # One failing handler must not keep the event from the others.
        for fn in tuple(self._handlers.get(number, ())):
            try:
                result = fn(event)
                if inspect.iscoroutine(result):
                    self._spawn(result)
            except BaseException as error:  # noqa: BLE001
                report(error)

    def _on_reconnect(self, zi: int, report: Any) -> None:
        if self._zi is None:
            return
        try:
            event = read_reconnect(report.contents)
            if event.what == ReconnectStep.RESTORED and self._entered is not None:
                self.world = self._entered
                self.session = self._lib.zel_int(zi, I.MY_SESSION)
        except BaseException as error:  # noqa: BLE001
            self._pump._report(error)
            return
        self._deliver(RECONNECT_EVENT, event)

    def _spawn(self, coroutine: Any) -> None:
        coroutine.close()
        raise TypeError("a coroutine handler needs an asyncio client (zel.aio.AsyncClient)")

    # ------------------------------------------------------------ outcomes
    def _request(self, kind: int, operation: str, start: Callable[[int], int],
                 extract: Optional[Callable[[int], Any]] = None, key: Any = None) -> _Pending:
        zi = self._handle(operation)
        if key is None:
            ref = self._next_ref
            self._next_ref = ref + 1 if ref < 0x7FFFFFFF else 1
            self._lib.zel_int_set(zi, I.REFERENCE_NUMBER, ref)
            key = ref
        p = _Pending(kind, key, operation, extract)
        if kind in _LISTS:
            p.items = []
        self._new_future(p)
        self._pending[(kind, key)] = p
        try:
            rc = start(zi)
        except BaseException:
            self._pending.pop((kind, key), None)
            raise
        if rc:
            self._pending.pop((kind, key), None)
            raise self._error(rc, operation)
        return p

    def _new_future(self, p: _Pending) -> None:
        pass

    def _settle(self, p: _Pending, result: int, value: Any = None, detail: str = "",
                closed: bool = False) -> None:
        if p.done:
            return
        p.done = True
        p.result = result
        p.value = value
        p.detail = detail
        if p.future is not None and not p.future.done():
            if closed:
                p.future.set_exception(ClosedError(p.operation))
            elif result:
                text, _ = describe(self._lib, result)
                p.future.set_exception(ZelError(result, text, detail, p.operation))
            else:
                p.future.set_result(value)

    def _on_callback(self, zi: int, result: int, reference: int) -> None:
        if self._zi is None:
            return
        try:
            kind = self._lib.zel_int(zi, I.CURRENT_CALLBACK)
            p = self._pending.pop((kind, reference), None)
            if p is None:
                return
            value = None
            if result == 0:
                if p.items is not None:
                    value = p.items
                elif p.extract is not None:
                    value = p.extract(zi)
            detail = ""
            if result and self._lib.has("zel_error_detail"):
                raw = self._lib.zel_error_detail(zi)
                detail = raw.decode("utf-8", "replace") if raw else ""
            self._settle(p, result, value, detail)
        except BaseException as error:  # noqa: BLE001
            self._pump._report(error)

    def _collect(self, number: int, event: Any) -> None:
        for p in self._pending.values():
            if p.items is not None and _LISTS.get(p.kind) == number:
                p.items.append(event)
                return

    def _collect_cell_object(self, number: int, event: Any) -> None:
        if event.session == 0 and any(k == _CELL for k, _ in self._pending):
            self._cell_objects.append(event.object)

    def _finish_cell(self, number: int, event: Any) -> None:
        objects, self._cell_objects = self._cell_objects, []
        p = self._pending.pop((_CELL, (event.x, event.z)), None)
        if p is not None:
            self._settle(p, 0, Cell(event.x, event.z, event.revision, event.status, objects))

    def _finish_user(self, number: int, event: Any) -> None:
        p = self._pending.pop((_USER, event.user_id), None)
        if p is not None:
            self._settle(p, 0, event)

    def _lost(self, world: bool, reason: int) -> None:
        # The library completes nothing on a lost connection: fail what waits on it.
        where = "world" if world else "universe"
        for key, p in list(self._pending.items()):
            if p.world == world:
                del self._pending[key]
                self._settle(p, Result.CONNECTION_ERROR, detail=f"the {where} connection was lost (reason {reason})")

    def _lost_world(self, number: int, event: Any) -> None:
        self.world = None
        self._lost(True, event.reason)

    def _lost_universe(self, number: int, event: Any) -> None:
        self._lost(False, event.reason)

    # ------------------------------------------------------------ request starters
    def _start_connect(self, host: str, port: int) -> _Pending:
        return self._request(CB.CONNECT_UNIVERSE, "connect",
                             lambda zi: self._lib.zel_connect_universe(zi, _b(host), port), key=0)

    def _start_login(self, user: str, password: str, avatar: Optional[str]) -> _Pending:
        def done(zi: int) -> int:
            self.user_id = self._lib.zel_int(zi, I.MY_USER_ID)
            return self.user_id
        return self._request(CB.LOGIN, "login", lambda zi: self._lib.zel_login(
            zi, _b(user), _b(password), _b(avatar if avatar is not None else user)), done, key=0)

    def _start_enter(self, world: str) -> _Pending:
        def done(zi: int) -> int:
            self.session = self._lib.zel_int(zi, I.MY_SESSION)
            self.world = self._entered = world
            return self.session
        return self._request(CB.ENTER, "enter", lambda zi: self._lib.zel_enter(zi, _b(world)), done, key=0)

    def _start_worlds(self) -> _Pending:
        return self._request(CB.WORLD_LIST, "worlds", lambda zi: self._lib.zel_world_list(zi, 0))

    def _start_user_attributes(self, user_id: int) -> _Pending:
        return self._request(_USER, "user_attributes",
                             lambda zi: self._lib.zel_user_attributes_by_id(zi, user_id), key=user_id)

    def _start_friends(self) -> _Pending:
        return self._request(CB.FRIENDS_GET, "friends", lambda zi: self._lib.zel_friends_get(zi))

    def _start_add_friend(self, name: str) -> _Pending:
        return self._request(CB.FRIEND_ADD, "add_friend", lambda zi: self._lib.zel_friend_add_by_name(zi, _b(name)))

    def _start_delete_friend(self, friend_id: int) -> _Pending:
        return self._request(CB.FRIEND_DELETE, "delete_friend",
                             lambda zi: self._lib.zel_friend_delete(zi, friend_id))

    def _start_join(self, user_id: int) -> _Pending:
        def done(zi: int) -> JoinResult:
            gd, gs = self._lib.zel_double, self._lib.zel_string
            return JoinResult((gs(zi, S.JOIN_WORLD) or b"").decode("utf-8", "replace"),
                              (gs(zi, S.JOIN_NAME) or b"").decode("utf-8", "replace"),
                              gd(zi, F.JOIN_X), gd(zi, F.JOIN_Y), gd(zi, F.JOIN_Z),
                              gd(zi, F.JOIN_YAW), gd(zi, F.JOIN_PITCH))
        return self._request(CB.JOIN, "join", lambda zi: self._lib.zel_join(zi, user_id), done)

    def _start_invite(self, user_id: int, world: str, x: float, y: float, z: float, yaw: float,
                      pitch: float) -> _Pending:
        return self._request(CB.INVITE, "invite", lambda zi: self._lib.zel_invite(
            zi, user_id, _b(world), x, y, z, yaw, pitch),
            lambda zi: (self._lib.zel_string(zi, S.INVITE_NAME) or b"").decode("utf-8", "replace"))

    def _set_object(self, zi: int, model: str, x: float, y: float, z: float,
                    rotation: Sequence[float], description: str, action: str, type: int, data: bytes) -> None:
        lib = self._lib
        lib.zel_string_set(zi, S.OBJECT_MODEL, _b(model))
        lib.zel_string_set(zi, S.OBJECT_DESCRIPTION, _b(description))
        lib.zel_string_set(zi, S.OBJECT_ACTION, _b(action))
        lib.zel_int_set(zi, I.OBJECT_TYPE, type)
        for attribute, value in zip((F.OBJECT_X, F.OBJECT_Y, F.OBJECT_Z), (x, y, z)):
            lib.zel_double_set(zi, attribute, value)
        rx, ry, rz, angle = rotation
        for attribute, value in zip((F.OBJECT_ROTATION_X, F.OBJECT_ROTATION_Y, F.OBJECT_ROTATION_Z,
                                     F.OBJECT_ROTATION_ANGLE), (rx, ry, rz, angle)):
            lib.zel_double_set(zi, attribute, value)
        self._check(lib.zel_data_set(zi, _header.DataAttribute.OBJECT_DATA, len(data), data or None),
                    "object data")

    def _start_add_object(self, model: str, x: float, y: float, z: float, rotation: Sequence[float],
                          description: str, action: str, type: int, data: bytes) -> _Pending:
        def start(zi: int) -> int:
            self._set_object(zi, model, x, y, z, rotation, description, action, type, data)
            return self._lib.zel_object_add(zi)
        return self._request(CB.OBJECT_ADD, "add_object", start, lambda zi: self._lib.zel_int(zi, I.OBJECT_ID))

    def _start_load_object(self, model: str, x: float, y: float, z: float, rotation: Sequence[float],
                           description: str, action: str, type: int, data: bytes, owner: int,
                           time_: int) -> _Pending:
        def start(zi: int) -> int:
            self._set_object(zi, model, x, y, z, rotation, description, action, type, data)
            self._lib.zel_int_set(zi, I.OBJECT_OWNER, owner)
            self._lib.zel_int_set(zi, I.OBJECT_TIME, time_)
            return self._lib.zel_object_load(zi)
        return self._request(CB.OBJECT_LOAD, "load_object", start, lambda zi: self._lib.zel_int(zi, I.OBJECT_ID))

    def _start_change_object(self, object_id: int, model: str, x: float, y: float, z: float,
                             rotation: Sequence[float], description: str, action: str, type: int,
                             data: bytes) -> _Pending:
        def start(zi: int) -> int:
            self._set_object(zi, model, x, y, z, rotation, description, action, type, data)
            self._lib.zel_int_set(zi, I.OBJECT_ID, object_id)
            return self._lib.zel_object_change(zi)
        return self._request(CB.OBJECT_CHANGE, "change_object", start)

    def _start_delete_object(self, object_id: int) -> _Pending:
        return self._request(CB.OBJECT_DELETE, "delete_object", lambda zi: self._lib.zel_object_delete(zi, object_id))

    def _start_get_object(self, object_id: int) -> _Pending:
        return self._request(CB.OBJECT_GET, "get_object", lambda zi: self._lib.zel_object_get(zi, object_id),
                             lambda zi: read_object(zi, self._lib))

    def _start_query_cell(self, x: int, z: int, revision: Optional[int]) -> _Pending:
        if (_CELL, (x, z)) in self._pending:
            raise ZelError(Result.FAILED, "a query of this cell is already under way", "", "query_cell")
        if revision is None:
            return self._request(_CELL, "query_cell", lambda zi: self._lib.zel_query_cell(zi, x, z), key=(x, z))
        return self._request(_CELL, "query_cell",
                             lambda zi: self._lib.zel_query_cell_revision(zi, x, z, revision), key=(x, z))

    def _start_query_terrain(self, tile_x: int, tile_z: int, revisions: Optional[Sequence[Sequence[int]]]) -> _Pending:
        grid = None
        if revisions is not None:
            grid = ((ctypes.c_int * 4) * 4)(*[(ctypes.c_int * 4)(*row) for row in revisions])
        return self._request(CB.TERRAIN_QUERY, "query_terrain",
                             lambda zi: self._lib.zel_terrain_query(zi, tile_x, tile_z, grid))

    def _start_set_terrain_node(self, tile_x: int, tile_z: int, node_x: int, node_z: int,
                                cells: Sequence[tuple[float, int]]) -> _Pending:
        if len(cells) != 64:
            raise ValueError("a terrain node has 64 cells")
        block = (_header.zel_terrain_cell_t * 64)(*[_header.zel_terrain_cell_t(h, t, 0) for h, t in cells])
        return self._request(CB.TERRAIN_NODE_SET, "set_terrain_node", lambda zi: self._lib.zel_terrain_node_set(
            zi, tile_x, tile_z, node_x, node_z, block))

    def _start_set_world_setting(self, name: str, value: str, session: int) -> _Pending:
        return self._request(CB.WORLD_SETTING_SET, "set_world_setting",
                             lambda zi: self._lib.zel_world_setting_set(zi, _b(name), _b(value), session))

    def _start_set_user_permission(self, permission: str, user_id: int, enable: bool) -> _Pending:
        return self._request(CB.WORLD_PERMISSION_USER_SET, "set_user_permission",
                             lambda zi: self._lib.zel_world_permission_user_set(zi, _b(permission), user_id, int(enable)))

    def _start_set_session_permission(self, permission: str, session: int, enable: bool) -> _Pending:
        return self._request(CB.WORLD_PERMISSION_SESSION_SET, "set_session_permission",
                             lambda zi: self._lib.zel_world_permission_session_set(zi, _b(permission), session, int(enable)))

    def _start_permissions(self, user_id: Optional[int], every: bool) -> _Pending:
        if every:
            return self._request(CB.WORLD_PERMISSIONS_GET_ALL, "permissions",
                                 lambda zi: self._lib.zel_world_permissions_get_all(zi))
        if user_id is None:
            return self._request(CB.WORLD_PERMISSIONS_GET_MY, "permissions",
                                 lambda zi: self._lib.zel_world_permissions_get_my(zi))
        return self._request(CB.WORLD_PERMISSIONS_GET_BY_USER, "permissions",
                             lambda zi: self._lib.zel_world_permissions_get_by_user(zi, user_id))

    # ------------------------------------------------------------ staying connected
    def set_proxy(self, type: Union[ProxyType, int], host: str, port: int, user_name: Optional[str] = None,
                  password: Optional[str] = None) -> None:
        """Connect through a SOCKS proxy from the next connect on (the
        universe and every world). The proxy resolves the server's name; TLS
        still runs with the server itself. user_name and password (SOCKS5;
        SOCKS4a sends the name only) are handed to the library and not kept
        here. A refused proxy fails the connect with CONNECTION_ERROR and a
        detail naming the proxy and its answer."""
        zi = self._handle("set_proxy")
        lib = self._lib
        # Credentials first: they are the one part the library may refuse (over 255 bytes).
        self._check(lib.zel_proxy_credentials_set(zi, _b(user_name), _b(password)), "set_proxy")
        lib.zel_string_set(zi, S.PROXY_HOST, _b(host))
        self._check(lib.zel_int_set(zi, I.PROXY_PORT, port), "set_proxy")
        self._check(lib.zel_int_set(zi, I.PROXY_TYPE, int(type)), "set_proxy")

    def clear_proxy(self) -> None:
        """Connect directly again from the next connect on (the credentials are wiped)."""
        zi = self._handle("clear_proxy")
        self._check(self._lib.zel_int_set(zi, I.PROXY_TYPE, 0), "clear_proxy")
        self._check(self._lib.zel_proxy_credentials_set(zi, None, None), "clear_proxy")

    def set_reconnect(self, first_delay_ms: int = 1000, longest_delay_ms: int = 30000, attempts: int = 0) -> None:
        """Come back by oneself after a lost connection: reconnect, log in
        again, re-enter the last world and resend the last position. Turn it
        on before login (the policy keeps the credentials of the logins it
        sees). The n-th attempt waits a random delay below first_delay_ms *
        2^(n-1), at most longest_delay_ms; attempts 0 means no limit. Each
        step is reported as a zel.Reconnect event (register with
        on(zel.Reconnect)). Numbers out of range raise ZelError INVALID_SIZE."""
        zi = self._handle("set_reconnect")
        self._check(self._lib.zel_reconnect_set(zi, first_delay_ms, longest_delay_ms, attempts,
                                                self._reconnect_thunk), "set_reconnect")

    def reconnect_off(self) -> None:
        """Stop reconnecting (an attempt under way ends without a report)."""
        self._check(self._lib.zel_reconnect_off(self._handle("reconnect_off")), "reconnect_off")

    # ------------------------------------------------------------ immediate requests
    def leave(self) -> None:
        """Close the world connection (ZelError NOT_IN_WORLD when there is none)."""
        self._check(self._lib.zel_leave(self._handle("leave")), "leave")
        self.world = self._entered = None
        self._lost(True, 0)

    def disconnect_universe(self) -> None:
        """Give the universe connection back and stay in the world (halves the descriptors)."""
        self._check(self._lib.zel_disconnect_universe(self._handle("disconnect_universe")), "disconnect_universe")
        self._lost(False, 0)

    def say(self, message: str) -> None:
        """Say a chat line (at most 255 bytes of UTF-8)."""
        self._check(self._lib.zel_say(self._handle("say"), _b(message)), "say")

    def move(self, x: float, y: float, z: float, yaw: float = 0.0, pitch: float = 0.0,
             type: Optional[int] = None) -> None:
        """Send this client's position, angles and (optionally) avatar type."""
        zi = self._handle("move")
        lib = self._lib
        lib.zel_double_set(zi, F.MY_X, x)
        lib.zel_double_set(zi, F.MY_Y, y)
        lib.zel_double_set(zi, F.MY_Z, z)
        lib.zel_double_set(zi, F.MY_YAW, yaw)
        lib.zel_double_set(zi, F.MY_PITCH, pitch)
        if type is not None:
            lib.zel_int_set(zi, I.MY_TYPE, type)
        self._check(lib.zel_state_change(zi), "move")

    def console_message(self, session: int, message: str, name: str = "", effects: int = 0,
                        color: tuple[int, int, int] = (0, 0, 0)) -> None:
        """Send a console message to a session (0: the whole world); needs the console permission."""
        self._check(self._lib.zel_console_message(self._handle("console_message"), session, _b(name), _b(message),
                                                  effects, *color), "console_message")

    def send_url(self, session: int, url: str, target: int = 0) -> None:
        """Send a URL to a session (0: everyone else)."""
        self._check(self._lib.zel_url_send(self._handle("send_url"), session, _b(url), target), "send_url")

    def click_object(self, object_id: int, session: int = 0, hit: tuple[float, float, float] = (0, 0, 0)) -> None:
        """Report a click on an object."""
        self._check(self._lib.zel_object_click(self._handle("click_object"), object_id, session, *hit),
                    "click_object")

    def join_accept(self, join_id: int, world: str, x: float, y: float, z: float, yaw: float = 0.0,
                    pitch: float = 0.0) -> None:
        """Let the asker of a JoinRequest join, at this world and position."""
        self._check(self._lib.zel_join_accept(self._handle("join_accept"), join_id, _b(world), x, y, z, yaw, pitch),
                    "join_accept")

    def join_decline(self, join_id: int) -> None:
        """Decline a JoinRequest."""
        self._check(self._lib.zel_join_decline(self._handle("join_decline"), join_id), "join_decline")

    def invite_accept(self, invite_id: int) -> None:
        """Accept an Invitation."""
        self._check(self._lib.zel_invite_accept(self._handle("invite_accept"), invite_id), "invite_accept")

    def invite_decline(self, invite_id: int) -> None:
        """Decline an Invitation."""
        self._check(self._lib.zel_invite_decline(self._handle("invite_decline"), invite_id), "invite_decline")


_ZERO_ROTATION = (0.0, 0.0, 0.0, 0.0)


class Client(_Base):
    """A bot whose calls block until their outcome, delivering events meanwhile.

        with zel.Client() as bot:
            bot.connect("localhost", 6670)
            bot.login("alice", "alice-pw")
            bot.enter("Harbour")

            @bot.on(zel.Chat)
            def heard(event: zel.Chat) -> None:
                print(event.name, event.message)

            bot.run(60)

    Every failure raises ZelError; after close() (or leaving the with block)
    every call raises ClosedError. With loop=a shared zel.Loop, the client's
    blocking calls also serve the other clients of that loop.
    """

    def __init__(self, loop: Optional[Loop] = None, *, application: str = "zel-python",
                 version: str = "1.0") -> None:
        super().__init__(loop, application=application, version=version, blocking_session=True)

    def __enter__(self) -> "Client":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def wait(self, timeout: float = 0.0) -> None:
        """Deliver events for up to timeout seconds (0: only what is due now)."""
        zi = self._handle("wait")
        rc = self._pump._run(zi, max(0, int(timeout * 1000)))
        if rc:
            raise self._error(rc, "wait")

    def run(self, seconds: Optional[float] = None) -> None:
        """Deliver events until seconds have passed (None: until closed)."""
        end = None if seconds is None else time.monotonic() + seconds
        while self._zi is not None:
            left = 0.2 if end is None else min(0.2, end - time.monotonic())
            if left <= 0:
                return
            self.wait(left)

    def _block(self, p: _Pending, timeout: Optional[float] = None) -> Any:
        deadline = time.monotonic() + (self.request_timeout if timeout is None else timeout)
        try:
            while not p.done:
                zi = self._handle(p.operation)
                left = deadline - time.monotonic()
                if left <= 0:
                    raise self._error(Result.TIMEOUT, p.operation, "no answer in time")
                rc = self._pump._run(zi, min(1000, int(left * 1000) + 1))
                if rc:
                    raise self._error(rc, p.operation)
        finally:
            if not p.done:
                self._pending.pop((p.kind, p.key), None)
        if p.result:
            if self._zi is None:
                raise ClosedError(p.operation)
            raise self._error(p.result, p.operation, p.detail)
        return p.value

    # The three session calls block inside the library (their callbacks are unset).
    def connect(self, host: str = "localhost", port: int = 6670) -> None:
        """Connect to a universe server and start TLS (at most 15 s)."""
        self._check(self._lib.zel_connect_universe(self._handle("connect"), _b(host), port), "connect")

    def login(self, user: str, password: str, avatar: Optional[str] = None) -> int:
        """Log in (avatar name defaults to the user name); returns the user id."""
        zi = self._handle("login")
        self._check(self._lib.zel_login(zi, _b(user), _b(password), _b(avatar if avatar is not None else user)),
                    "login")
        self.user_id = self._lib.zel_int(zi, I.MY_USER_ID)
        return self.user_id

    def enter(self, world: str) -> int:
        """Enter a world; returns this client's session there."""
        zi = self._handle("enter")
        self._check(self._lib.zel_enter(zi, _b(world)), "enter")
        self.session = self._lib.zel_int(zi, I.MY_SESSION)
        self.world = self._entered = world
        return self.session

    def worlds(self) -> list[WorldListEntry]:
        """The world list: WorldListEntry objects."""
        return self._block(self._start_worlds())

    def user_attributes(self, user_id: int) -> UserAttributes:
        """A user's attributes (UserAttributes; an unknown id has an empty name)."""
        return self._block(self._start_user_attributes(user_id))

    def friends(self) -> list[Friend]:
        """The friends list: Friend objects."""
        return self._block(self._start_friends())

    def add_friend(self, name: str) -> None:
        """Add a friend by user name."""
        self._block(self._start_add_friend(name))

    def delete_friend(self, friend_id: int) -> None:
        """Delete a friend (Friend.id)."""
        self._block(self._start_delete_friend(friend_id))

    def join(self, user_id: int) -> JoinResult:
        """Ask a user to let this client join them; returns where to go."""
        return self._block(self._start_join(user_id))

    def invite(self, user_id: int, world: str, x: float, y: float, z: float, yaw: float = 0.0,
               pitch: float = 0.0) -> str:
        """Invite a user to a world and position; returns the user's name once accepted."""
        return self._block(self._start_invite(user_id, world, x, y, z, yaw, pitch))

    def add_object(self, model: str, x: float, y: float, z: float, *,
                   rotation: Sequence[float] = _ZERO_ROTATION, description: str = "", action: str = "",
                   type: int = 0, data: bytes = b"") -> int:
        """Build an object; returns its id."""
        return self._block(self._start_add_object(model, x, y, z, rotation, description, action, type, data))

    def load_object(self, model: str, x: float, y: float, z: float, *, owner: int, time: int = 0,
                    rotation: Sequence[float] = _ZERO_ROTATION, description: str = "", action: str = "",
                    type: int = 0, data: bytes = b"") -> int:
        """Load an object with a given owner and time (0: now); returns its id."""
        return self._block(self._start_load_object(model, x, y, z, rotation, description, action, type, data,
                                                   owner, time))

    def change_object(self, object_id: int, model: str, x: float, y: float, z: float, *,
                      rotation: Sequence[float] = _ZERO_ROTATION, description: str = "", action: str = "",
                      type: int = 0, data: bytes = b"") -> None:
        """Replace an object's fields."""
        self._block(self._start_change_object(object_id, model, x, y, z, rotation, description, action, type,
                                              data))

    def delete_object(self, object_id: int) -> None:
        """Delete an object."""
        self._block(self._start_delete_object(object_id))

    def get_object(self, object_id: int) -> WorldObject:
        """Fetch one object."""
        return self._block(self._start_get_object(object_id))

    def query_cell(self, x: int, z: int, revision: Optional[int] = None) -> Cell:
        """Every object of a cell (none, status 1, if its revision is still `revision`)."""
        return self._block(self._start_query_cell(x, z, revision))

    def query_terrain(self, tile_x: int, tile_z: int,
                      revisions: Optional[Sequence[Sequence[int]]] = None) -> list[TerrainNode]:
        """The terrain nodes of a tile newer than revisions[node_z][node_x] (default: all set)."""
        return self._block(self._start_query_terrain(tile_x, tile_z, revisions))

    def set_terrain_node(self, tile_x: int, tile_z: int, node_x: int, node_z: int,
                         cells: Sequence[tuple[float, int]]) -> None:
        """Set a terrain node's 64 cells, each (height, texture)."""
        self._block(self._start_set_terrain_node(tile_x, tile_z, node_x, node_z, cells))

    def set_world_setting(self, name: str, value: str, session: int = 0) -> None:
        """Change a world setting (needs the settings permission)."""
        self._block(self._start_set_world_setting(name, value, session))

    def set_user_permission(self, permission: str, user_id: int, enable: bool = True) -> None:
        """Grant or revoke a permission for a user (0: everyone)."""
        self._block(self._start_set_user_permission(permission, user_id, enable))

    def set_session_permission(self, permission: str, session: int, enable: bool = True) -> None:
        """Grant or revoke a permission for a session."""
        self._block(self._start_set_session_permission(permission, session, enable))

    def permissions(self, user_id: Optional[int] = None, *, every: bool = False) -> list[WorldPermission]:
        """This client's permissions, a user's, or (every=True) all of the world: WorldPermission objects."""
        return self._block(self._start_permissions(user_id, every))
