# SPDX-License-Identifier: Apache-2.0
"""Clients: one instance of the library each, blocking (Client) or asyncio (zel.aio)."""
from __future__ import annotations

import ctypes
import inspect
import logging
import math
import os
import time
from dataclasses import dataclass
from typing import Any, Callable, Optional, Sequence, TypeVar, Union

from . import _args as A
from . import _header
from ._header import Callback as CB
from ._header import Event as E
from ._header import FloatAttribute as F
from ._header import IntAttribute as I
from ._header import Result
from ._header import StringAttribute as S
from ._lib import library
from .errors import ClosedError, WouldBlockError, ZelError, describe, error_for
from .events import (ALL_EVENTS, EVENT_OF_CLASS, READERS, RECONNECT_EVENT, Friend, LogLevel, ProxyType,
                     ReconnectStep, TerrainNode, TimeLimit, TrustChain, UserAttributes, WorldListEntry, WorldObject,
                     WorldPermission, read_object, read_reconnect)
from .loop import Loop, _Pump

__all__ = ["Client", "Cell", "JoinResult", "LoginResult", "EnterResult"]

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
# Outcomes that come back in the order asked, without a reference number.
_ORDERED = {CB.CONNECT_UNIVERSE, CB.LOGIN, CB.ENTER}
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
class LoginResult:
    """Who a successful login made this client."""

    user_id: int
    name: str


@dataclass(slots=True)
class EnterResult:
    """Where a successful enter put this client."""

    session: int
    world: str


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


_library_log = logging.getLogger("zel.library")
# Heard only where the application configures logging, as a library's logger should be.
_library_log.addHandler(logging.NullHandler())
logging.addLevelName(5, "TRACE")
# The library's levels as the logging module's.
_LOG_LEVELS = {LogLevel.ERROR: logging.ERROR, LogLevel.WARNING: logging.WARNING, LogLevel.INFO: logging.INFO,
               LogLevel.DEBUG: logging.DEBUG, LogLevel.TRACE: 5}


def _log_line(context: Any, level: int, line: Optional[bytes]) -> None:
    # Called from inside the library: nothing may escape into C.
    try:
        _library_log.log(_LOG_LEVELS.get(level, logging.INFO), "%s", _text_of(line))
    except BaseException:  # noqa: BLE001
        pass


def _text_of(raw: Optional[bytes]) -> str:
    return raw.decode("utf-8", "replace") if raw else ""


_LOG_THUNK = _header.zel_log_handler(_log_line)


def _event_number(kind: Union[type, int]) -> int:
    if isinstance(kind, type):
        if kind not in EVENT_OF_CLASS:
            raise TypeError(f"kind must be an event class of zel.events, not {kind.__name__}")
        return EVENT_OF_CLASS[kind]
    number = A.integer("kind", kind)
    if number not in ALL_EVENTS:
        raise ValueError(f"kind {number} is no event number")
    return number


