# SPDX-License-Identifier: Apache-2.0
"""The exceptions every failed call raises: one class per kind of failure,
the same classes and codes as the other bindings (docs/vocabulary.md)."""
from __future__ import annotations

import builtins
from typing import Optional

from ._header import Result


class ZelError(Exception):
    """A call failed: code is the library's result code (a Result where known),
    text its description, detail what the library said about this failure,
    operation the call that failed."""

    def __init__(self, code: int, text: str, detail: str = "", operation: str = "") -> None:
        self.code = Result(code) if code in Result._value2member_map_ else code
        self.text = text
        self.detail = detail
        self.operation = operation
        message = f"{operation + ': ' if operation else ''}{text} ({int(code)})"
        if detail:
            message += f": {detail}"
        super().__init__(message)


# Each class also derives from the built-in exception of its kind, so that
# code written without zel in mind (except TimeoutError, except ValueError)
# still catches what it means to.
class ConnectionError(ZelError, builtins.ConnectionError):
    """No connection could be made or kept (TLS included), or there is none."""


class LoginError(ZelError):
    """The universe or the world refused the account."""


class RefusedError(ZelError):
    """The server or the other user refused the request."""


class NotFoundError(ZelError):
    """No such user, object, setting or permission."""


class TimeoutError(ZelError, builtins.TimeoutError):
    """No outcome in time."""


class ClosedError(ZelError):
    """The client was closed; nothing can be done with it any more."""

    def __init__(self, code: int = Result.INVALID_INDEX, text: str = "the client is closed", detail: str = "",
                 operation: str = "") -> None:
        super().__init__(code, text, detail, operation)


class InvalidArgumentError(ZelError, ValueError):
    """The library refused an argument for its size (a string over 255 bytes, data over 65,535)."""


class UnsupportedError(ZelError, NotImplementedError):
    """The library or its back end cannot do this."""


class WouldBlockError(ZelError):
    """A call that waits was made where it cannot wait: inside a handler of a
    blocking Client. Nothing was sent; queue the call with Client.later()."""


_CLASS_OF_CODE: dict[int, type[ZelError]] = {}
for _cls, _codes in (
        (ConnectionError, ("NOT_IN_WORLD", "CONNECTION_ERROR", "NOT_IN_UNIVERSE", "TLS_ERROR")),
        (LoginError, ("INVALID_LOGIN", "LOGIN_REFUSED", "WORLD_LOGIN_REFUSED")),
        (RefusedError, ("ENTER_REFUSED", "NOT_ALLOWED", "USER_UNAVAILABLE", "OBJECT_GET_REFUSED", "JOIN_DECLINED",
                        "SETTING_REFUSED", "INVITE_DECLINED", "OBJECT_REFUSED")),
        (NotFoundError, ("NOT_FOUND",)), (TimeoutError, ("TIMEOUT",)), (ClosedError, ("INVALID_INDEX",)),
        (InvalidArgumentError, ("STRING_TOO_LONG", "INVALID_SIZE")),
        (UnsupportedError, ("NOT_IMPLEMENTED", "NOT_SUPPORTED", "VERSION_MISMATCH")),
        (WouldBlockError, ("RECURSIVE_WAIT",))):
    for _name in _codes:
        _CLASS_OF_CODE[Result[_name]] = _cls


def error_for(code: int, text: str, detail: str = "", operation: str = "") -> ZelError:
    """The exception of a result code: an instance of the class its code belongs to."""
    return _CLASS_OF_CODE.get(int(code), ZelError)(code, text, detail, operation)


def describe(lib, code: int, zi: Optional[int] = None) -> tuple[str, str]:
    """(text, detail) of a result code, from the library where it can tell."""
    if lib.has("zel_result_text"):
        raw = lib.zel_result_text(code)
        text = raw.decode("utf-8", "replace") if raw else f"result {code}"
    else:
        # A library older than its text table: the header's name is all there is.
        text = Result(code).name.lower().replace("_", " ") if code in Result._value2member_map_ else f"result {code}"
    detail = ""
    if zi and lib.has("zel_error_detail"):
        raw = lib.zel_error_detail(zi)
        detail = raw.decode("utf-8", "replace") if raw else ""
    return text, detail
