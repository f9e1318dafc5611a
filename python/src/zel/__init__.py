"""zel: bots for a shared 3-D virtual world, over libzel.so.

Blocking:

    import zel
    with zel.Client() as bot:
        bot.connect("localhost", 6670)
        bot.login("alice", "alice-pw")
        bot.enter("Harbour")
        bot.say("hello")

asyncio, many bots on one shared loop: see zel.aio.
"""
from ._header import (Callback, DataAttribute, Event, FloatAttribute, IntAttribute, Message, NetNotify,
                      Result, StringAttribute)
from ._lib import LibraryNotFound, library
from .client import Cell, Client, JoinResult
from .errors import ClosedError, ZelError
from .events import (AnyEvent, AvatarAdded, AvatarChanged, AvatarClicked, AvatarDeleted, CellEnd, Chat,
                     Connection, Friend, Invitation, JoinRequest, ObjectAdded, ObjectBumpBegan, ObjectBumpEnded,
                     ObjectChanged, ObjectClicked, ObjectDeleted, ProxyType, Reconnect, ReconnectStep, Teleported,
                     TerrainNode, TerrainNodeChanged,
                     UniverseDisconnected, Url, UserAttributes, WorldDisconnected, WorldListEntry, WorldObject,
                     WorldPermission, WorldSetting, WorldSettingsChanged)
from .loop import Loop
from . import aio

__version__ = "1.0.0"

__all__ = [
    "Client", "Loop", "ZelError", "ClosedError", "LibraryNotFound", "library", "Cell", "JoinResult",
    "Result", "Event", "Callback", "IntAttribute", "FloatAttribute", "StringAttribute", "DataAttribute",
    "Message", "NetNotify", "AnyEvent", "AvatarAdded", "AvatarChanged", "AvatarClicked", "AvatarDeleted",
    "CellEnd", "Chat", "Friend", "Invitation", "JoinRequest", "ObjectAdded", "ObjectBumpBegan",
    "ObjectBumpEnded", "ObjectChanged", "ObjectClicked", "ObjectDeleted", "Teleported", "TerrainNode",
    "TerrainNodeChanged", "UniverseDisconnected", "Url", "UserAttributes", "WorldDisconnected",
    "WorldListEntry", "WorldObject", "WorldPermission", "WorldSetting", "WorldSettingsChanged", "ProxyType",
    "Reconnect", "ReconnectStep", "Connection",
]
