# SPDX-License-Identifier: Apache-2.0
"""zel: bots for a shared 3-D virtual world, over libzel.so.

Blocking:

    import zel
    with zel.Client() as bot:
        bot.connect("localhost", 6670)
        bot.login("alice", "alice-pw")
        bot.enter("Harbour")
        bot.say("hello")

asyncio, many bots on one shared loop: see zel.aio. The names follow the
project's vocabulary (docs/vocabulary.md), shared with the other bindings.
"""
from ._header import (Callback, DataAttribute, Event, FloatAttribute, IntAttribute, Message, NetNotify,
                      Result, StringAttribute)
from ._lib import LibraryNotFound, library
from .client import Cell, Client, EnterResult, JoinResult, LoginResult
from .errors import (ClosedError, ConnectionError, InvalidArgumentError, LoginError, NotFoundError, RefusedError,
                     TimeoutError, UnsupportedError, WouldBlockError, ZelError, error_for)
from .events import (AnyEvent, AvatarAdded, AvatarChanged, AvatarClicked, AvatarDeleted, CellEnd, Chat,
                     Connection, Friend, Invitation, JoinRequest, LogLevel, ObjectAdded, ObjectBumpBegan,
                     ObjectBumpEnded, ObjectChanged, ObjectClicked, ObjectDeleted, ProxyType, Reconnect,
                     ReconnectStep, Teleported, TerrainNode, TerrainNodeChanged, TimeLimit, TrustChain,
                     UniverseDisconnected, Url, UserAttributes, WorldDisconnected, WorldListEntry, WorldObject,
                     WorldPermission, WorldSetting, WorldSettingsChanged)
from .loop import Loop
from . import aio

__version__ = "1.0.0"


def result_text(code: int) -> str:
    """What a result code means, in the library's words."""
    from .errors import describe
    return describe(library(), int(code))[0]


def version_text() -> str:
    """Which library, Mbed TLS and trust bundles this process runs."""
    lib = library()
    raw = lib.zel_version_text() if lib.has("zel_version_text") else None
    return raw.decode("utf-8", "replace") if raw else f"libzel at {lib.path}"


__all__ = [
    "Client", "Loop", "LibraryNotFound", "library", "Cell", "JoinResult", "LoginResult", "EnterResult",
    "ZelError", "ClosedError", "ConnectionError", "LoginError", "RefusedError", "NotFoundError", "TimeoutError",
    "InvalidArgumentError", "UnsupportedError", "WouldBlockError", "error_for", "result_text", "version_text",
    "Result", "Event", "Callback", "IntAttribute", "FloatAttribute", "StringAttribute", "DataAttribute",
    "Message", "NetNotify", "AnyEvent", "AvatarAdded", "AvatarChanged", "AvatarClicked", "AvatarDeleted",
    "CellEnd", "Chat", "Friend", "Invitation", "JoinRequest", "ObjectAdded", "ObjectBumpBegan",
    "ObjectBumpEnded", "ObjectChanged", "ObjectClicked", "ObjectDeleted", "Teleported", "TerrainNode",
    "TerrainNodeChanged", "UniverseDisconnected", "Url", "UserAttributes", "WorldDisconnected",
    "WorldListEntry", "WorldObject", "WorldPermission", "WorldSetting", "WorldSettingsChanged", "ProxyType",
    "Reconnect", "ReconnectStep", "Connection", "TrustChain", "TimeLimit", "LogLevel",
]
