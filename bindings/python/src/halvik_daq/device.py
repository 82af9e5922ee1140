"""Sessions on an instrument or on the simulator, and the library-wide calls."""

from __future__ import annotations

import ctypes
import math
import os
import threading
import time
import weakref
from contextlib import contextmanager
from functools import lru_cache
from typing import TYPE_CHECKING, Any, Dict, Iterator, List, Optional, Tuple, TypeVar, Union

import numpy as np

from . import _library
from . import _structs as S
from .errors import BufferTooSmallError, DaqTimeoutError, InvalidArgumentError, InvalidStateError, Status
from .events import (
    EndHandler,
    EndReason,
    FailureHandler,
    GapHandler,
    SampleCallback,
    SampleEvents,
    SampleStream,
    _Pump,
    start_callbacks,
)
from .records import (
    SAMPLE_DTYPE,
    DeviceInfo,
    DeviceRecord,
    Sample,
    Samples,
    ScalingMode,
    SensorNameplate,
    Stats,
    TedsInfo,
)

if TYPE_CHECKING:
    from numpy.typing import NDArray

    from .triggers import Capture, TriggerRule

_U32_MAX = 0xFFFFFFFF
_T = TypeVar("_T", bound=np.generic)

# Seconds, or None for as long as the library allows.
Timeout = Optional[float]


def _api() -> _library.Api:
    return _library.api()


# --------------------------------------------------------------------------
# Library-wide calls


def library_path() -> str:
    """Absolute path of the shared library in use (loads it on first use)."""
    return _api().path


def library_origin() -> str:
    """Where the library in use was found: "environment" (HALVIK_DAQ_LIBRARY),
    "package" (shipped inside this package), "system" (the loader's search
    path) or "argument" (:func:`load_library`)."""
    return _api().origin


def load_library(path: Union[str, "os.PathLike[str]"]) -> str:
    """Uses the library at ``path`` from now on and returns its absolute path.
    Only before the first session is opened: sessions keep the library they
    were opened with."""
    api = _library.load(path)
    _library._api = api
    return api.path


def sdk_version() -> str:
    """The library's version text, HALVIK_DAQ_SDK_VERSION of the C header."""
    return str(_api().halvik_daq_sdk_version().decode("utf-8"))


def abi_version() -> int:
    """The library's binary interface version."""
    return int(_api().halvik_daq_abi_version())


def last_error() -> str:
    """This thread's last error text of the library ("" after a success).
    The exceptions already carry it; this is for diagnostics."""
    return _api().last_error()


def unit_symbol(unit_code: int) -> str:
    """Symbol of a unit code of the units catalogue, e.g. 4 -> ``"N"``; ``""``
    for a code without a unit."""
    code = int(unit_code)
    if not 0 <= code <= 255:
        raise InvalidArgumentError(f"unit code must be in 0..255, not {code}", status=Status.INVALID_ARGUMENT)
    return str((_api().halvik_daq_unit_symbol(code) or b"").decode("utf-8", errors="replace"))


@lru_cache(maxsize=None)
def _unit_codes() -> Dict[str, int]:
    codes: Dict[str, int] = {}
    for code in range(256):
        sym = unit_symbol(code)
        if sym and sym not in codes:
            codes[sym] = code
    return codes


def unit_code(symbol: str) -> int:
    """The unit code whose symbol is ``symbol`` (exact match), e.g. ``"N"`` -> 4."""
    try:
        return _unit_codes()[symbol]
    except KeyError:
        raise InvalidArgumentError(f"no unit with the symbol {symbol!r}", status=Status.INVALID_ARGUMENT) from None


def supported_rates() -> Tuple[float, ...]:
    """The converter's full table of nominal sample rates in hertz. The rates
    a session accepts: :attr:`Device.supported_rates`."""
    api = _api()
    count = ctypes.c_uint32()
    api.call("halvik_daq_supported_rates", None, 0, ctypes.byref(count))
    buf = (ctypes.c_double * count.value)()
    api.call("halvik_daq_supported_rates", buf, count.value, ctypes.byref(count))
    return tuple(buf[: count.value])


def discover() -> List[DeviceRecord]:
    """The instruments attached to USB, as :class:`DeviceRecord` values."""
    api = _api()
    count = ctypes.c_uint32()
    api.call("halvik_daq_discover", None, 0, ctypes.byref(count))
    while True:
        capacity = count.value
        entries = (S.HalvikDaqDeviceEntry * max(capacity, 1))()
        api.call("halvik_daq_discover", entries, capacity, ctypes.byref(count))
        if count.value <= capacity:  # else one was plugged in meanwhile
            return [DeviceRecord(S.text(e.port), S.text(e.usb_serial)) for e in entries[: count.value]]