class _Base:
    """What blocking and asyncio clients share: the instance, handlers,
    the requests in flight and their outcomes."""

    request_timeout: float = 30.0
    """Seconds a request may wait for its outcome before it fails with TIMEOUT."""

    def __init__(self, loop: Optional[Loop] = None, *, application: str = "zel-python",
                 version: str = "1.0", blocking_session: bool = True) -> None:
        app, app_version = A.text("application", application), A.text("version", version)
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
        self._next_seq = 0
        # One thunk per kind of handler, bound to this client: no table of
        # clients is needed to find who an event belongs to.
        self._event_thunk = _header.zel_event_handler(self._on_event)
        self._callback_thunk = _header.zel_callback_handler(self._on_callback)
        self._reconnect_thunk = _header.zel_reconnect_handler(self._on_reconnect)
        lib.zel_string_set(zi, S.APPLICATION_NAME, app)
        lib.zel_string_set(zi, S.APPLICATION_VERSION, app_version)
        # The library's diagnostics go to logging, never to standard output.
        if lib.has("zel_log_set"):
            lib.zel_log_set(zi, _LOG_THUNK, None, LogLevel.WARNING)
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
        """Destroy the instance; allowed inside any handler, the client's own
        included (no handler of it runs afterwards). Requests in flight fail
        with ClosedError; every later call raises ClosedError. Closing twice
        is harmless."""
        zi = self._zi
        if zi is None:
            return
        self._zi = None
        if self._loop is not None:
            self._loop._remove(zi)
        self._lib.zel_destroy(zi)
        pending, self._pending = self._pending, {}
        for p in pending.values():
            self._settle(p, Result.INVALID_INDEX, closed=True)
        self._on_closed()

    def _on_closed(self) -> None:
        pass

    def _may_wait(self, operation: str) -> None:
        """Raise before anything is sent if this request would have to wait where it cannot."""

    def __del__(self) -> None:
        # A forgotten client must not leak its instance; a client on a loop
        # is held by the loop until closed, so never reaches this while open.
        try:
            if self._zi is not None:
                self.close()
        except Exception:
            pass

    def _handle(self, operation: str) -> int:
        if self._zi is None:
            raise ClosedError(operation=operation)
        return self._zi

    def _error(self, rc: int, operation: str, detail: Optional[str] = None) -> ZelError:
        text, lib_detail = describe(self._lib, rc, self._zi)
        return error_for(rc, text, lib_detail if detail is None else detail, operation)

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
        self._may_wait(operation)
        if kind in _ORDERED or kind in (_USER, _CELL):
            # A sequence number of their own keeps overlapping requests of one kind apart.
            self._next_seq += 1
            key = (key, self._next_seq)
        elif key is None:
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
                p.future.set_exception(ClosedError(operation=p.operation))
            elif result:
                text, _ = describe(self._lib, result)
                p.future.set_exception(error_for(result, text, detail, p.operation))
            else:
                p.future.set_result(value)

    def _on_callback(self, zi: int, result: int, reference: int) -> None:
        if self._zi is None:
            return
        try:
            kind = self._lib.zel_int(zi, I.CURRENT_CALLBACK)
            if kind in _ORDERED:
                # The oldest of its kind: the dict keeps the order they were asked in.
                reference = next((k for c, k in self._pending if c == kind), None)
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
        # The server answers a cell's queries one after the other: this end is the oldest's.
        key = next((k for k in self._pending if k[0] == _CELL and k[1][0] == (event.x, event.z)), None)
        p = self._pending.pop(key, None) if key is not None else None
        if p is not None:
            self._settle(p, 0, Cell(event.x, event.z, event.revision, event.status, objects))

    def _finish_user(self, number: int, event: Any) -> None:
        # Every request for this user is answered by the one event.
        for key in [k for k in self._pending if k[0] == _USER and k[1][0] in (event.user_id, event.name)]:
            self._settle(self._pending.pop(key), 0, event)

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
    # Each checks its arguments first: nothing reaches the library, and
    # nothing is sent, unless every argument is of its type and range.
    def _start_connect(self, host: str, port: int) -> _Pending:
        host_b, port = A.text("host", host), A.integer("port", port, 1, 65535)
        return self._request(CB.CONNECT_UNIVERSE, "connect",
                             lambda zi: self._lib.zel_connect_universe(zi, host_b, port), key=0)

    def _login_args(self, user: str, password: str, avatar: Optional[str]) -> tuple[bytes, bytes, bytes]:
        return (A.text("user", user), A.text("password", password),
                A.text("avatar", avatar if avatar is not None else user))

    def _logged_in(self, zi: int) -> LoginResult:
        self.user_id = self._lib.zel_int(zi, I.MY_USER_ID)
        return LoginResult(self.user_id, _text_of(self._lib.zel_string(zi, S.MY_NAME)))

    def _entered_world(self, zi: int, world: str) -> EnterResult:
        self.session = self._lib.zel_int(zi, I.MY_SESSION)
        self.world = self._entered = world
        return EnterResult(self.session, world)

    def _start_login(self, user: str, password: str, avatar: Optional[str]) -> _Pending:
        args = self._login_args(user, password, avatar)
        return self._request(CB.LOGIN, "login", lambda zi: self._lib.zel_login(zi, *args), self._logged_in, key=0)

    def _start_enter(self, world: str) -> _Pending:
        world_b = A.text("world", world)
        return self._request(CB.ENTER, "enter", lambda zi: self._lib.zel_enter(zi, world_b),
                             lambda zi: self._entered_world(zi, world), key=0)

    def _start_world_list(self) -> _Pending:
        return self._request(CB.WORLD_LIST, "world_list", lambda zi: self._lib.zel_world_list(zi, 0))

    def _start_user_attributes(self, user_id: int) -> _Pending:
        user_id = A.integer("user_id", user_id)
        return self._request(_USER, "user_attributes",
                             lambda zi: self._lib.zel_user_attributes_by_id(zi, user_id), key=user_id)

    def _start_user_attributes_by_name(self, name: str) -> _Pending:
        name_b = A.text("name", name)
        return self._request(_USER, "user_attributes_by_name",
                             lambda zi: self._lib.zel_user_attributes_by_name(zi, name_b), key=name)

    def _start_friends(self) -> _Pending:
        return self._request(CB.FRIENDS_GET, "friends", lambda zi: self._lib.zel_friends_get(zi))

    def _start_add_friend(self, name: str) -> _Pending:
        name_b = A.text("name", name)
        return self._request(CB.FRIEND_ADD, "add_friend", lambda zi: self._lib.zel_friend_add_by_name(zi, name_b))

    def _start_delete_friend(self, friend_id: int) -> _Pending:
        friend_id = A.integer("friend_id", friend_id)
        return self._request(CB.FRIEND_DELETE, "delete_friend",
                             lambda zi: self._lib.zel_friend_delete(zi, friend_id))

    def _start_join(self, user_id: int) -> _Pending:
        user_id = A.integer("user_id", user_id)

        def done(zi: int) -> JoinResult:
            gd, gs = self._lib.zel_double, self._lib.zel_string
            return JoinResult(_text_of(gs(zi, S.JOIN_WORLD)), _text_of(gs(zi, S.JOIN_NAME)),
                              gd(zi, F.JOIN_X), gd(zi, F.JOIN_Y), gd(zi, F.JOIN_Z),
                              gd(zi, F.JOIN_YAW), gd(zi, F.JOIN_PITCH))
        return self._request(CB.JOIN, "join", lambda zi: self._lib.zel_join(zi, user_id), done)

    def _start_invite(self, user_id: int, world: str, x: float, y: float, z: float, yaw: float,
                      pitch: float) -> _Pending:
        user_id, world_b = A.integer("user_id", user_id), A.text("world", world)
        place = _place(x, y, z, yaw, pitch)
        return self._request(CB.INVITE, "invite", lambda zi: self._lib.zel_invite(zi, user_id, world_b, *place),
                             lambda zi: _text_of(self._lib.zel_string(zi, S.INVITE_NAME)))

    def _object_fields(self, model: str, x: float, y: float, z: float, rotation: Sequence[float],
                       description: str, action: str, type: int, data: bytes) -> Callable[[int], None]:
        texts = [(S.OBJECT_MODEL, A.text("model", model)), (S.OBJECT_DESCRIPTION, A.text("description", description)),
                 (S.OBJECT_ACTION, A.text("action", action))]
        type = A.integer("type", type)
        floats = list(zip((F.OBJECT_X, F.OBJECT_Y, F.OBJECT_Z, F.OBJECT_ROTATION_X, F.OBJECT_ROTATION_Y,
                           F.OBJECT_ROTATION_Z, F.OBJECT_ROTATION_ANGLE),
                          (A.number("x", x), A.number("y", y), A.number("z", z), *A.numbers("rotation", rotation, 4))))
        data = A.data("data", data)
        if len(data) > 65535:
            raise ValueError(f"data must be at most 65535 bytes, not {len(data)}")

        def store(zi: int) -> None:
            lib = self._lib
            for attribute, value in texts:
                lib.zel_string_set(zi, attribute, value)
            lib.zel_int_set(zi, I.OBJECT_TYPE, type)
            for attribute, number in floats:
                lib.zel_double_set(zi, attribute, number)
            self._check(lib.zel_data_set(zi, _header.DataAttribute.OBJECT_DATA, len(data), data or None),
                        "object data")
        return store

    def _start_add_object(self, model: str, x: float, y: float, z: float, rotation: Sequence[float],
                          description: str, action: str, type: int, data: bytes) -> _Pending:
        store = self._object_fields(model, x, y, z, rotation, description, action, type, data)

        def start(zi: int) -> int:
            store(zi)
            return self._lib.zel_object_add(zi)
        return self._request(CB.OBJECT_ADD, "add_object", start, lambda zi: self._lib.zel_int(zi, I.OBJECT_ID))

    def _start_load_object(self, model: str, x: float, y: float, z: float, rotation: Sequence[float],
                           description: str, action: str, type: int, data: bytes, owner: int,
                           time_: int) -> _Pending:
        store = self._object_fields(model, x, y, z, rotation, description, action, type, data)
        owner, time_ = A.integer("owner", owner), A.integer("time", time_)

        def start(zi: int) -> int:
            store(zi)
            self._lib.zel_int_set(zi, I.OBJECT_OWNER, owner)
            self._lib.zel_int_set(zi, I.OBJECT_TIME, time_)
            return self._lib.zel_object_load(zi)
        return self._request(CB.OBJECT_LOAD, "load_object", start, lambda zi: self._lib.zel_int(zi, I.OBJECT_ID))

    def _start_change_object(self, object_id: int, model: str, x: float, y: float, z: float,
                             rotation: Sequence[float], description: str, action: str, type: int,
                             data: bytes) -> _Pending:
        object_id = A.integer("object_id", object_id)
        store = self._object_fields(model, x, y, z, rotation, description, action, type, data)

        def start(zi: int) -> int:
            store(zi)
            self._lib.zel_int_set(zi, I.OBJECT_ID, object_id)
            return self._lib.zel_object_change(zi)
        return self._request(CB.OBJECT_CHANGE, "change_object", start)

    def _start_delete_object(self, object_id: int) -> _Pending:
        object_id = A.integer("object_id", object_id)
        return self._request(CB.OBJECT_DELETE, "delete_object", lambda zi: self._lib.zel_object_delete(zi, object_id))

    def _start_get_object(self, object_id: int) -> _Pending:
        object_id = A.integer("object_id", object_id)
        return self._request(CB.OBJECT_GET, "get_object", lambda zi: self._lib.zel_object_get(zi, object_id),
                             lambda zi: read_object(zi, self._lib))

    def _start_query_cell(self, x: int, z: int, revision: Optional[int]) -> _Pending:
        x, z = A.integer("x", x), A.integer("z", z)
        if revision is not None:
            revision = A.integer("revision", revision)
        if revision is None:
            return self._request(_CELL, "query_cell", lambda zi: self._lib.zel_query_cell(zi, x, z), key=(x, z))
        return self._request(_CELL, "query_cell",
                             lambda zi: self._lib.zel_query_cell_revision(zi, x, z, revision), key=(x, z))

    def _start_query_terrain(self, tile_x: int, tile_z: int, revisions: Optional[Sequence[Sequence[int]]]) -> _Pending:
        tile_x, tile_z = A.integer("tile_x", tile_x), A.integer("tile_z", tile_z)
        grid = None
        if revisions is not None:
            if isinstance(revisions, (str, bytes)) or not isinstance(revisions, Sequence) or len(revisions) != 4:
                raise TypeError("revisions must be 4 rows of 4 ints")
            rows = []
            for r, row in enumerate(revisions):
                if isinstance(row, (str, bytes)) or not isinstance(row, Sequence) or len(row) != 4:
                    raise TypeError("revisions must be 4 rows of 4 ints")
                rows.append((ctypes.c_int * 4)(*[A.integer(f"revisions[{r}][{c}]", v) for c, v in enumerate(row)]))
            grid = ((ctypes.c_int * 4) * 4)(*rows)
        return self._request(CB.TERRAIN_QUERY, "query_terrain",
                             lambda zi: self._lib.zel_terrain_query(zi, tile_x, tile_z, grid))

    def _start_set_terrain_node(self, tile_x: int, tile_z: int, node_x: int, node_z: int,
                                cells: Sequence[tuple[float, int]]) -> _Pending:
        tile_x, tile_z = A.integer("tile_x", tile_x), A.integer("tile_z", tile_z)
        node_x, node_z = A.integer("node_x", node_x, 0, 3), A.integer("node_z", node_z, 0, 3)
        if isinstance(cells, (str, bytes)) or not isinstance(cells, Sequence) or len(cells) != 64:
            raise ValueError("cells must be 64 (height, texture) pairs")
        block = (_header.zel_terrain_cell_t * 64)(*[
            _header.zel_terrain_cell_t(A.number(f"cells[{i}] height", h), A.integer(f"cells[{i}] texture", t, 0, 65535), 0)
            for i, (h, t) in enumerate(cells)])
        return self._request(CB.TERRAIN_NODE_SET, "set_terrain_node", lambda zi: self._lib.zel_terrain_node_set(
            zi, tile_x, tile_z, node_x, node_z, block))

    def _start_set_world_setting(self, name: str, value: str, session: int) -> _Pending:
        name_b, value_b, session = A.text("name", name), A.text("value", value), A.integer("session", session)
        return self._request(CB.WORLD_SETTING_SET, "set_world_setting",
                             lambda zi: self._lib.zel_world_setting_set(zi, name_b, value_b, session))

    def _start_set_user_permission(self, permission: str, user_id: int, enable: bool) -> _Pending:
        permission_b, user_id = A.text("permission", permission), A.integer("user_id", user_id)
        enable = A.flag("enable", enable)
        return self._request(CB.WORLD_PERMISSION_USER_SET, "set_user_permission",
                             lambda zi: self._lib.zel_world_permission_user_set(zi, permission_b, user_id, int(enable)))

    def _start_set_session_permission(self, permission: str, session: int, enable: bool) -> _Pending:
        permission_b, session = A.text("permission", permission), A.integer("session", session)
        enable = A.flag("enable", enable)
        return self._request(CB.WORLD_PERMISSION_SESSION_SET, "set_session_permission",
                             lambda zi: self._lib.zel_world_permission_session_set(zi, permission_b, session,
                                                                                   int(enable)))

    def _start_permissions(self, user_id: Optional[int], every: bool) -> _Pending:
        if every:
            return self._request(CB.WORLD_PERMISSIONS_GET_ALL, "permissions",
                                 lambda zi: self._lib.zel_world_permissions_get_all(zi))
        if user_id is None:
            return self._request(CB.WORLD_PERMISSIONS_GET_MY, "permissions",
                                 lambda zi: self._lib.zel_world_permissions_get_my(zi))
        user_id = A.integer("user_id", user_id)
        return self._request(CB.WORLD_PERMISSIONS_GET_BY_USER, "permissions",
                             lambda zi: self._lib.zel_world_permissions_get_by_user(zi, user_id))

    # ------------------------------------------------------------ configuration
    def set_proxy(self, type: Union[ProxyType, int], host: str, port: int, user_name: Optional[str] = None,
                  password: Optional[str] = None) -> None:
        """Connect through a SOCKS proxy from the next connect on (the
        universe and every world). The proxy resolves the server's name; TLS
        still runs with the server itself. user_name and password (SOCKS5;
        SOCKS4a sends the name only) are handed to the library and not kept
        here. A refused proxy fails the connect with ConnectionError and a
        detail naming the proxy and its answer."""
        zi = self._handle("set_proxy")
        kind = A.integer("type", type)
        if kind not in ProxyType._value2member_map_:
            raise ValueError(f"type must be a zel.ProxyType, not {type}")
        host_b, port = A.text("host", host), A.integer("port", port, 1, 65535)
        user_b, password_b = A.text("user_name", user_name, True), A.text("password", password, True)
        lib = self._lib
        # Credentials first: they are the one part the library may refuse (over 255 bytes).
        self._check(lib.zel_proxy_credentials_set(zi, user_b, password_b), "set_proxy")
        lib.zel_string_set(zi, S.PROXY_HOST, host_b)
        self._check(lib.zel_int_set(zi, I.PROXY_PORT, port), "set_proxy")
        self._check(lib.zel_int_set(zi, I.PROXY_TYPE, kind), "set_proxy")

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
        on(zel.Reconnect)). Numbers the library refuses raise InvalidArgumentError."""
        zi = self._handle("set_reconnect")
        args = (A.integer("first_delay_ms", first_delay_ms), A.integer("longest_delay_ms", longest_delay_ms),
                A.integer("attempts", attempts))
        self._check(self._lib.zel_reconnect_set(zi, *args, self._reconnect_thunk), "set_reconnect")

    def reconnect_off(self) -> None:
        """Stop reconnecting (an attempt under way ends without a report)."""
        self._check(self._lib.zel_reconnect_off(self._handle("reconnect_off")), "reconnect_off")

    def set_trust(self, chain: Union[TrustChain, int], pem: Optional[str]) -> None:
        """Trust the certificate authorities in pem (PEM text) instead of the
        built-in bundle for universe or world servers, from the next TLS
        handshake on; None restores the built-in bundle. Text that does not
        parse raises ConnectionError (TLS_ERROR) and changes nothing."""
        zi = self._handle("set_trust")
        chain = A.integer("chain", chain)
        if chain not in TrustChain._value2member_map_:
            raise ValueError(f"chain must be a zel.TrustChain, not {chain}")
        self._check(self._lib.zel_trust_set(zi, chain, A.text("pem", pem, True)), "set_trust")

    def set_time_limit(self, which: Union[TimeLimit, int], seconds: float) -> None:
        """How long the library gives a connect, login or enter (TimeLimit)
        before it fails with TimeoutError: 0.001 to 86,400 seconds, rounded
        up to whole seconds. Other requests wait request_timeout."""
        zi = self._handle("set_time_limit")
        which = A.integer("which", which)
        if which not in TimeLimit._value2member_map_:
            raise ValueError(f"which must be a zel.TimeLimit, not {which}")
        milliseconds = math.ceil(A.seconds("seconds", seconds, 0.001, 86400.0) * 1000)
        self._check(self._lib.zel_timeout_set(zi, which, milliseconds), "set_time_limit")

    def set_resolver(self, servers: Optional[str]) -> None:
        """Look names up at these DNS servers ("host:port", several
        separated by commas; "[addr]:port" for IPv6) instead of the
        system's; None or "" returns to the system's. Names resolve inside
        the loop without blocking it; clients that share a loop's epoll
        table share its servers. ZelError (FAILED) while a name is being
        looked up or when the list does not parse."""
        zi = self._handle("set_resolver")
        self._check(self._lib.zel_resolver_set(zi, A.text("servers", servers, True)), "set_resolver")

    def set_log_level(self, level: Union[LogLevel, int]) -> None:
        """Send the library's diagnostics up to this level to the logger
        "zel.library" (WARNING by default; TRACE, logged at level 5, shows
        every message in and out with secrets masked)."""
        zi = self._handle("set_log_level")
        level = A.integer("level", level)
        if level not in LogLevel._value2member_map_:
            raise ValueError(f"level must be a zel.LogLevel, not {level}")
        self._check(self._lib.zel_log_set(zi, _LOG_THUNK, None, level), "set_log_level")

    def record(self, path: Optional[Union[str, "os.PathLike[str]"]]) -> None:
        """Record this bot's session to a new file at path, one JSON line per
        message in and out, passwords and session keys masked (the format is
        in docs/recording.md); None ends the recording, writing out what it
        holds. The file must not exist (nor be a symlink) and is made for its
        owner alone (mode 0600); ZelError FAILED otherwise."""
        zi = self._handle("record")
        raw = None if path is None else os.fsencode(path)
        self._check(self._lib.zel_record(zi, raw), "record")

    # ------------------------------------------------------------ immediate requests
    def leave(self) -> None:
        """Close the world connection (ConnectionError NOT_IN_WORLD when there is none)."""
        self._check(self._lib.zel_leave(self._handle("leave")), "leave")
        self.world = self._entered = None
        self._lost(True, 0)

    def disconnect_universe(self) -> None:
        """Give the universe connection back and stay in the world (halves the descriptors)."""
        self._check(self._lib.zel_disconnect_universe(self._handle("disconnect_universe")), "disconnect_universe")
        self._lost(False, 0)

    def say(self, message: str) -> None:
        """Say a chat line (at most 255 bytes of UTF-8)."""
        zi = self._handle("say")
        self._check(self._lib.zel_say(zi, A.text("message", message)), "say")

    def move(self, x: float, y: float, z: float, yaw: float = 0.0, pitch: float = 0.0,
             type: Optional[int] = None) -> None:
        """Send this client's position, angles and (optionally) avatar type."""
        zi = self._handle("move")
        values = _place(x, y, z, yaw, pitch)
        if type is not None:
            type = A.integer("type", type)
        lib = self._lib
        for attribute, value in zip((F.MY_X, F.MY_Y, F.MY_Z, F.MY_YAW, F.MY_PITCH), values):
            lib.zel_double_set(zi, attribute, value)
        if type is not None:
            lib.zel_int_set(zi, I.MY_TYPE, type)
        self._check(lib.zel_state_change(zi), "move")

    def console_message(self, session: int, message: str, name: str = "", effects: int = 0,
                        color: tuple[int, int, int] = (0, 0, 0)) -> None:
        """Send a console message to a session (0: the whole world); needs the console permission."""
        zi = self._handle("console_message")
        session, name_b, message_b = A.integer("session", session), A.text("name", name), A.text("message", message)
        effects = A.integer("effects", effects, 0, 255)
        if isinstance(color, (str, bytes)) or not isinstance(color, Sequence) or len(color) != 3:
            raise TypeError("color must be (red, green, blue)")
        rgb = [A.integer(f"color[{i}]", c, 0, 255) for i, c in enumerate(color)]
        self._check(self._lib.zel_console_message(zi, session, name_b, message_b, effects, *rgb), "console_message")

    def send_url(self, session: int, url: str, target: int = 0) -> None:
        """Send a URL to a session (0: everyone else)."""
        zi = self._handle("send_url")
        args = (A.integer("session", session), A.text("url", url), A.integer("target", target, 0, 255))
        self._check(self._lib.zel_url_send(zi, *args), "send_url")

    def click_object(self, object_id: int, session: int = 0, hit: Sequence[float] = (0, 0, 0)) -> None:
        """Report a click on an object."""
        zi = self._handle("click_object")
        args = (A.integer("object_id", object_id), A.integer("session", session), *A.numbers("hit", hit, 3))
        self._check(self._lib.zel_object_click(zi, *args), "click_object")

    def click_avatar(self, session: int, hit: Sequence[float] = (0, 0, 0)) -> None:
        """Report a click on the avatar of a session, at a point (heard as AvatarClicked)."""
        zi = self._handle("click_avatar")
        session, point = A.integer("session", session), A.numbers("hit", hit, 3)
        for attribute, value in zip((F.CLICK_HIT_X, F.CLICK_HIT_Y, F.CLICK_HIT_Z), point):
            self._lib.zel_double_set(zi, attribute, value)
        self._check(self._lib.zel_avatar_click(zi, session), "click_avatar")

    def teleport(self, session: int, world: str, x: float, y: float, z: float, yaw: float = 0.0,
                 pitch: float = 0.0) -> None:
        """Teleport the avatar of a session (heard there as Teleported); needs the right to."""
        zi = self._handle("teleport")
        args = (A.integer("session", session), A.text("world", world), *_place(x, y, z, yaw, pitch))
        self._check(self._lib.zel_teleport_avatar(zi, *args), "teleport")

    def bump_begin(self, object_id: int, session: int = 0) -> None:
        """Report that an avatar started touching an object (heard as ObjectBumpBegan)."""
        zi = self._handle("bump_begin")
        args = (A.integer("object_id", object_id), A.integer("session", session))
        self._check(self._lib.zel_object_bump_begin(zi, *args), "bump_begin")

    def bump_end(self, object_id: int, session: int = 0) -> None:
        """Report that an avatar stopped touching an object (heard as ObjectBumpEnded)."""
        zi = self._handle("bump_end")
        args = (A.integer("object_id", object_id), A.integer("session", session))
        self._check(self._lib.zel_object_bump_end(zi, *args), "bump_end")

    def accept_join(self, join_id: int, world: str, x: float, y: float, z: float, yaw: float = 0.0,
                    pitch: float = 0.0) -> None:
        """Let the asker of a JoinRequest join, at this world and position."""
        zi = self._handle("accept_join")
        args = (A.integer("join_id", join_id), A.text("world", world), *_place(x, y, z, yaw, pitch))
        self._check(self._lib.zel_join_accept(zi, *args), "accept_join")

    def decline_join(self, join_id: int) -> None:
        """Decline a JoinRequest."""
        zi = self._handle("decline_join")
        self._check(self._lib.zel_join_decline(zi, A.integer("join_id", join_id)), "decline_join")

    def accept_invite(self, invite_id: int) -> None:
        """Accept an Invitation."""
        zi = self._handle("accept_invite")
        self._check(self._lib.zel_invite_accept(zi, A.integer("invite_id", invite_id)), "accept_invite")

    def decline_invite(self, invite_id: int) -> None:
        """Decline an Invitation."""
        zi = self._handle("decline_invite")
        self._check(self._lib.zel_invite_decline(zi, A.integer("invite_id", invite_id)), "decline_invite")


