# SPDX-License-Identifier: Apache-2.0
"""Events as small typed objects.

The library hands an event over as a number, with its values in attributes
that the next message overwrites (and some texts are cleared as soon as the
handler returns). Each class here copies what its event carries while the
event lasts, so an event object may be kept, queued or awaited freely.
"""
from __future__ import annotations

from dataclasses import dataclass
from enum import IntEnum
from typing import Callable, Optional, Union

from ._header import RAW
from ._header import DataAttribute as D
from ._header import Event as E
from ._header import FloatAttribute as F
from ._header import IntAttribute as I
from ._header import Result
from ._header import StringAttribute as S


def _text(raw: Optional[bytes]) -> str:
    # The network decides these bytes: never let bad UTF-8 raise here.
    return raw.decode("utf-8", "replace") if raw else ""


@dataclass(slots=True)
class WorldObject:
    """An object of a world as the server sent it."""

    id: int
    owner: int
    time: int
    type: int
    x: float
    y: float
    z: float
    rotation: tuple[float, float, float, float]
    """Rotation axis (x, y, z) and angle."""
    model: str
    description: str
    action: str
    data: bytes


@dataclass(slots=True)
class Chat:
    """A chat line, or a console message (type 1, which alone has a colour and effects), heard in the world."""

    session: int
    name: str
    message: str
    type: int
    red: int
    green: int
    blue: int
    effects: int


@dataclass(slots=True)
class AvatarAdded:
    """An avatar appeared (also every avatar present when entering)."""

    session: int
    name: str
    x: float
    y: float
    z: float
    yaw: float
    pitch: float
    type: int
    user_id: int
    application: str
    application_version: str


@dataclass(slots=True)
class AvatarChanged:
    """An avatar moved or changed."""

    session: int
    name: str
    x: float
    y: float
    z: float
    yaw: float
    pitch: float
    type: int


@dataclass(slots=True)
class AvatarDeleted:
    """An avatar left."""

    session: int
    name: str


@dataclass(slots=True)
class ObjectAdded:
    """An object arrived: built by someone (session != 0) or sent for a queried cell (session 0)."""

    session: int
    object: WorldObject


@dataclass(slots=True)
class ObjectChanged:
    """An object changed."""

    session: int
    object: WorldObject


@dataclass(slots=True)
class ObjectDeleted:
    """An object was deleted."""

    session: int
    id: int


@dataclass(slots=True)
class ObjectClicked:
    """An avatar clicked an object."""

    session: int
    name: str
    id: int
    hit: tuple[float, float, float]


@dataclass(slots=True)
class ObjectBumpBegan:
    """An avatar started touching an object."""

    session: int
    id: int


@dataclass(slots=True)
class ObjectBumpEnded:
    """An avatar stopped touching an object."""

    session: int
    id: int


@dataclass(slots=True)
class WorldListEntry:
    """One entry of the world list."""

    name: str
    state: int
    users: int


@dataclass(slots=True)
class WorldSetting:
    """One world setting (on entering, and whenever one changes)."""

    name: str
    value: str


@dataclass(slots=True)
class WorldSettingsChanged:
    """A set of world settings is complete."""


@dataclass(slots=True)
class Friend:
    """One entry of the friends list (delete_friend takes its friend_id)."""

    friend_id: int
    user_id: int
    name: str
    online: bool


@dataclass(slots=True)
class WorldDisconnected:
    """The world connection was lost; reason is -1, 9, 16 or the back end's value."""

    reason: int


@dataclass(slots=True)
class UniverseDisconnected:
    """The universe connection was lost; reason as for WorldDisconnected."""

    reason: int


@dataclass(slots=True)
class UserAttributes:
    """A user's attributes: an unknown id comes back with an empty name."""

    user_id: int
    online: int
    created: int
    flags: int
    name: str
    world: str


@dataclass(slots=True)
class CellEnd:
    """All objects of a queried cell were sent (status 1: unchanged since the given revision)."""

    x: int
    z: int
    revision: int
    status: int


@dataclass(slots=True)
class TerrainNode:
    """One terrain node of a query: 64 cells of (float height, u16 texture, u16 reserved)."""

    tile_x: int
    tile_z: int
    node_x: int
    node_z: int
    revision: int
    cells: bytes