def discover_ports() -> str:
    """The same list as text: one ``"<port>\\t<usb serial>"`` line per
    instrument, joined by ``"\\n"``; ``""`` when there is none."""
    api = _api()
    count = ctypes.c_uint32()
    size = 4096
    while True:
        buf = ctypes.create_string_buffer(size)
        try:
            api.call("halvik_daq_discover_ports", buf, size, ctypes.byref(count))
        except BufferTooSmallError:
            if size >= 1 << 24:
                raise
            size *= 4
            continue
        return buf.value.decode("utf-8", errors="replace")


def _timeout_ms(timeout: Timeout) -> int:
    """Seconds (None: as long as the library allows) to whole milliseconds,
    rounded up so that a short positive time-out still waits."""
    if timeout is None:
        return _U32_MAX
    t = float(timeout)
    if math.isnan(t) or t < 0:
        raise InvalidArgumentError(f"timeout must be >= 0 seconds or None, not {timeout!r}", status=Status.INVALID_ARGUMENT)
    return min(_U32_MAX, math.ceil(t * 1000.0))


def _count(n: int, name: str = "max_samples") -> int:
    n = int(n)
    if not 0 <= n <= _U32_MAX:
        raise InvalidArgumentError(f"{name} must be in 0..{_U32_MAX}, not {n}", status=Status.INVALID_ARGUMENT)
    return n


_ARRAY_DTYPES = {
    "times": np.dtype(np.float64),
    "values": np.dtype(np.float64),
    "raw": np.dtype(np.int32),
    "flags": np.dtype(np.uint32),
}


def _pointer(array: Optional[NDArray[Any]], name: str) -> Optional[int]:
    """Address of a caller array the library may fill, after checking that it
    really is the 1-D, contiguous, writable array of the right type that the
    C function expects."""
    if array is None:
        return None
    if not isinstance(array, np.ndarray):
        raise InvalidArgumentError(f"{name} must be a NumPy array", status=Status.INVALID_ARGUMENT)
    want = _ARRAY_DTYPES[name]
    if array.dtype != want or not array.dtype.isnative:
        raise InvalidArgumentError(f"{name} must have dtype {want}, not {array.dtype}", status=Status.INVALID_ARGUMENT)
    if array.ndim != 1 or not array.flags.c_contiguous:
        raise InvalidArgumentError(f"{name} must be a contiguous 1-D array", status=Status.INVALID_ARGUMENT)
    if not array.flags.writeable:
        raise InvalidArgumentError(f"{name} must be writable", status=Status.INVALID_ARGUMENT)
    return int(array.ctypes.data)


def _trimmed(array: NDArray[_T], n: int) -> NDArray[_T]:
    # A short read out of a large buffer would otherwise keep the whole
    # buffer alive for as long as the caller keeps the result.
    if n == len(array):
        return array
    return array[:n].copy() if n * 2 < len(array) else array[:n]


def _joined(parts: List[Samples]) -> Samples:
    if not parts:
        return Samples(np.empty(0), np.empty(0), np.empty(0, np.int32), np.empty(0, np.uint32))
    if len(parts) == 1:
        return parts[0]
    return Samples(*(np.concatenate([getattr(p, k) for p in parts]) for k in Samples.__slots__))


def _finalize(api: _library.Api, handle: int) -> None:
    api.halvik_daq_close(handle)


# --------------------------------------------------------------------------
# Sessions


