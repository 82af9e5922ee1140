"""Status codes of the C interface and the exceptions they map to."""

import enum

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

    def __init__(self, message, *, status=None, function=None):
        super().__init__(message)
        self.message = message
        self.status = status
        self.function = function
        self.meaning, self.errno = _meanings.describe(message, status)
        if self.meaning and hasattr(self, "add_note"):
            self.add_note(f"meaning: {self.meaning}")

    def __reduce__(self):
        return (_rebuild, (type(self), self.message, self.status, self.function))


def _rebuild(cls, message, status, function):
    return cls(message, status=status, function=function)


class InvalidArgumentError(HalvikDaqError, ValueError):
    """A value out of range, or an argument the library or the device refuses."""


class NotFoundError(HalvikDaqError):
    """No instrument on USB, or no valid TEDS sensor."""


class DeviceIOError(HalvikDaqError):
    """Device, serial port or protocol failure."""


class DaqTimeoutError(HalvikDaqError, TimeoutError):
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


class LibraryError(HalvikDaqError, OSError):
    """The shared library could not be found, loaded or bound."""


_BY_STATUS = {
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


def error_class(status):
    """The exception class of a failure status; the base class for codes this
    version of the package does not know."""
    try:
        return _BY_STATUS[Status(status)]
    except (ValueError, KeyError):
        return HalvikDaqError


def error_from_status(status, message, function=None):
    """Builds the exception for a failure status and its text."""
    try:
        status = Status(status)
    except ValueError:
        status = int(status)
    if not message:
        name = status.name if isinstance(status, Status) else str(status)
        message = f"{function or 'halvik_daq'} failed with status {name}"
    return error_class(status)(message, status=status, function=function)
