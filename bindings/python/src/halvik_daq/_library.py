"""Finding, loading and binding the shared library.

Search order:
  1. the file named by the environment variable HALVIK_DAQ_LIBRARY (an
     explicit choice: when it names no loadable file, that is an error, not a
     reason to look elsewhere);
  2. the library shipped inside this package (the wheel carries it);
  3. the system's library search path.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import os
import sys
import threading
from pathlib import Path
from typing import Any, Dict, Iterator, List, Optional, Tuple, Union

from . import _structs as S
from .errors import LibraryError, error_from_status

ENV_VAR = "HALVIK_DAQ_LIBRARY"
ABI_VERSION = 1

if sys.platform == "win32":
    _PACKAGED_NAMES = ("halvik_daq.dll",)
    _SYSTEM_NAMES = ("halvik_daq.dll",)
elif sys.platform == "darwin":
    _PACKAGED_NAMES = ("libhalvik_daq.dylib", "libhalvik_daq.1.dylib")
    _SYSTEM_NAMES = ("libhalvik_daq.1.dylib", "libhalvik_daq.dylib")
else:
    _PACKAGED_NAMES = ("libhalvik_daq.so", "libhalvik_daq.so.1")
    _SYSTEM_NAMES = ("libhalvik_daq.so.1", "libhalvik_daq.so")

_c = ctypes
_H = ctypes.c_void_p  # HalvikDaqHandle
_u32p = ctypes.POINTER(ctypes.c_uint32)
_dblp = ctypes.POINTER(ctypes.c_double)

# name: (result type, argument types). Status results are c_int32.
_PROTOTYPES: Dict[str, Tuple[Any, List[Any]]] = {
    "halvik_daq_sdk_version": (_c.c_char_p, []),
    "halvik_daq_abi_version": (_c.c_uint32, []),
    "halvik_daq_last_error": (_c.c_char_p, []),
    "halvik_daq_unit_symbol": (_c.c_char_p, [_c.c_uint8]),
    "halvik_daq_supported_rates": (_c.c_int32, [_dblp, _c.c_uint32, _u32p]),
    "halvik_daq_discover": (_c.c_int32, [_c.POINTER(S.HalvikDaqDeviceEntry), _c.c_uint32, _u32p]),
    "halvik_daq_discover_ports": (_c.c_int32, [_c.c_char_p, _c.c_uint32, _u32p]),
    "halvik_daq_open": (_c.c_int32, [_c.c_char_p, _c.POINTER(_H)]),
    "halvik_daq_open_simulator": (_c.c_int32, [_c.POINTER(_H)]),
    "halvik_daq_close": (None, [_H]),
    "halvik_daq_get_info": (_c.c_int32, [_H, _c.POINTER(S.HalvikDaqDeviceInfo)]),
    "halvik_daq_get_sample_rate": (_c.c_int32, [_H, _dblp]),
    "halvik_daq_set_sample_rate": (_c.c_int32, [_H, _c.c_double]),
    "halvik_daq_get_supported_rates": (_c.c_int32, [_H, _dblp, _c.c_uint32, _u32p]),
    "halvik_daq_get_excitation_preheat": (_c.c_int32, [_H, _c.POINTER(_c.c_int32)]),
    "halvik_daq_set_excitation_preheat": (_c.c_int32, [_H, _c.c_int32]),
    "halvik_daq_get_sensor": (_c.c_int32, [_H, _c.POINTER(S.HalvikDaqSensorConfig)]),
    "halvik_daq_set_sensor": (_c.c_int32, [_H, _c.POINTER(S.HalvikDaqSensorConfig)]),
    "halvik_daq_get_scaling_mode": (_c.c_int32, [_H, _c.POINTER(_c.c_int32)]),
    "halvik_daq_set_scaling_mode": (_c.c_int32, [_H, _c.c_int32]),
    "halvik_daq_read_teds": (_c.c_int32, [_H, _c.POINTER(S.HalvikDaqTedsInfo)]),
    "halvik_daq_apply_teds": (_c.c_int32, [_H]),
    "halvik_daq_start": (_c.c_int32, [_H]),
    "halvik_daq_stop": (_c.c_int32, [_H]),
    "halvik_daq_get_stats": (_c.c_int32, [_H, _c.POINTER(S.HalvikDaqStats)]),
    "halvik_daq_read": (_c.c_int32, [_H, _c.c_void_p, _c.c_uint32, _u32p, _c.c_uint32]),
    "halvik_daq_read_arrays": (
        _c.c_int32,
        [_H, _c.c_void_p, _c.c_void_p, _c.c_void_p, _c.c_void_p, _c.c_uint32, _u32p, _c.c_uint32],
    ),
    "halvik_daq_read_latest": (_c.c_int32, [_H, _c.POINTER(S.HalvikDaqSample), _c.c_uint32]),
    "halvik_daq_tare": (_c.c_int32, [_H, _c.c_double, _dblp]),
    "halvik_daq_set_tare_offset": (_c.c_int32, [_H, _c.c_double]),
    "halvik_daq_clear_tare": (_c.c_int32, [_H]),
}

FUNCTION_NAMES = tuple(_PROTOTYPES)


class Api:
    """The bound C functions of one loaded library, as attributes named like
    the C functions. A function the library does not export raises
    LibraryError when it is first used, so that a library that lacks, say,
    the instrument functions still serves the simulator."""

    def __init__(self, cdll: ctypes.CDLL, path: str, origin: str) -> None:
        self._cdll = cdll
        self.path = path
        self.origin = origin

    def __getattr__(self, name: str) -> Any:
        if name not in _PROTOTYPES:
            raise AttributeError(name)
        try:
            fn = getattr(self._cdll, name)
        except AttributeError:
            raise LibraryError(
                f"{self.path} does not export {name}; the library is older or "
                f"incomplete (built without that part of the SDK)",
                function=name,
            ) from None
        restype, argtypes = _PROTOTYPES[name]
        fn.restype = restype
        fn.argtypes = argtypes
        setattr(self, name, fn)  # later look-ups skip __getattr__
        return fn

    def missing_functions(self) -> List[str]:
        """Names of the interface's functions that this library lacks."""
        return [n for n in _PROTOTYPES if not hasattr(self._cdll, n)]

    def last_error(self) -> str:
        raw = self.halvik_daq_last_error()
        return str((raw or b"").decode("utf-8", errors="replace"))

    def check(self, status: int, function: str) -> int:
        """Raises the mapped exception, with this thread's last error text,
        when status is a failure. Must run on the thread that made the call
        (the text is per thread)."""
        if status != 0:
            raise error_from_status(status, self.last_error(), function)
        return status

    def call(self, name: str, *args: Any) -> int:
        """Calls a status-returning function and raises on failure."""
        return self.check(int(getattr(self, name)(*args)), name)