@dataclass(slots=True)
class TerrainNodeChanged:
    """A terrain node changed; query its tile to read it."""

    tile_x: int
    tile_z: int
    node_x: int
    node_z: int


@dataclass(slots=True)
class AvatarClicked:
    """An avatar (session) clicked another (clicked_session)."""

    session: int
    clicked_session: int
    hit: tuple[float, float, float]


@dataclass(slots=True)
class Teleported:
    """This client is teleported."""

    session: int
    world: str
    x: float
    y: float
    z: float
    yaw: float
    pitch: float


@dataclass(slots=True)
class Url:
    """A URL was sent to this client."""

    session: int
    url: str
    target: int


@dataclass(slots=True)
class JoinRequest:
    """Another user asks to join this client: answer with accept_join or decline_join."""

    join_id: int
    user_id: int
    name: str


@dataclass(slots=True)
class Invitation:
    """Another user invites this client: answer with accept_invite or decline_invite."""

    invite_id: int
    user_id: int
    world: str
    name: str
    x: float
    y: float
    z: float
    yaw: float
    pitch: float


@dataclass(slots=True)
class WorldPermission:
    """One entry of a world-permission list."""

    id: int
    name: str


class ProxyType(IntEnum):
    """The kinds of proxy a client can connect through (set_proxy)."""

    SOCKS4A = RAW["ZEL_PROXY_SOCKS4A"]
    SOCKS5 = RAW["ZEL_PROXY_SOCKS5"]


class TrustChain(IntEnum):
    """Which connections a trust bundle is for (set_trust)."""

    UNIVERSE = RAW["ZEL_TRUST_UNIVERSE"]
    WORLD = RAW["ZEL_TRUST_WORLD"]


class TimeLimit(IntEnum):
    """The library's time limits of a session's steps (set_time_limit)."""

    CONNECT = RAW["ZEL_TIMEOUT_CONNECT"]
    LOGIN = RAW["ZEL_TIMEOUT_LOGIN"]
    ENTER = RAW["ZEL_TIMEOUT_ENTER"]


class LogLevel(IntEnum):
    """How much the library tells the "zel.library" logger (set_log_level)."""

    ERROR = RAW["ZEL_LOG_ERROR"]
    WARNING = RAW["ZEL_LOG_WARNING"]
    INFO = RAW["ZEL_LOG_INFO"]
    DEBUG = RAW["ZEL_LOG_DEBUG"]
    TRACE = RAW["ZEL_LOG_TRACE"]
    """Every message in and out, passwords and session keys masked."""


# The header groups both sets of reconnection constants in one section, and
# their values overlap: as one enum the connections would be aliases.
class ReconnectStep(IntEnum):
    """What the reconnection policy did (Reconnect.what)."""

    WAITING = RAW["ZEL_RECONNECT_WAITING"]
    """A connection was lost or an attempt failed; the next attempt follows after delay_ms."""
    RESTORED = RAW["ZEL_RECONNECT_RESTORED"]
    """Everything lost is back: logged in, in the world, position sent."""
    GAVE_UP = RAW["ZEL_RECONNECT_GAVE_UP"]
    """No attempt follows: the attempts ran out, or the login was refused for good."""


class Connection(IntEnum):
    """Which connection a Reconnect report is about."""

    UNIVERSE = RAW["ZEL_RECONNECT_UNIVERSE"]
    WORLD = RAW["ZEL_RECONNECT_WORLD"]


@dataclass(slots=True)
class Reconnect:
    """A report of the reconnection policy (set_reconnect): WAITING before
    each attempt, then RESTORED or GAVE_UP."""

    what: ReconnectStep
    connection: Connection
    attempt: int
    """WAITING: the number of the coming attempt (1 after a loss); else those made."""
    delay_ms: int
    """WAITING: milliseconds until that attempt (whole seconds); else 0."""
    cause: Union[Result, int]
    """The failure's result code (CONNECTION_ERROR a loss, INVALID_LOGIN a refused password, ...); 0 for RESTORED."""
    detail: str
    """The failure in words; empty for RESTORED."""


RECONNECT_EVENT = -1
"""The number standing for Reconnect among the library's event numbers (it is not one of them)."""


def _enum(kind: type, value: int):
    # A newer library may report a value this package does not know yet.
    return kind(value) if value in kind._value2member_map_ else value


