# SPDX-License-Identifier: Apache-2.0
"""Arguments checked before they reach the library: ctypes would wrap an
integer out of range (2**32 + 6670 becomes port 6670) and let a wrong type
surface as ctypes.ArgumentError or AttributeError, naming nothing."""
from __future__ import annotations

import math
import operator
from typing import Any, Optional, Sequence

INT_MIN, INT_MAX = -2**31, 2**31 - 1


def integer(name: str, value: Any, low: int = INT_MIN, high: int = INT_MAX) -> int:
    # Anything with __index__ (an IntEnum, a NumPy integer) is an integer; a
    # float that happens to be whole is not, and neither is a bool.
    try:
        if isinstance(value, bool):
            raise TypeError
        result = operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be an int, not {type(value).__name__}") from None
    if not low <= result <= high:
        raise ValueError(f"{name} must be between {low} and {high}, not {result}")
    return result


def number(name: str, value: Any) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError(f"{name} must be a number, not {type(value).__name__}")
    result = float(value)
    if not math.isfinite(result):
        raise ValueError(f"{name} must be finite, not {value}")
    return result


def text(name: str, value: Any, optional: bool = False) -> Optional[bytes]:
    """UTF-8 bytes for the library; None passes only where the library takes NULL."""
    if value is None and optional:
        return None
    if not isinstance(value, str):
        raise TypeError(f"{name} must be a str, not {type(value).__name__}")
    if "\0" in value:
        # The library would see the text up to the NUL only.
        raise ValueError(f"{name} must not contain a NUL character")
    return value.encode("utf-8")


def data(name: str, value: Any) -> bytes:
    if not isinstance(value, (bytes, bytearray, memoryview)):
        raise TypeError(f"{name} must be bytes, not {type(value).__name__}")
    return bytes(value)


def numbers(name: str, value: Any, count: int) -> tuple[float, ...]:
    if isinstance(value, (str, bytes)) or not isinstance(value, Sequence) or len(value) != count:
        raise TypeError(f"{name} must be a sequence of {count} numbers")
    return tuple(number(f"{name}[{i}]", v) for i, v in enumerate(value))


def seconds(name: str, value: Any, low: float = 0.0, high: float = 86400.0) -> float:
    result = number(name, value)
    if not low <= result <= high:
        raise ValueError(f"{name} must be between {low} and {high} seconds, not {value}")
    return result


def flag(name: str, value: Any) -> bool:
    if not isinstance(value, (bool, int)) or value not in (0, 1):
        raise TypeError(f"{name} must be a bool, not {value!r}")
    return bool(value)
