# SPDX-License-Identifier: Apache-2.0
"""Finding and loading libzel.so, with its prototypes from the header."""
from __future__ import annotations

import ctypes
import ctypes.util
import os
from pathlib import Path
from typing import Optional

from . import _header

_BUNDLED = Path(__file__).with_name("_native") / "libzel.so"


class LibraryNotFound(ImportError):
    """No libzel.so: neither ZEL_LIBRARY, nor one carried by the package, nor an installed one."""


def candidates() -> list[str]:
    """Where the library is looked for, in order: $ZEL_LIBRARY, the package's own, the system's.
    A ZEL_LIBRARY that is set is the only candidate: a wrong one is an error, never skipped."""
    chosen = os.environ.get("ZEL_LIBRARY")
    if chosen:
        if not os.path.exists(chosen):
            raise LibraryNotFound(f"ZEL_LIBRARY={chosen} does not exist")
        return [chosen]
    found = []
    if _BUNDLED.exists():
        found.append(str(_BUNDLED))
    system = ctypes.util.find_library("zel")
    found.append(system or "libzel.so.1")
    return found


class Library:
    """libzel.so with every function of the header typed; functions it lacks stay absent."""

    def __init__(self, path: Optional[str] = None) -> None:
        errors = []
        for candidate in [path] if path else candidates():
            try:
                self._dll = ctypes.CDLL(candidate)
                self.path = candidate
                break
            except OSError as e:
                errors.append(f"{candidate}: {e}")
        else:
            raise LibraryNotFound("libzel.so not found (" + "; ".join(errors) + ")")
        for name, (restype, argtypes) in _header.PROTOTYPES.items():
            try:
                fn = getattr(self._dll, name)
            except AttributeError:
                continue  # a header newer than the library
            fn.restype = restype
            fn.argtypes = argtypes
            setattr(self, name, fn)
        # Binary data may hold NUL bytes: keep the pointer, read with its length.
        self.zel_data.restype = ctypes.c_void_p
        if self.zel_init(_header.VERSION) != 0:
            raise LibraryNotFound(f"{self.path} does not speak interface version {_header.VERSION}")

    def has(self, name: str) -> bool:
        """Whether the loaded library exports this function."""
        return hasattr(self, name)

    def data(self, zi: int, attribute: int) -> bytes:
        """A data attribute's bytes, copied."""
        length = ctypes.c_int(0)
        ptr = self.zel_data(zi, attribute, ctypes.byref(length))
        return ctypes.string_at(ptr, length.value) if ptr and length.value > 0 else b""


_loaded: list[Library] = []


def library() -> Library:
    """The process's one loaded library (loaded on first use)."""
    if not _loaded:
        _loaded.append(Library())
    return _loaded[0]