def _place(x: float, y: float, z: float, yaw: float, pitch: float) -> tuple[float, ...]:
    return (A.number("x", x), A.number("y", y), A.number("z", z), A.number("yaw", yaw), A.number("pitch", pitch))


_ZERO_ROTATION = (0.0, 0.0, 0.0, 0.0)


class _Waiting(_Base):
    """The requests of a client whose calls wait for their outcome (Client,
    zel.green.GreenClient); _complete(p) is how each waits."""

    def _complete(self, p: _Pending, timeout: Optional[float] = None) -> Any:
        raise NotImplementedError

    def world_list(self) -> list[WorldListEntry]:
        """The world list: WorldListEntry objects."""
        return self._complete(self._start_world_list())

    def user_attributes(self, user_id: int) -> UserAttributes:
        """A user's attributes (UserAttributes; an unknown id has an empty name)."""
        return self._complete(self._start_user_attributes(user_id))

    def user_attributes_by_name(self, name: str) -> UserAttributes:
        """A user's attributes by user name (the library does not serve this
        yet: UnsupportedError)."""
        return self._complete(self._start_user_attributes_by_name(name))

    def friends(self) -> list[Friend]:
        """The friends list: Friend objects."""
        return self._complete(self._start_friends())

    def add_friend(self, name: str) -> None:
        """Add a friend by user name."""
        self._complete(self._start_add_friend(name))

    def delete_friend(self, friend_id: int) -> None:
        """Delete a friend (Friend.friend_id)."""
        self._complete(self._start_delete_friend(friend_id))

    def join(self, user_id: int) -> JoinResult:
        """Ask a user to let this client join them; returns where to go."""
        return self._complete(self._start_join(user_id))

    def invite(self, user_id: int, world: str, x: float, y: float, z: float, yaw: float = 0.0,
               pitch: float = 0.0) -> str:
        """Invite a user to a world and position; returns the user's name once accepted."""
        return self._complete(self._start_invite(user_id, world, x, y, z, yaw, pitch))

    def add_object(self, model: str, x: float, y: float, z: float, *,
                   rotation: Sequence[float] = _ZERO_ROTATION, description: str = "", action: str = "",
                   type: int = 0, data: bytes = b"") -> int:
        """Build an object; returns its id."""
        return self._complete(self._start_add_object(model, x, y, z, rotation, description, action, type, data))

    def load_object(self, model: str, x: float, y: float, z: float, *, owner: int, time: int = 0,
                    rotation: Sequence[float] = _ZERO_ROTATION, description: str = "", action: str = "",
                    type: int = 0, data: bytes = b"") -> int:
        """Load an object with a given owner and time (0: now); returns its id."""
        return self._complete(self._start_load_object(model, x, y, z, rotation, description, action, type, data,
                                                      owner, time))

    def change_object(self, object_id: int, model: str, x: float, y: float, z: float, *,
                      rotation: Sequence[float] = _ZERO_ROTATION, description: str = "", action: str = "",
                      type: int = 0, data: bytes = b"") -> None:
        """Replace an object's fields."""
        self._complete(self._start_change_object(object_id, model, x, y, z, rotation, description, action, type,
                                                 data))

    def delete_object(self, object_id: int) -> None:
        """Delete an object."""
        self._complete(self._start_delete_object(object_id))

    def get_object(self, object_id: int) -> WorldObject:
        """Fetch one object."""
        return self._complete(self._start_get_object(object_id))

    def query_cell(self, x: int, z: int, revision: Optional[int] = None) -> Cell:
        """Every object of a cell (none, status 1, if its revision is still `revision`)."""
        return self._complete(self._start_query_cell(x, z, revision))

    def query_terrain(self, tile_x: int, tile_z: int,
                      revisions: Optional[Sequence[Sequence[int]]] = None) -> list[TerrainNode]:
        """The terrain nodes of a tile newer than revisions[node_z][node_x] (default: all set)."""
        return self._complete(self._start_query_terrain(tile_x, tile_z, revisions))

    def set_terrain_node(self, tile_x: int, tile_z: int, node_x: int, node_z: int,
                         cells: Sequence[tuple[float, int]]) -> None:
        """Set a terrain node's 64 cells, each (height, texture)."""
        self._complete(self._start_set_terrain_node(tile_x, tile_z, node_x, node_z, cells))

    def set_world_setting(self, name: str, value: str, session: int = 0) -> None:
        """Change a world setting (needs the settings permission)."""
        self._complete(self._start_set_world_setting(name, value, session))

    def set_user_permission(self, permission: str, user_id: int, enable: bool = True) -> None:
        """Grant or revoke a permission for a user (0: everyone)."""
        self._complete(self._start_set_user_permission(permission, user_id, enable))

    def set_session_permission(self, permission: str, session: int, enable: bool = True) -> None:
        """Grant or revoke a permission for a session."""
        self._complete(self._start_set_session_permission(permission, session, enable))

    def permissions(self, user_id: Optional[int] = None, *, every: bool = False) -> list[WorldPermission]:
        """This client's permissions, a user's, or (every=True) all of the world: WorldPermission objects."""
        return self._complete(self._start_permissions(user_id, every))


