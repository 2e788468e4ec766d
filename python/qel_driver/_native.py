# SPDX-License-Identifier: MIT
"""Loading libqel_driver and declaring the calls this package makes."""

from __future__ import annotations

import ctypes
import os

#: The library's SONAME: what the dynamic linker finds when it is installed.
SONAME = "libqel_driver.so.1"

#: The environment variable that names another file to load instead.
LIBRARY_VARIABLE = "QEL_DRIVER_LIBRARY"


def _load() -> ctypes.CDLL:
    """Loads the library, from QEL_DRIVER_LIBRARY when that is set and not empty."""
    name = os.environ.get(LIBRARY_VARIABLE) or SONAME
    try:
        lib = ctypes.CDLL(name, use_errno=True)
    except OSError as err:
        where = (
            f"{LIBRARY_VARIABLE}={name}"
            if name != SONAME
            else f"{SONAME} (install libqel-driver1, or set {LIBRARY_VARIABLE} to the library's path)"
        )
        raise ImportError(f"qel_driver: cannot load {where}: {err}") from err
    try:
        lib.qel_racecar_init.argtypes = [ctypes.c_int, ctypes.c_char_p]
        lib.qel_racecar_init.restype = ctypes.c_int
        lib.send_cmd.argtypes = [ctypes.c_uint16, ctypes.c_uint16]
        lib.send_cmd.restype = ctypes.c_uint8
        lib.check_uint.argtypes = [ctypes.c_uint16]
        lib.check_uint.restype = ctypes.c_uint8
        ctypes.c_int32.in_dll(lib, "fd")
    except (AttributeError, ValueError) as err:
        raise ImportError(f"qel_driver: {name} is not the QEL driver library: {err}") from err
    return lib


lib = _load()

#: The library's one process-wide port descriptor, `fd`.
port = ctypes.c_int32.in_dll(lib, "fd")