def read_reconnect(report) -> Reconnect:
    """A Reconnect copied from the library's report (valid only during its handler)."""
    return Reconnect(_enum(ReconnectStep, report.what), _enum(Connection, report.connection), report.attempt,
                     report.delay_ms, _enum(Result, report.cause), _text(report.detail))


AnyEvent = Union[
    Chat, AvatarAdded, AvatarChanged, AvatarDeleted, ObjectAdded, ObjectChanged, ObjectDeleted,
    ObjectClicked, ObjectBumpBegan, ObjectBumpEnded, WorldListEntry, WorldSetting,
    WorldSettingsChanged, Friend, WorldDisconnected, UniverseDisconnected, UserAttributes,
    CellEnd, TerrainNode, TerrainNodeChanged, AvatarClicked, Teleported, Url, JoinRequest,
    Invitation, WorldPermission, Reconnect,
]

# Readers take (instance, library) and build the event from the attributes.
Reader = Callable[[int, object], AnyEvent]


def _object(zi: int, lib) -> WorldObject:
    gi, gd, gs = lib.zel_int, lib.zel_double, lib.zel_string
    return WorldObject(
        gi(zi, I.OBJECT_ID), gi(zi, I.OBJECT_OWNER), gi(zi, I.OBJECT_TIME), gi(zi, I.OBJECT_TYPE),
        gd(zi, F.OBJECT_X), gd(zi, F.OBJECT_Y), gd(zi, F.OBJECT_Z),
        (gd(zi, F.OBJECT_ROTATION_X), gd(zi, F.OBJECT_ROTATION_Y), gd(zi, F.OBJECT_ROTATION_Z),
         gd(zi, F.OBJECT_ROTATION_ANGLE)),
        _text(gs(zi, S.OBJECT_MODEL)), _text(gs(zi, S.OBJECT_DESCRIPTION)),
        _text(gs(zi, S.OBJECT_ACTION)), lib.data(zi, D.OBJECT_DATA))


def read_object(zi: int, lib) -> WorldObject:
    """The object in the attributes now (after an object event or an object get)."""
    return _object(zi, lib)


def _avatar_changed(zi, lib, _i=int(I.AVATAR_SESSION), _n=int(S.AVATAR_NAME), _x=int(F.AVATAR_X),
                    _y=int(F.AVATAR_Y), _z=int(F.AVATAR_Z), _yaw=int(F.AVATAR_YAW),
                    _p=int(F.AVATAR_PITCH), _t=int(I.AVATAR_TYPE)):
    # The hot path of a crowded world: one call per field, constants bound as defaults.
    gi, gd, gs = lib.zel_int, lib.zel_double, lib.zel_string
    name = gs(zi, _n)
    return AvatarChanged(gi(zi, _i), name.decode("utf-8", "replace") if name else "",
                         gd(zi, _x), gd(zi, _y), gd(zi, _z), gd(zi, _yaw), gd(zi, _p), gi(zi, _t))


def _hit(zi, lib):
    gd = lib.zel_double
    return (gd(zi, F.CLICK_HIT_X), gd(zi, F.CLICK_HIT_Y), gd(zi, F.CLICK_HIT_Z))


