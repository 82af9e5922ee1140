"""Status codes of the C interface and the exceptions they map to."""

from __future__ import annotations

import enum
from typing import Any, Callable, Dict, Optional, Tuple, Type, Union

from . import _meanings


class Status(enum.IntEnum):
    """HalvikDaqStatus: 0 success, negative failures."""

    OK = 0
    INVALID_ARGUMENT = -1
    NOT_FOUND = -2
    IO = -3
    TIMEOUT = -4
    BUSY = -5
    INVALID_STATE = -6
    UNSUPPORTED = -7
    BUFFER_TOO_SMALL = -9
    UNKNOWN = -10


class HalvikDaqError(Exception):
    """Base of every error the library reports.

    ``status`` is the C status code (an ``int``; a :class:`Status` member when
    the code is known), ``message`` the library's text for the failure, exactly
    as the library gives it (UTF-8 decoded; instrument messages are Chinese),
    ``function`` the C function that failed, when there is one.

    ``meaning`` says in English what the text means (from the SDK's table of
    messages; the status's meaning for a text without a row), and ``errno``
    is the system error number a serial-port text carries (Linux numbers on
    Linux, Windows error codes on Windows), else None: 2 no such port, 13
    permission denied (see the udev rule), 11 or 16 port in use. On Python
    3.11 and later the meaning also shows as a note under the traceback;
    ``str()`` stays the library's text.
    """

    message: str
    """The library's text, unchanged."""
    status: Union[Status, int, None]
    """The C status code."""
    function: Optional[str]
    """The C function that failed, when there is one."""
    meaning: Optional[str]
    """What the text means, in English."""
    errno: Optional[int]
    """The system error number the text carries, else None."""

    def __init__(self, message: str, *, status: Union[Status, int, None] = None,
                 function: Optional[str] = None) -> None:
        super().__init__(message)
        self.message = message
        self.status = status
        self.function = function
        self.meaning, self.errno = _meanings.describe(message, status)
        if self.meaning and hasattr(self, "add_note"):
            self.add_note(f"meaning: {self.meaning}")

    def __reduce__(self) -> Tuple[Callable[..., HalvikDaqError], Tuple[Any, ...]]:
        return (_rebuild, (type(self), self.message, self.status, self.function))


def _rebuild(cls: Type[HalvikDaqError], message: str, status: Union[Status, int, None],
             function: Optional[str]) -> HalvikDaqError:
    return cls(message, status=status, function=function)


class InvalidArgumentError(HalvikDaqError, ValueError):
    """A value out of range, or an argument the library or the device refuses."""


class NotFoundError(HalvikDaqError):
    """No instrument on USB, or no valid TEDS sensor."""


class DeviceIOError(HalvikDaqError):
    """Device, serial port or protocol failure."""


class DaqTimeoutError(HalvikDaqError, TimeoutError):  # type: ignore[misc]  # errno may be None
    """A wait ran out, or the instrument did not answer in time."""


class BusyError(HalvikDaqError):
    """The port or device is in use by another program."""


class InvalidStateError(HalvikDaqError, RuntimeError):
    """Not allowed in the session's state (acquisition running or not running,
    or the device was closed)."""


class UnsupportedError(HalvikDaqError):
    """The instrument or session lacks the feature."""


class BufferTooSmallError(HalvikDaqError):
    """A caller buffer was too small."""


class UnknownError(HalvikDaqError):
    """An unexpected internal failure of the library."""


class LibraryError(HalvikDaqError, OSError):  # type: ignore[misc]  # errno may be None
    """The shared library could not be found, loaded or bound."""


_BY_STATUS: Dict[Status, Type[HalvikDaqError]] = {
    Status.INVALID_ARGUMENT: InvalidArgumentError,
    Status.NOT_FOUND: NotFoundError,
    Status.IO: DeviceIOError,
    Status.TIMEOUT: DaqTimeoutError,
    Status.BUSY: BusyError,
    Status.INVALID_STATE: InvalidStateError,
    Status.UNSUPPORTED: UnsupportedError,
    Status.BUFFER_TOO_SMALL: BufferTooSmallError,
    Status.UNKNOWN: UnknownError,
}


def error_class(status: int) -> Type[HalvikDaqError]:
    """The exception class of a failure status; the base class for codes this
    version of the package does not know."""
    try:
        return _BY_STATUS[Status(status)]
    except (ValueError, KeyError):
        return HalvikDaqError


def error_from_status(status: int, message: str, function: Optional[str] = None) -> HalvikDaqError:
    """Builds the exception for a failure status and its text."""
    code: Union[Status, int]
    try:
        code = Status(status)
    except ValueError:
        code = int(status)
    if not message:
        name = code.name if isinstance(code, Status) else str(code)
        message = f"{function or 'halvik_daq'} failed with status {name}"
    return error_class(code)(message, status=code, function=function)