class Device:
    """A session on one instrument or on the simulator.

    Open it with :meth:`open` or :meth:`simulator`, preferably in a ``with``
    block, which closes the session (stopping acquisition) at the end::

        with halvik_daq.Device.simulator() as dev:
            dev.start()
            times, values, raw, flags = dev.read(1000, timeout=1.0)  # up to 1000

    Any thread may use a device. :meth:`close` waits for calls that other
    threads are making on it (it stops acquisition first, which ends waiting
    reads) and then frees the session; later calls raise
    :class:`InvalidStateError`.

    Instead of reading, the package can call you with every N samples
    (:meth:`on_samples`) or hand them to an ``async for`` loop
    (:meth:`stream`).
    """

    def __init__(self, _handle: int, _api_obj: _library.Api) -> None:
        # Use Device.open() or Device.simulator().
        self._api = _api_obj
        self._handle: Optional[int] = _handle
        self._cond = threading.Condition()
        self._busy = 0  # guarded by _cond: calls in progress on the handle
        self._closing = False  # guarded by _cond
        # The events thread of on_samples()/stream(), while it runs; guarded by _cond.
        self._pump: Optional[_Pump] = None
        # A callback's exception: kept, and raised once by the next call; guarded by _cond.
        self._callback_error: Optional[BaseException] = None
        self._pending_error: Optional[BaseException] = None
        self._finalizer = weakref.finalize(self, _finalize, _api_obj, _handle)

    # -- opening and closing ------------------------------------------------

    @classmethod
    def open(cls, port: Optional[str] = None) -> "Device":
        """Opens an instrument: the first one found when ``port`` is None or
        ``""``, else the one with that port name or USB serial text (a port
        name that discovery does not list is still tried)."""
        api = _api()
        handle = ctypes.c_void_p()
        arg = None if port is None else str(port).encode("utf-8")
        api.call("halvik_daq_open", arg, ctypes.byref(handle))
        assert handle.value is not None
        return cls(handle.value, api)

    @classmethod
    def simulator(cls) -> "Device":
        """Opens a session on the built-in simulated instrument."""
        api = _api()
        handle = ctypes.c_void_p()
        api.call("halvik_daq_open_simulator", ctypes.byref(handle))
        assert handle.value is not None
        return cls(handle.value, api)

    @property
    def closed(self) -> bool:
        """True once :meth:`close` has freed the session."""
        return self._handle is None

    def close(self) -> None:
        """Stops acquisition and frees the session. Safe to call twice, and
        from a callback of :meth:`on_samples`.

        Ends :meth:`on_samples` callbacks and :meth:`stream` loops first
        (from another thread it waits for a callback in progress). Raises a
        callback's exception that no call has raised yet (see
        :attr:`callback_error`), once the session is freed.
        """
        pump = self._current_pump()
        if pump is not None:
            if threading.current_thread() is pump.thread:
                pump.request_stop(EndReason.CLOSE)
            else:
                pump.stop_and_wait_for_start(EndReason.CLOSE)
                self._halt_quietly()
                pump.thread.join()
        self._free()
        self._raise_pending()

    def _free(self) -> None:
        with self._cond:
            if self._closing:
                while self._handle is not None:
                    self._cond.wait()
                return
            if self._handle is None:
                return
            self._closing = True
            handle = self._handle
            busy = self._busy
        if busy:
            # Wakes reads and tares waiting on other threads.
            self._api.halvik_daq_stop(handle)
        with self._cond:
            while self._busy:
                self._cond.wait()
        self._finalizer.detach()
        self._api.halvik_daq_close(handle)
        with self._cond:
            self._handle = None
            self._cond.notify_all()

    def __enter__(self) -> "Device":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __repr__(self) -> str:
        if self._handle is None:
            return "<halvik_daq.Device closed>"
        return f"<halvik_daq.Device handle=0x{self._handle:x}>"

    def _label(self) -> str:
        return "closed" if self._handle is None else f"0x{self._handle:x}"

    @contextmanager
    def _session(self, check_pending: bool = True) -> Iterator[int]:
        with self._cond:
            pending = self._take_pending() if check_pending else None
            if pending is None:
                if self._handle is None or self._closing:
                    raise InvalidStateError("Device is closed", status=Status.INVALID_STATE)
                self._busy += 1
                handle = self._handle
        if pending is not None:
            raise pending
        try:
            yield handle
        finally:
            with self._cond:
                self._busy -= 1
                if self._busy == 0:
                    self._cond.notify_all()

    def _call(self, name: str, *args: Any) -> int:
        with self._session() as h:
            return self._api.call(name, h, *args)

    def _call_unchecked(self, name: str, *args: Any) -> int:
        # For the events thread: a callback's error is the caller's to see, not its own.
        with self._session(check_pending=False) as h:
            return self._api.call(name, h, *args)

    # -- the events thread's access -------------------------------------------

    def _take_pending(self) -> Optional[BaseException]:
        # Called with _cond held.
        error, self._pending_error = self._pending_error, None
        return error

    def _raise_pending(self) -> None:
        with self._cond:
            error = self._take_pending()
        if error is not None:
            raise error

    def _current_pump(self) -> Optional[_Pump]:
        with self._cond:
            return self._pump

    def _attach_pump(self, pump: _Pump) -> None:
        with self._cond:
            pending = self._take_pending()
            if pending is None:
                if self._handle is None or self._closing:
                    raise InvalidStateError("Device is closed", status=Status.INVALID_STATE)
                if self._pump is not None:
                    raise InvalidStateError(
                        "samples already go to Device.on_samples or Device.stream on this device; "
                        "stop them first (Device.stop())", status=Status.INVALID_STATE)
                self._pump = pump
                self._callback_error = None
        if pending is not None:
            raise pending

    def _pump_ended(self, pump: _Pump) -> None:
        with self._cond:
            if self._pump is pump:
                self._pump = None

    def _callback_failed(self, error: BaseException, thread_name: str) -> None:
        if hasattr(error, "add_note"):
            error.add_note(f"raised by a callback on the thread {thread_name!r}; acquisition was stopped")
        with self._cond:
            if self._callback_error is None:
                self._callback_error = error
            if self._pending_error is None:
                self._pending_error = error

    def _halt_quietly(self) -> None:
        """Stops acquisition, unless the session is already closed."""
        try:
            self._call_unchecked("halvik_daq_stop")
        except InvalidStateError:
            pass

    def _read_arrays_unchecked(self, addresses: List[int], max_samples: int, timeout_ms: int) -> int:
        count = ctypes.c_uint32()
        self._call_unchecked("halvik_daq_read_arrays", *addresses, max_samples, ctypes.byref(count), timeout_ms)
        return count.value

    def _refuse_reads_during_events(self, name: str) -> None:
        if self._current_pump() is not None:
            raise InvalidStateError(
                f"Device.{name}: the samples go to Device.on_samples or Device.stream while they run; "
                "stop them first (Device.stop())", status=Status.INVALID_STATE, function=None)

    # -- identity and configuration -------------------------------------------

    @property
    def info(self) -> DeviceInfo:
        """Identity of the instrument and state of the session."""
        r = S.HalvikDaqDeviceInfo()
        self._call("halvik_daq_get_info", ctypes.byref(r))
        return DeviceInfo._from_c(r)

    @property
    def unit(self) -> str:
        """Unit text of the sample values (``"count"`` when unscaled)."""
        return self.info.unit

    @property
    def sample_rate(self) -> float:
        """Sample rate in hertz. Setting it chooses the supported rate within
        0.05 Hz; refused while acquisition runs."""
        out = ctypes.c_double()
        self._call("halvik_daq_get_sample_rate", ctypes.byref(out))
        return out.value

    @sample_rate.setter
    def sample_rate(self, rate_hz: float) -> None:
        self._call("halvik_daq_set_sample_rate", float(rate_hz))

    @property
    def supported_rates(self) -> Tuple[float, ...]:
        """Rates this session accepts, in hertz."""
        count = ctypes.c_uint32()
        with self._session() as h:
            self._api.call("halvik_daq_get_supported_rates", h, None, 0, ctypes.byref(count))
            buf = (ctypes.c_double * max(count.value, 1))()
            self._api.call("halvik_daq_get_supported_rates", h, buf, count.value, ctypes.byref(count))
        return tuple(buf[: count.value])

    @property
    def sensor(self) -> Optional[SensorNameplate]:
        """The sensor nameplate in use, a :class:`SensorNameplate`, or None
        when none is configured. Assign a :class:`SensorNameplate` (or use
        :meth:`set_sensor`) to store one in the instrument; refused while
        acquisition runs."""
        r = S.HalvikDaqSensorConfig()
        self._call("halvik_daq_get_sensor", ctypes.byref(r))
        return SensorNameplate._from_c(r) if r.configured else None

    @sensor.setter
    def sensor(self, nameplate: SensorNameplate) -> None:
        if not isinstance(nameplate, SensorNameplate):
            raise InvalidArgumentError("sensor must be a SensorNameplate", status=Status.INVALID_ARGUMENT)
        r = nameplate._to_c()
        self._call("halvik_daq_set_sensor", ctypes.byref(r))

    def set_sensor(self, unit: Union[int, str], sensitivity: float, range: float, serial_number: int = 0,
                   configured: Optional[bool] = None) -> None:
        """Stores a sensor nameplate: ``unit`` a unit code or symbol
        (``"N"``), ``sensitivity`` in mV/V, ``range`` full scale in the
        unit."""
        code = unit_code(unit) if isinstance(unit, str) else int(unit)
        self.sensor = SensorNameplate(code, sensitivity, range, serial_number, configured)

    @property
    def scaling_mode(self) -> Union[ScalingMode, int]:
        """The scaling in force: ``NAMEPLATE``, ``PORTABLE_CALIBRATION`` or
        ``RAW`` (an int for a mode this package does not know).

        Assign a :class:`ScalingMode` (``AUTO`` included), its value or its
        name to ask for one; allowed while acquisition runs. The names are
        those of ``halvik-daq --scaling``, ``"auto"``, ``"nameplate"``,
        ``"portable"`` and ``"raw"``, in any case; the members' names
        (``"portable_calibration"``) work too::

            dev.scaling_mode = "portable"
        """
        out = ctypes.c_int32()
        self._call("halvik_daq_get_scaling_mode", ctypes.byref(out))
        try:
            return ScalingMode(out.value)
        except ValueError:
            return out.value

    @scaling_mode.setter
    def scaling_mode(self, mode: Union[ScalingMode, int, str]) -> None:
        if isinstance(mode, str):
            mode = ScalingMode.from_name(mode)
        mode = int(mode)
        if not -(2**31) <= mode < 2**31:
            raise InvalidArgumentError(f"invalid scaling mode {mode}", status=Status.INVALID_ARGUMENT)
        self._call("halvik_daq_set_scaling_mode", mode)

    @property
    def excitation_preheat(self) -> bool:
        """True when the bridge excitation is kept on between acquisitions."""
        out = ctypes.c_int32()
        self._call("halvik_daq_get_excitation_preheat", ctypes.byref(out))
        return bool(out.value)

    @excitation_preheat.setter
    def excitation_preheat(self, enabled: bool) -> None:
        self._call("halvik_daq_set_excitation_preheat", 1 if enabled else 0)

    # -- TEDS -----------------------------------------------------------------

    def read_teds(self) -> TedsInfo:
        """Reads the connected sensor's TEDS. A missing or unreadable TEDS is
        reported in the record (``valid`` False), not raised; refused while
        acquisition runs."""
        r = S.HalvikDaqTedsInfo()
        self._call("halvik_daq_read_teds", ctypes.byref(r))
        return TedsInfo._from_c(r)

    def apply_teds(self) -> None:
        """Uses the sensor's TEDS nameplate for this session and switches to
        nameplate scaling; refused while acquisition runs."""
        self._call("halvik_daq_apply_teds")

    # -- acquisition ----------------------------------------------------------

    def start(self) -> "Device":
        """Starts acquisition (clears the buffer and the counters, keeps the
        tare) and returns the device. Starting a running session does
        nothing; starting after a failure restarts."""
        self._call("halvik_daq_start")
        return self

    def stop(self) -> None:
        """Stops acquisition; buffered samples stay readable.

        Also ends :meth:`on_samples` callbacks and :meth:`stream` loops: from
        another thread it waits for a callback in progress; from a callback
        it returns at once and no callback follows. Raises a callback's
        exception that no call has raised yet (see :attr:`callback_error`),
        once acquisition is stopped.
        """
        pump = self._current_pump()
        if pump is not None and threading.current_thread() is not pump.thread:
            pump.stop_and_wait_for_start(EndReason.STOP)
        elif pump is not None:
            pump.request_stop(EndReason.STOP)
        if self.closed:
            self._raise_pending()
        try:
            self._call_unchecked("halvik_daq_stop")
        finally:
            if pump is not None:
                pump.join_unless_current()
        self._raise_pending()

    @contextmanager
    def acquiring(self) -> Iterator["Device"]:
        """``with dev.acquiring():`` starts acquisition and stops it at the end."""
        self.start()
        try:
            yield self
        finally:
            if not self.closed:
                self.stop()

    @property
    def stats(self) -> Stats:
        """Acquisition counters since the last start."""
        r = S.HalvikDaqStats()
        self._call("halvik_daq_get_stats", ctypes.byref(r))
        return Stats._from_c(r)

    # -- batches by callback or by asyncio ----------------------------------------

    def on_samples(self, callback: SampleCallback, every: int, *, on_gap: Optional[GapHandler] = None,
                   on_failure: Optional[FailureHandler] = None,
                   on_end: Optional[EndHandler] = None) -> SampleEvents:
        """Calls ``callback(batch)`` with every ``every`` samples, on a
        thread of the package, until :meth:`stop` or :meth:`close`::

            def show(batch):
                print(batch.times[0], batch.values.mean())

            events = dev.on_samples(show, every=480)
            ...
            dev.stop()

        Starts acquisition when it is not running, then one thread for the
        device, its *events thread*, which reads the library's buffer and
        calls ``callback`` with a :class:`Samples` block of exactly ``every``
        samples at a time, in order: no sample is skipped, repeated or moved
        across batches. Every callback runs on that thread (``events.thread``),
        never on the library's reader thread nor on yours; one at a time.

        While the callbacks run, the device's own reads (:meth:`read` and
        the like) raise :class:`InvalidStateError`, so that no sample goes
        elsewhere; the other calls work, from any thread and from the
        callbacks.

        Events, each a handler called on the same thread (all optional):

        - ``on_gap(GapEvent)`` before the batch holding a sample that comes
          after lost samples (flag ``DISCONTINUITY``, 0x02), with its index
          in the run and, when known, how many were lost. A callback slower
          than the acquisition makes the library's buffer (131072 samples)
          overflow: that shows as such a gap, never as silent loss.
        - ``on_failure(FailureEvent)`` when the acquisition fails (the
          instrument unplugged, frames lost): the library's status, text and
          English meaning. The callbacks end then; the device's next read
          raises the same failure.
        - ``on_end(EndEvent)`` once, when the callbacks end for any reason,
          with the samples of the unfinished batch (fewer than ``every``,
          never passed to ``callback``).

        :meth:`stop` and :meth:`close` end the callbacks; they may be called
        from a callback, and no callback follows (samples still buffered
        stay readable after :meth:`stop`). An exception raised by a callback
        stops acquisition; it is kept in :attr:`callback_error` and raised
        again, with its traceback, by the next call on the device.

        :param callback: called with each batch, a :class:`Samples`.
        :param every: samples per batch, at least 1.
        :param on_gap: called with a :class:`GapEvent` before the batch that
            holds the sample after a gap.
        :param on_failure: called with a :class:`FailureEvent` when the
            acquisition fails.
        :param on_end: called with the :class:`EndEvent`, once.
        :returns: a :class:`SampleEvents` to wait for the end or to stop.
        :raises InvalidStateError: when callbacks or a stream already run on
            the device, or it is closed.
        """
        return start_callbacks(self, callback, every, on_gap, on_failure, on_end)

    def stream(self, every: int, *, queue_size: Optional[int] = None, on_gap: Optional[GapHandler] = None,
               on_failure: Optional[FailureHandler] = None, on_end: Optional[EndHandler] = None) -> SampleStream:
        """Batches of exactly ``every`` samples for ``async for`` on an
        asyncio event loop, which never waits for the instrument::

            async with dev.stream(every=480) as batches:
                async for batch in batches:
                    print(batch.times[0], batch.values.mean())

        The device's events thread (see :meth:`on_samples`) starts acquisition
        when it is not running, reads, and hands whole batches to the loop
        through a queue of ``queue_size`` batches (default: about two seconds
        of acquisition, at least 4). When the consumer falls behind and the
        queue is full, the oldest batch makes room, as in the library's own
        buffer: its samples are counted (:attr:`SampleStream.lost`) and the
        next batch the loop gets carries ``DISCONTINUITY`` (0x02) on its first
        sample, after a :class:`GapEvent` of cause ``CONSUMER``.

        ``on_gap``, ``on_failure`` and ``on_end`` are as in
        :meth:`on_samples`, but run on the event loop, in the consuming task,
        before the batch they concern; they may be coroutine functions. When
        acquisition fails, the loop raises the library's exception after
        ``on_failure`` and ``on_end``. The stream ends, and acquisition
        stops, when the ``async with`` block ends (or the stream object is
        dropped after a plain ``async for``), when the loop raises, or on
        :meth:`stop` and :meth:`close` (after the batches already queued).

        :param every: samples per batch, at least 1.
        :param queue_size: batches the queue holds, at least 1.
        :param on_gap: called (or awaited) with a :class:`GapEvent`.
        :param on_failure: called (or awaited) with a :class:`FailureEvent`.
        :param on_end: called (or awaited) with the :class:`EndEvent`, once.
        :returns: a :class:`SampleStream`; the events thread starts at the
            first ``async for`` step or ``async with``.
        """
        return SampleStream(self, every, queue_size=queue_size, on_gap=on_gap, on_failure=on_failure,
                            on_end=on_end)

    @property
    def callback_error(self) -> Optional[BaseException]:
        """The exception that a callback of :meth:`on_samples` raised, which
        stopped acquisition; None when none did. It is also raised again, with
        its traceback, by the next call on the device (once). Cleared when
        new callbacks or a new stream start."""
        with self._cond:
            return self._callback_error

    # -- reading --------------------------------------------------------------

    def read(self, max_samples: int = 4096, timeout: Timeout = 1.0) -> Samples:
        """Takes up to ``max_samples`` of the oldest buffered samples: what
        is buffered, up to that many, so often fewer. Waits up to ``timeout``
        seconds for the first one when none is buffered (0: no wait, None:
        no limit). Returns a :class:`Samples` block of NumPy arrays, empty
        when the wait ran out. For an exact duration use :meth:`read_for`.

        After :meth:`stop` the remaining samples are still delivered; then
        :class:`InvalidStateError`. A failure of the acquisition is raised
        once the samples before it have been read.
        """
        n = _count(max_samples)
        times = np.empty(n, np.float64)
        values = np.empty(n, np.float64)
        raw = np.empty(n, np.int32)
        flags = np.empty(n, np.uint32)
        got = self.read_into(times, values, raw, flags, timeout=timeout)
        return Samples(_trimmed(times, got), _trimmed(values, got), _trimmed(raw, got), _trimmed(flags, got))

    def read_into(self, times: Optional[NDArray[np.float64]] = None, values: Optional[NDArray[np.float64]] = None,
                  raw: Optional[NDArray[np.int32]] = None, flags: Optional[NDArray[np.uint32]] = None, *,
                  max_samples: Optional[int] = None, timeout: Timeout = 1.0) -> int:
        """Fills caller arrays in place (float64 times and values, int32 raw,
        uint32 flags; any may be None and is then skipped, the samples are
        consumed all the same). All given arrays must have the same length,
        which is the maximum count unless ``max_samples`` is smaller. Takes
        what is buffered, up to that count, waiting as :meth:`read` does.
        Returns the number of samples written."""
        self._refuse_reads_during_events("read_into")
        arrays = {"times": times, "values": values, "raw": raw, "flags": flags}
        pointers = [_pointer(a, k) for k, a in arrays.items()]
        lengths = {len(a) for a in arrays.values() if a is not None}
        if len(lengths) > 1:
            raise InvalidArgumentError("the arrays must have the same length", status=Status.INVALID_ARGUMENT)
        if max_samples is None:
            if not lengths:
                raise InvalidArgumentError("give an array or max_samples", status=Status.INVALID_ARGUMENT)
            max_samples = _count(lengths.pop())
        else:
            max_samples = _count(max_samples)
            if lengths and max_samples > min(lengths):
                raise InvalidArgumentError("max_samples exceeds the arrays' length", status=Status.INVALID_ARGUMENT)
        ms = _timeout_ms(timeout)
        count = ctypes.c_uint32()
        self._call("halvik_daq_read_arrays", *pointers, max_samples, ctypes.byref(count), ms)
        return count.value

    def read_records(self, max_samples: int = 4096, timeout: Timeout = 1.0) -> NDArray[np.void]:
        """As :meth:`read` (up to ``max_samples``, what is buffered), but one
        NumPy structured array of records with the fields ``time_s``,
        ``value``, ``raw``, ``flags`` (the C record's layout,
        :data:`SAMPLE_DTYPE`)."""
        self._refuse_reads_during_events("read_records")
        n = _count(max_samples)
        out = np.empty(n, SAMPLE_DTYPE)
        count = ctypes.c_uint32()
        self._call("halvik_daq_read", out.ctypes.data if n else None, n, ctypes.byref(count), _timeout_ms(timeout))
        return _trimmed(out, count.value)

    def read_latest(self, timeout: Timeout = 1.0) -> Sample:
        """The newest sample; older buffered ones are discarded (the next
        sample then carries ``DISCONTINUITY``). Raises
        :class:`DaqTimeoutError` (a ``TimeoutError``) when none arrives in
        time."""
        self._refuse_reads_during_events("read_latest")
        r = S.HalvikDaqSample()
        self._call("halvik_daq_read_latest", ctypes.byref(r), _timeout_ms(timeout))
        return Sample(r.time_s, r.value, r.raw, r.flags)

    def read_for(self, seconds: float, chunk: int = 8192, *, late: float = 10.0) -> Samples:
        """Reads ``seconds`` of acquisition and returns it as one
        :class:`Samples` block.

        The duration is acquisition time, counted in samples: exactly
        round(seconds × the session's sample rate) samples, however long the
        host takes to receive them (acquisition must be running; samples
        already buffered count). The wait for them is bounded: when they have
        not all arrived ``late`` seconds after the duration would have passed,
        :class:`DaqTimeoutError` is raised, with the samples read so far in
        its ``samples`` attribute. Samples beyond the count stay buffered for
        the next read.
        """
        seconds = float(seconds)
        if not math.isfinite(seconds) or seconds < 0:
            raise InvalidArgumentError(f"seconds must be a finite number >= 0, not {seconds!r}",
                                       status=Status.INVALID_ARGUMENT)
        wanted = round(seconds * self.sample_rate)
        chunk = max(1, _count(chunk, "chunk"))
        parts: List[Samples] = []
        got = 0
        deadline = time.monotonic() + seconds + float(late)
        while got < wanted:
            left = deadline - time.monotonic()
            if left <= 0:
                partial = _joined(parts)
                error = DaqTimeoutError(
                    f"read_for: {got} of {wanted} samples arrived within {seconds + float(late):g} s",
                    status=Status.TIMEOUT, function="halvik_daq_read_arrays")
                error.samples = partial  # type: ignore[attr-defined]
                raise error
            part = self.read(min(chunk, wanted - got), timeout=min(left, 0.5))
            parts.append(part)
            got += len(part)
        return _joined(parts)

    def batches(self, max_samples: int = 4096, timeout: Timeout = 1.0, *,
                seconds: Optional[float] = None) -> Iterator[Samples]:
        """Yields :class:`Samples` blocks as they arrive while acquisition
        runs::

            with dev.acquiring():
                for batch in dev.batches(seconds=10):
                    plot(batch.times, batch.values)

        Each block holds what is buffered, up to ``max_samples`` samples; a
        wait of ``timeout`` seconds that brings none yields nothing and waits
        again. With ``seconds``, the iteration ends after that much
        acquisition time (round(seconds × rate) samples, counted as in
        :meth:`read_for`); without it, it ends when acquisition is stopped
        (from another thread, or by the loop's body) and the buffered samples
        have been yielded. Breaking out of the loop leaves acquisition
        running. For blocks of an exact size, called back or in ``async
        for``, see :meth:`on_samples` and :meth:`stream`.
        """
        left = None if seconds is None else round(float(seconds) * self.sample_rate)
        n = _count(max_samples)
        while left is None or left > 0:
            try:
                block = self.read(n if left is None else min(n, left), timeout=timeout)
            except InvalidStateError:
                if left is None and not self.closed and not self.info.streaming:
                    return  # stopped, and everything buffered was delivered
                raise
            if len(block):
                if left is not None:
                    left -= len(block)
                yield block

    def capture(self, trigger: Union[str, TriggerRule], pre: float = 0.0, post: float = 1.0,
                timeout: Optional[float] = None) -> Capture:
        """Waits for a trigger and returns the samples around it as a Capture (a Samples block)::

            cap = dev.capture("value>=500,hysteresis=5", pre=0.1, post=0.5, timeout=30)
            print(cap.trigger_index, cap.trigger_time, cap.peak())

        `trigger` is a rule text or a TriggerRule (the rules of ``halvik-daq record --trigger``:
        value>=LEVEL, value<=LEVEL or abs(value)>=LEVEL, optionally ,hysteresis=H). The capture
        holds round(pre × rate) samples before the trigger sample (fewer only when acquisition had
        not yet delivered that many) and round(post × rate) from it on; ``trigger_index`` is the
        trigger sample's position in it. When acquisition is not running, it is started here and
        stopped at the end. Samples are examined from the oldest buffered one on; those read past
        the end of the post window are discarded.

        `timeout` bounds the wait for the trigger in seconds (None: wait until it comes); when it
        runs out, DaqTimeoutError. The post window's samples are then awaited like :meth:`read_for`
        (its duration plus 10 s), else DaqTimeoutError with the capture so far in its ``capture``.
        When acquisition is stopped meanwhile, the capture ends with what came (``complete``
        False).
        """
        from .triggers import capture

        return capture(self, trigger, pre, post, timeout)

    # -- tare -----------------------------------------------------------------

    def tare(self, duration: float = 0.0) -> float:
        """Zeroes the reading while acquisition runs and returns the offset:
        the newest valid value (``duration`` <= 0) or the mean of the valid
        values over min(duration, 10) seconds. Empties the buffer (the next
        sample then carries ``DISCONTINUITY`` when samples went unread)."""
        out = ctypes.c_double()
        self._call("halvik_daq_tare", float(duration), ctypes.byref(out))
        return out.value

    @property
    def tare_offset(self) -> float:
        """The offset subtracted from every value, in the values' unit.
        Setting it re-bases the buffered samples too."""
        return self.info.tare_offset

    @tare_offset.setter
    def tare_offset(self, offset: float) -> None:
        self._call("halvik_daq_set_tare_offset", float(offset))

    def clear_tare(self) -> None:
        """Sets the tare offset to zero."""
        self._call("halvik_daq_clear_tare")