READERS: dict[int, Reader] = {
    E.CHAT: lambda zi, lib: Chat(lib.zel_int(zi, I.AVATAR_SESSION), _text(lib.zel_string(zi, S.AVATAR_NAME)),
                                 _text(lib.zel_string(zi, S.CHAT_MESSAGE)), lib.zel_int(zi, I.CHAT_TYPE),
                                 lib.zel_int(zi, I.CHAT_COLOR_RED), lib.zel_int(zi, I.CHAT_COLOR_GREEN),
                                 lib.zel_int(zi, I.CHAT_COLOR_BLUE), lib.zel_int(zi, I.CHAT_EFFECTS)),
    E.AVATAR_ADD: lambda zi, lib: AvatarAdded(
        lib.zel_int(zi, I.AVATAR_SESSION), _text(lib.zel_string(zi, S.AVATAR_NAME)),
        lib.zel_double(zi, F.AVATAR_X), lib.zel_double(zi, F.AVATAR_Y), lib.zel_double(zi, F.AVATAR_Z),
        lib.zel_double(zi, F.AVATAR_YAW), lib.zel_double(zi, F.AVATAR_PITCH),
        lib.zel_int(zi, I.AVATAR_TYPE), lib.zel_int(zi, I.USER_ID),
        _text(lib.zel_string(zi, S.AVATAR_APPLICATION_NAME)),
        _text(lib.zel_string(zi, S.AVATAR_APPLICATION_VERSION))),
    E.AVATAR_CHANGE: _avatar_changed,
    E.AVATAR_DELETE: lambda zi, lib: AvatarDeleted(lib.zel_int(zi, I.AVATAR_SESSION),
                                                   _text(lib.zel_string(zi, S.AVATAR_NAME))),
    E.OBJECT: lambda zi, lib: ObjectAdded(lib.zel_int(zi, I.AVATAR_SESSION), _object(zi, lib)),
    E.OBJECT_CHANGE: lambda zi, lib: ObjectChanged(lib.zel_int(zi, I.AVATAR_SESSION), _object(zi, lib)),
    E.OBJECT_DELETE: lambda zi, lib: ObjectDeleted(lib.zel_int(zi, I.AVATAR_SESSION),
                                                   lib.zel_int(zi, I.OBJECT_ID)),
    E.OBJECT_CLICK: lambda zi, lib: ObjectClicked(lib.zel_int(zi, I.AVATAR_SESSION),
                                                  _text(lib.zel_string(zi, S.AVATAR_NAME)),
                                                  lib.zel_int(zi, I.OBJECT_ID), _hit(zi, lib)),
    E.WORLD_LIST: lambda zi, lib: WorldListEntry(_text(lib.zel_string(zi, S.WORLD_NAME)),
                                                 lib.zel_int(zi, I.WORLD_STATE), lib.zel_int(zi, I.WORLD_USERS)),
    E.WORLD_SETTING: lambda zi, lib: WorldSetting(_text(lib.zel_string(zi, S.WORLD_SETTING_KEY)),
                                                  _text(lib.zel_string(zi, S.WORLD_SETTING_VALUE))),
    E.WORLD_SETTINGS_CHANGED: lambda zi, lib: WorldSettingsChanged(),
    E.FRIEND: lambda zi, lib: Friend(lib.zel_int(zi, I.FRIEND_ID), lib.zel_int(zi, I.FRIEND_USER_ID),
                                     _text(lib.zel_string(zi, S.FRIEND_NAME)),
                                     bool(lib.zel_int(zi, I.FRIEND_ONLINE))),
    E.WORLD_DISCONNECT: lambda zi, lib: WorldDisconnected(lib.zel_int(zi, I.DISCONNECT_ERROR_CODE)),
    E.UNIVERSE_DISCONNECT: lambda zi, lib: UniverseDisconnected(lib.zel_int(zi, I.DISCONNECT_ERROR_CODE)),
    E.USER_ATTRIBUTES: lambda zi, lib: UserAttributes(
        lib.zel_int(zi, I.USER_ID), lib.zel_int(zi, I.USER_VALUE_2), lib.zel_int(zi, I.USER_VALUE_3),
        lib.zel_int(zi, I.USER_VALUE_4), _text(lib.zel_string(zi, S.USER_NAME)),
        _text(lib.zel_string(zi, S.USER_TEXT_2))),
    E.CELL_END: lambda zi, lib: CellEnd(lib.zel_int(zi, I.CELL_X), lib.zel_int(zi, I.CELL_Z),
                                        lib.zel_int(zi, I.CELL_REVISION), lib.zel_int(zi, I.CELL_STATUS)),
    E.TERRAIN_NODE: lambda zi, lib: TerrainNode(
        lib.zel_int(zi, I.TERRAIN_TILE_X), lib.zel_int(zi, I.TERRAIN_TILE_Z),
        lib.zel_int(zi, I.TERRAIN_NODE_X), lib.zel_int(zi, I.TERRAIN_NODE_Z),
        lib.zel_int(zi, I.TERRAIN_NODE_REVISION), lib.data(zi, D.TERRAIN_NODE_DATA)),
    E.AVATAR_CLICK: lambda zi, lib: AvatarClicked(lib.zel_int(zi, I.AVATAR_SESSION),
                                                  lib.zel_int(zi, I.CLICKED_SESSION), _hit(zi, lib)),
    E.TELEPORT: lambda zi, lib: Teleported(
        lib.zel_int(zi, I.AVATAR_SESSION), _text(lib.zel_string(zi, S.TELEPORT_WORLD)),
        lib.zel_double(zi, F.TELEPORT_X), lib.zel_double(zi, F.TELEPORT_Y), lib.zel_double(zi, F.TELEPORT_Z),
        lib.zel_double(zi, F.TELEPORT_YAW), lib.zel_double(zi, F.TELEPORT_PITCH)),
    E.URL: lambda zi, lib: Url(lib.zel_int(zi, I.AVATAR_SESSION), _text(lib.zel_string(zi, S.URL)),
                               lib.zel_int(zi, I.URL_TARGET)),
    E.OBJECT_BUMP_BEGIN: lambda zi, lib: ObjectBumpBegan(lib.zel_int(zi, I.AVATAR_SESSION),
                                                         lib.zel_int(zi, I.OBJECT_ID)),
    E.OBJECT_BUMP_END: lambda zi, lib: ObjectBumpEnded(lib.zel_int(zi, I.AVATAR_SESSION),
                                                       lib.zel_int(zi, I.OBJECT_ID)),
    E.TERRAIN_NODE_CHANGED: lambda zi, lib: TerrainNodeChanged(
        lib.zel_int(zi, I.TERRAIN_TILE_X), lib.zel_int(zi, I.TERRAIN_TILE_Z),
        lib.zel_int(zi, I.TERRAIN_NODE_X), lib.zel_int(zi, I.TERRAIN_NODE_Z)),
    E.JOIN: lambda zi, lib: JoinRequest(lib.zel_int(zi, I.JOIN_ID), lib.zel_int(zi, I.USER_ID),
                                        _text(lib.zel_string(zi, S.JOIN_NAME))),
    E.INVITE: lambda zi, lib: Invitation(
        lib.zel_int(zi, I.INVITE_ID), lib.zel_int(zi, I.INVITE_USER_ID),
        _text(lib.zel_string(zi, S.INVITE_WORLD)), _text(lib.zel_string(zi, S.INVITE_NAME)),
        lib.zel_double(zi, F.INVITE_X), lib.zel_double(zi, F.INVITE_Y), lib.zel_double(zi, F.INVITE_Z),
        lib.zel_double(zi, F.INVITE_YAW), lib.zel_double(zi, F.INVITE_PITCH)),
    E.WORLD_PERMISSION: lambda zi, lib: WorldPermission(lib.zel_int(zi, I.PERMISSION_ID),
                                                        _text(lib.zel_string(zi, S.PERMISSION_NAME))),
}