class Client(_Waiting):
    """A bot whose calls block until their outcome, delivering events meanwhile.

        with zel.Client() as bot:
            bot.connect("localhost", 6670)
            bot.login("alice", "alice-pw")
            bot.enter("Harbour")

            @bot.on(zel.Chat)
            def heard(event: zel.Chat) -> None:
                print(event.name, event.message)

            bot.run(60)

    Every failure raises a ZelError of its kind; after close() (or leaving
    the with block) every call raises ClosedError. With loop=a shared
    zel.Loop, the client's blocking calls also serve the other clients of
    that loop.

    A handler runs inside the library's wait, where nothing can wait: a call
    that waits for an outcome (connect, login, enter, add_object, wait, ...)
    raises WouldBlockError there before anything is sent. Hand it to
    later() instead, which runs it as soon as the handler has returned.
    """

    def __init__(self, loop: Optional[Loop] = None, *, application: str = "zel-python",
                 version: str = "1.0") -> None:
        super().__init__(loop, application=application, version=version, blocking_session=True)

    def __enter__(self) -> "Client":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def _may_wait(self, operation: str) -> None:
        if self._pump.pumping:
            raise WouldBlockError(
                Result.RECURSIVE_WAIT, "cannot wait inside an event handler",
                f"nothing was sent; call it through bot.later(...), which runs it right after the handler "
                f"returns, or use zel.aio.AsyncClient", operation)

    def later(self, fn: Callable[..., Any], *args: Any, **kwargs: Any) -> None:
        """Call fn(*args, **kwargs) as soon as the handler that calls this
        has returned, still inside the same wait, where calls that wait for
        their outcome work:

            @bot.on(zel.Chat)
            def build(chat: zel.Chat) -> None:
                if chat.message == "!build":
                    bot.later(bot.add_object, "sign.rwx", 0, 0, 0)

        What fn raises is raised from that wait, like a handler's exception.
        Called outside a handler, fn runs at the end of the next wait."""
        if not callable(fn):
            raise TypeError(f"fn must be callable, not {type(fn).__name__}")
        self._handle("later")
        self._pump._later.append(lambda: fn(*args, **kwargs))

    def wait(self, timeout: float = 0.0) -> None:
        """Deliver events for up to timeout seconds (0: only what is due now)."""
        zi = self._handle("wait")
        self._may_wait("wait")
        rc = self._pump._run(zi, int(A.seconds("timeout", timeout) * 1000))
        if rc and self._zi is not None:  # else a handler closed this client: nothing failed
            raise self._error(rc, "wait")

    def run(self, seconds: Optional[float] = None) -> None:
        """Deliver events until seconds have passed (None: until closed)."""
        end = None if seconds is None else time.monotonic() + A.seconds("seconds", seconds, 0, math.inf)
        while self._zi is not None:
            left = 0.2 if end is None else min(0.2, end - time.monotonic())
            if left <= 0:
                return
            self.wait(left)

    def wait_for(self, kind: Union[type, int], predicate: Optional[Callable[[Any], bool]] = None,
                 timeout: Optional[float] = None) -> Any:
        """Deliver events until one of this kind for which predicate (if
        given) is true arrives, and return it; TimeoutError after timeout
        seconds (default request_timeout). Events delivered before the call
        are not looked at, and one wait may deliver several: to catch two
        events that may come together, register a handler for the first
        (on()) before waiting for the second.

            chat = bot.wait_for(zel.Chat, lambda c: c.message == "!go", timeout=60)
        """
        self._handle("wait_for")
        self._may_wait("wait_for")
        number = _event_number(kind)
        limit = self.request_timeout if timeout is None else A.seconds("timeout", timeout)
        if predicate is not None and not callable(predicate):
            raise TypeError(f"predicate must be callable, not {type(predicate).__name__}")
        found: list = []

        def catch(event: Any) -> None:
            if not found and (predicate is None or predicate(event)):
                found.append(event)

        self.add_handler(number, catch)
        deadline = time.monotonic() + limit
        try:
            while not found:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise self._error(Result.TIMEOUT, "wait_for", f"no {_kind_name(kind)} within {limit:g} s")
                self.wait(min(left, 1.0))
        finally:
            if self._zi is not None:
                self.remove_handler(number, catch)
        return found[0]

    def _complete(self, p: _Pending, timeout: Optional[float] = None) -> Any:
        deadline = time.monotonic() + (self.request_timeout if timeout is None else timeout)
        try:
            while not p.done:
                zi = self._handle(p.operation)
                left = deadline - time.monotonic()
                if left <= 0:
                    raise self._error(Result.TIMEOUT, p.operation, "no answer in time")
                rc = self._pump._run(zi, min(1000, int(left * 1000) + 1))
                if rc and self._zi is not None:  # a closed client's request fails below
                    raise self._error(rc, p.operation)
        finally:
            if not p.done:
                self._pending.pop((p.kind, p.key), None)
        if p.result:
            if self._zi is None:
                raise ClosedError(operation=p.operation)
            raise self._error(p.result, p.operation, p.detail)
        return p.value

    # The three session calls block inside the library (their callbacks are unset).
    def connect(self, host: str = "localhost", port: int = 6670) -> None:
        """Connect to a universe server and start TLS (at most 15 s, see set_time_limit)."""
        zi = self._handle("connect")
        host_b, port = A.text("host", host), A.integer("port", port, 1, 65535)
        self._may_wait("connect")
        self._check(self._lib.zel_connect_universe(zi, host_b, port), "connect")

    def login(self, user: str, password: str, avatar: Optional[str] = None) -> LoginResult:
        """Log in (avatar name defaults to the user name); returns the user id and name."""
        zi = self._handle("login")
        args = self._login_args(user, password, avatar)
        self._may_wait("login")
        self._check(self._lib.zel_login(zi, *args), "login")
        return self._logged_in(zi)

    def enter(self, world: str) -> EnterResult:
        """Enter a world; returns this client's session there."""
        zi = self._handle("enter")
        world_b = A.text("world", world)
        self._may_wait("enter")
        self._check(self._lib.zel_enter(zi, world_b), "enter")
        return self._entered_world(zi, world)


def _kind_name(kind: Union[type, int]) -> str:
    return kind.__name__ if isinstance(kind, type) else f"event {int(kind)}"
