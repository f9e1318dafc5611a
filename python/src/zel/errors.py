"""The exception every failed call raises."""
from __future__ import annotations

from typing import Optional

from ._header import Result


class ZelError(Exception):
    """A call failed: code is the library's result code (a Result where known),
    text its description, detail what the library said about this failure."""

    def __init__(self, code: int, text: str, detail: str = "", operation: str = "") -> None:
        self.code = Result(code) if code in Result._value2member_map_ else code
        self.text = text
        self.detail = detail
        self.operation = operation
        message = f"{operation + ': ' if operation else ''}{text} ({int(code)})"
        if detail:
            message += f": {detail}"
        super().__init__(message)


class ClosedError(ZelError):
    """The client was closed; nothing can be done with it any more."""

    def __init__(self, operation: str = "") -> None:
        super().__init__(Result.INVALID_INDEX, "the client is closed", "", operation)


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