EVENT_OF_CLASS: dict[type, int] = {
    Chat: E.CHAT, AvatarAdded: E.AVATAR_ADD, AvatarChanged: E.AVATAR_CHANGE,
    AvatarDeleted: E.AVATAR_DELETE, ObjectAdded: E.OBJECT, ObjectChanged: E.OBJECT_CHANGE,
    ObjectDeleted: E.OBJECT_DELETE, ObjectClicked: E.OBJECT_CLICK, WorldListEntry: E.WORLD_LIST,
    WorldSetting: E.WORLD_SETTING, WorldSettingsChanged: E.WORLD_SETTINGS_CHANGED, Friend: E.FRIEND,
    WorldDisconnected: E.WORLD_DISCONNECT, UniverseDisconnected: E.UNIVERSE_DISCONNECT,
    UserAttributes: E.USER_ATTRIBUTES, CellEnd: E.CELL_END, TerrainNode: E.TERRAIN_NODE,
    AvatarClicked: E.AVATAR_CLICK, Teleported: E.TELEPORT, Url: E.URL,
    ObjectBumpBegan: E.OBJECT_BUMP_BEGIN, ObjectBumpEnded: E.OBJECT_BUMP_END,
    TerrainNodeChanged: E.TERRAIN_NODE_CHANGED, JoinRequest: E.JOIN, Invitation: E.INVITE,
    WorldPermission: E.WORLD_PERMISSION, Reconnect: RECONNECT_EVENT,
}

ALL_EVENTS = frozenset(READERS) | {RECONNECT_EVENT}
"""Every event number a handler can be registered for."""