def _package_dir() -> Path:
    return Path(__file__).resolve().parent


def _candidates() -> Iterator[Tuple[str, str]]:
    """(path or name, origin) pairs in search order, after the variable."""
    pkg = _package_dir()
    for name in _PACKAGED_NAMES:
        p = pkg / name
        if p.is_file():
            yield str(p), "package"
    for name in _SYSTEM_NAMES:
        yield name, "system"
    found = ctypes.util.find_library("halvik_daq")
    if found:
        yield found, "system"


def _loaded_path(cdll: ctypes.CDLL, fallback: str) -> str:
    """Absolute path of the file the dynamic loader actually mapped."""
    try:
        if sys.platform == "win32":
            buf = ctypes.create_unicode_buffer(32768)
            n = ctypes.windll.kernel32.GetModuleFileNameW(ctypes.c_void_p(cdll._handle), buf, len(buf))
            if n:
                return buf.value
        else:

            class DlInfo(ctypes.Structure):
                _fields_ = [
                    ("dli_fname", ctypes.c_char_p),
                    ("dli_fbase", ctypes.c_void_p),
                    ("dli_sname", ctypes.c_char_p),
                    ("dli_saddr", ctypes.c_void_p),
                ]

            libdl = ctypes.CDLL(None)
            dladdr = libdl.dladdr
            dladdr.argtypes = [ctypes.c_void_p, ctypes.POINTER(DlInfo)]
            dladdr.restype = ctypes.c_int
            info = DlInfo()
            addr = ctypes.cast(cdll.halvik_daq_abi_version, ctypes.c_void_p)
            if dladdr(addr, ctypes.byref(info)) and info.dli_fname:
                return os.path.realpath(os.fsdecode(info.dli_fname))
    except (AttributeError, OSError):
        pass
    return os.path.realpath(fallback) if os.path.sep in fallback else fallback


def _open(path: str) -> ctypes.CDLL:
    if sys.platform == "win32" and os.path.isabs(path):
        # Let the DLL's own folder satisfy its dependencies.
        return ctypes.CDLL(path, winmode=0)
    return ctypes.CDLL(path)


def load(path: Union[str, "os.PathLike[str]", None] = None) -> Api:
    """Loads the library from `path`, or by the search order, and checks its
    interface version. Returns an Api."""
    tried = []
    if path is not None:
        attempts = [(os.fspath(path), "argument")]
    elif os.environ.get(ENV_VAR):
        attempts = [(os.environ[ENV_VAR], "environment")]
    else:
        attempts = list(_candidates())
    for candidate, origin in attempts:
        try:
            cdll = _open(candidate)
        except OSError as e:
            tried.append(f"{candidate} ({origin}): {e}")
            continue
        if not hasattr(cdll, "halvik_daq_abi_version"):
            tried.append(f"{candidate} ({origin}): not a halvik_daq library")
            continue
        api = Api(cdll, _loaded_path(cdll, candidate), origin)
        abi = api.halvik_daq_abi_version()
        if abi != ABI_VERSION:
            raise LibraryError(
                f"{api.path} has binary interface version {abi}; this package needs {ABI_VERSION}"
            )
        return api
    where = "; ".join(tried)
    if any(origin in ("environment", "argument") for _, origin in attempts):
        raise LibraryError(f"{ENV_VAR} names a library that cannot be loaded: {where}")
    raise LibraryError(
        "cannot find the halvik_daq shared library (looked in the package, then on the "
        f"system path; set {ENV_VAR} to its file to choose one): {where}"
    )


_lock = threading.Lock()
_api: Optional[Api] = None


def api() -> Api:
    """The process-wide Api, loaded on first use."""
    global _api
    if _api is None:
        with _lock:
            if _api is None:
                _api = load()
    return _api
