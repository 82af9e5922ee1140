"""Sessions on an instrument or on the simulator, and the library-wide calls."""

import ctypes
import math
import threading
import time
import weakref
from contextlib import contextmanager
from functools import lru_cache

import numpy as np

from . import _library
from . import _structs as S
from .errors import BufferTooSmallError, DaqTimeoutError, InvalidArgumentError, InvalidStateError, Status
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

_U32_MAX = 0xFFFFFFFF


def _api():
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


def load_library(path):
    """Uses the library at `path` from now on. Only before the first session
    is opened: sessions keep the library they were opened with."""
    api = _library.load(path)
    _library._api = api
    return api.path


def sdk_version() -> str:
    """The library's version text, HALVIK_DAQ_SDK_VERSION of the C header."""
    return _api().halvik_daq_sdk_version().decode("utf-8")


def abi_version() -> int:
    """The library's binary interface version."""
    return int(_api().halvik_daq_abi_version())


def last_error() -> str:
    """This thread's last error text of the library ("" after a success).
    The exceptions already carry it; this is for diagnostics."""
    return _api().last_error()


def unit_symbol(unit_code: int) -> str:
    """Symbol of a unit code of the units catalogue, e.g. 4 -> "N"; "" for a
    code without a unit."""
    code = int(unit_code)
    if not 0 <= code <= 255:
        raise InvalidArgumentError(f"unit code must be in 0..255, not {code}", status=Status.INVALID_ARGUMENT)
    return (_api().halvik_daq_unit_symbol(code) or b"").decode("utf-8", errors="replace")


@lru_cache(maxsize=None)
def _unit_codes():
    codes = {}
    for code in range(256):
        sym = unit_symbol(code)
        if sym and sym not in codes:
            codes[sym] = code
    return codes


def unit_code(symbol: str) -> int:
    """The unit code whose symbol is `symbol` (exact match), e.g. "N" -> 4."""
    try:
        return _unit_codes()[symbol]
    except KeyError:
        raise InvalidArgumentError(f"no unit with the symbol {symbol!r}", status=Status.INVALID_ARGUMENT) from None


def supported_rates() -> tuple:
    """The converter's full table of nominal sample rates in hertz. The rates
    a session accepts: :attr:`Device.supported_rates`."""
    api = _api()
    count = ctypes.c_uint32()
    api.call("halvik_daq_supported_rates", None, 0, ctypes.byref(count))
    buf = (ctypes.c_double * count.value)()
    api.call("halvik_daq_supported_rates", buf, count.value, ctypes.byref(count))
    return tuple(buf[: count.value])


def discover() -> list:
    """The instruments attached to USB, as DeviceRecord values."""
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
    """The same list as text: one "<port>\\t<usb serial>" line per instrument,
    joined by "\\n"; "" when there is none."""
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


def _timeout_ms(timeout):
    """Seconds (None: as long as the library allows) to whole milliseconds,
    rounded up so that a short positive time-out still waits."""
    if timeout is None:
        return _U32_MAX
    t = float(timeout)
    if math.isnan(t) or t < 0:
        raise InvalidArgumentError(f"timeout must be >= 0 seconds or None, not {timeout!r}", status=Status.INVALID_ARGUMENT)
    return min(_U32_MAX, math.ceil(t * 1000.0))


def _count(n, name="max_samples"):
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


def _pointer(array, name):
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
    return array.ctypes.data


def _trimmed(array, n):
    # A short read out of a large buffer would otherwise keep the whole
    # buffer alive for as long as the caller keeps the result.
    if n == len(array):
        return array
    return array[:n].copy() if n * 2 < len(array) else array[:n]


def _joined(parts):
    if not parts:
        return Samples(np.empty(0), np.empty(0), np.empty(0, np.int32), np.empty(0, np.uint32))
    if len(parts) == 1:
        return parts[0]
    return Samples(*(np.concatenate([getattr(p, k) for p in parts]) for k in Samples.__slots__))


def _finalize(api, handle):
    api.halvik_daq_close(handle)


# --------------------------------------------------------------------------
# Sessions


class Device:
    """A session on one instrument or on the simulator.

    Open it with :meth:`open` or :meth:`simulator`, preferably in a ``with``
    block, which closes the session (stopping acquisition) at the end::

        with halvik_daq.Device.simulator() as dev:
            dev.start()
            times, values, raw, flags = dev.read(1000, timeout=1.0)

    Any thread may use a device. :meth:`close` waits for calls that other
    threads are making on it (it stops acquisition first, which ends waiting
    reads) and then frees the session; later calls raise InvalidStateError.
    """

    def __init__(self, _handle, _api_obj):
        # Use Device.open() or Device.simulator().
        self._api = _api_obj
        self._handle = _handle
        self._cond = threading.Condition()
        self._busy = 0
        self._closing = False
        self._finalizer = weakref.finalize(self, _finalize, _api_obj, _handle)

    # -- opening and closing ------------------------------------------------

    @classmethod
    def open(cls, port=None):
        """Opens an instrument: the first one found when `port` is None or "",
        else the one with that port name or USB serial text (a port name
        that discovery does not list is still tried)."""
        api = _api()
        handle = ctypes.c_void_p()
        arg = None if port is None else str(port).encode("utf-8")
        api.call("halvik_daq_open", arg, ctypes.byref(handle))
        return cls(handle.value, api)

    @classmethod
    def simulator(cls):
        """Opens a session on the built-in simulated instrument."""
        api = _api()
        handle = ctypes.c_void_p()
        api.call("halvik_daq_open_simulator", ctypes.byref(handle))
        return cls(handle.value, api)

    @property
    def closed(self) -> bool:
        return self._handle is None

    def close(self):
        """Stops acquisition and frees the session. Safe to call twice."""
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

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def __repr__(self):
        if self._handle is None:
            return "<halvik_daq.Device closed>"
        return f"<halvik_daq.Device handle=0x{self._handle:x}>"

    @contextmanager
    def _session(self):
        with self._cond:
            if self._handle is None or self._closing:
                raise InvalidStateError("Device is closed", status=Status.INVALID_STATE)
            self._busy += 1
            handle = self._handle
        try:
            yield handle
        finally:
            with self._cond:
                self._busy -= 1
                if self._busy == 0:
                    self._cond.notify_all()

    def _call(self, name, *args):
        with self._session() as h:
            return self._api.call(name, h, *args)

    # -- identity and configuration -------------------------------------------

    @property
    def info(self) -> DeviceInfo:
        """Identity of the instrument and state of the session."""
        r = S.HalvikDaqDeviceInfo()
        self._call("halvik_daq_get_info", ctypes.byref(r))
        return DeviceInfo._from_c(r)

    @property
    def unit(self) -> str:
        """Unit text of the sample values ("count" when unscaled)."""
        return self.info.unit

    @property
    def sample_rate(self) -> float:
        """Sample rate in hertz. Setting it chooses the supported rate within
        0.05 Hz; refused while acquisition runs."""
        out = ctypes.c_double()
        self._call("halvik_daq_get_sample_rate", ctypes.byref(out))
        return out.value

    @sample_rate.setter
    def sample_rate(self, rate_hz):
        self._call("halvik_daq_set_sample_rate", float(rate_hz))

    @property
    def supported_rates(self) -> tuple:
        """Rates this session accepts, in hertz."""
        count = ctypes.c_uint32()
        with self._session() as h:
            self._api.call("halvik_daq_get_supported_rates", h, None, 0, ctypes.byref(count))
            buf = (ctypes.c_double * max(count.value, 1))()
            self._api.call("halvik_daq_get_supported_rates", h, buf, count.value, ctypes.byref(count))
        return tuple(buf[: count.value])

    @property
    def sensor(self):
        """The sensor nameplate in use, a SensorNameplate, or None when none
        is configured. Assign a SensorNameplate (or use :meth:`set_sensor`) to
        store one in the instrument; refused while acquisition runs."""
        r = S.HalvikDaqSensorConfig()
        self._call("halvik_daq_get_sensor", ctypes.byref(r))
        return SensorNameplate._from_c(r) if r.configured else None

    @sensor.setter
    def sensor(self, nameplate):
        if not isinstance(nameplate, SensorNameplate):
            raise InvalidArgumentError("sensor must be a SensorNameplate", status=Status.INVALID_ARGUMENT)
        r = nameplate._to_c()
        self._call("halvik_daq_set_sensor", ctypes.byref(r))

    def set_sensor(self, unit, sensitivity, range, serial_number=0, configured=None):
        """Stores a sensor nameplate: `unit` a unit code or symbol ("N"),
        `sensitivity` in mV/V, `range` full scale in the unit."""
        code = unit_code(unit) if isinstance(unit, str) else int(unit)
        self.sensor = SensorNameplate(code, sensitivity, range, serial_number, configured)

    @property
    def scaling_mode(self) -> ScalingMode:
        """The scaling in force (NAMEPLATE, PORTABLE_CALIBRATION or RAW).
        Assign a ScalingMode (AUTO included), its value or its name to ask for
        one; allowed while acquisition runs."""
        out = ctypes.c_int32()
        self._call("halvik_daq_get_scaling_mode", ctypes.byref(out))
        try:
            return ScalingMode(out.value)
        except ValueError:
            return out.value

    @scaling_mode.setter
    def scaling_mode(self, mode):
        if isinstance(mode, str):
            try:
                mode = ScalingMode[mode.upper()]
            except KeyError:
                raise InvalidArgumentError(f"unknown scaling mode {mode!r}", status=Status.INVALID_ARGUMENT) from None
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
    def excitation_preheat(self, enabled):
        self._call("halvik_daq_set_excitation_preheat", 1 if enabled else 0)

    # -- TEDS -----------------------------------------------------------------

    def read_teds(self) -> TedsInfo:
        """Reads the connected sensor's TEDS. A missing or unreadable TEDS is
        reported in the record (``valid`` False), not raised."""
        r = S.HalvikDaqTedsInfo()
        self._call("halvik_daq_read_teds", ctypes.byref(r))
        return TedsInfo._from_c(r)

    def apply_teds(self):
        """Uses the sensor's TEDS nameplate for this session and switches to
        nameplate scaling."""
        self._call("halvik_daq_apply_teds")

    # -- acquisition ----------------------------------------------------------

    def start(self):
        """Starts acquisition (clears the buffer and the counters, keeps the
        tare). Starting a running session does nothing."""
        self._call("halvik_daq_start")
        return self

    def stop(self):
        """Stops acquisition; buffered samples stay readable."""
        self._call("halvik_daq_stop")

    @contextmanager
    def acquiring(self):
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

    # -- reading --------------------------------------------------------------

    def read(self, max_samples=4096, timeout=1.0) -> Samples:
        """Takes up to `max_samples` of the oldest buffered samples, waiting
        up to `timeout` seconds for the first one (0: no wait, None: no
        limit). Returns a Samples block of NumPy arrays, empty when the wait
        ran out. After :meth:`stop` the remaining samples are still delivered;
        then InvalidStateError."""
        n = _count(max_samples)
        times = np.empty(n, np.float64)
        values = np.empty(n, np.float64)
        raw = np.empty(n, np.int32)
        flags = np.empty(n, np.uint32)
        got = self.read_into(times, values, raw, flags, timeout=timeout)
        return Samples(_trimmed(times, got), _trimmed(values, got), _trimmed(raw, got), _trimmed(flags, got))

    def read_into(self, times=None, values=None, raw=None, flags=None, *, max_samples=None, timeout=1.0) -> int:
        """Fills caller arrays in place (float64 times and values, int32 raw,
        uint32 flags; any may be None and is then skipped, the samples are
        consumed all the same). All given arrays must have the same length,
        which is the maximum count unless `max_samples` is smaller. Returns
        the number of samples written."""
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

    def read_records(self, max_samples=4096, timeout=1.0) -> np.ndarray:
        """As :meth:`read`, but one NumPy structured array of records with the
        fields time_s, value, raw, flags (the C record's layout)."""
        n = _count(max_samples)
        out = np.empty(n, SAMPLE_DTYPE)
        count = ctypes.c_uint32()
        self._call("halvik_daq_read", out.ctypes.data if n else None, n, ctypes.byref(count), _timeout_ms(timeout))
        return _trimmed(out, count.value)

    def read_latest(self, timeout=1.0) -> Sample:
        """The newest sample; older buffered ones are discarded. Raises
        DaqTimeoutError (a TimeoutError) when none arrives in time."""
        r = S.HalvikDaqSample()
        self._call("halvik_daq_read_latest", ctypes.byref(r), _timeout_ms(timeout))
        return Sample(r.time_s, r.value, r.raw, r.flags)

    def read_for(self, seconds, chunk=8192, *, late=10.0) -> Samples:
        """Reads `seconds` of acquisition and returns it as one Samples block.

        The duration is acquisition time, counted in samples: exactly
        round(seconds × the session's sample rate) samples, however long the
        host takes to receive them (acquisition must be running; samples
        already buffered count). The wait for them is bounded: when they have
        not all arrived `late` seconds after the duration would have passed,
        DaqTimeoutError is raised, with the samples read so far in its
        ``samples`` attribute. Samples beyond the count stay buffered for the
        next read.
        """
        seconds = float(seconds)
        if not math.isfinite(seconds) or seconds < 0:
            raise InvalidArgumentError(f"seconds must be a finite number >= 0, not {seconds!r}",
                                       status=Status.INVALID_ARGUMENT)
        wanted = round(seconds * self.sample_rate)
        chunk = max(1, _count(chunk, "chunk"))
        parts = []
        got = 0
        deadline = time.monotonic() + seconds + float(late)
        while got < wanted:
            left = deadline - time.monotonic()
            if left <= 0:
                partial = _joined(parts)
                error = DaqTimeoutError(
                    f"read_for: {got} of {wanted} samples arrived within {seconds + float(late):g} s",
                    status=Status.TIMEOUT, function="halvik_daq_read_arrays")
                error.samples = partial
                raise error
            part = self.read(min(chunk, wanted - got), timeout=min(left, 0.5))
            parts.append(part)
            got += len(part)
        return _joined(parts)

    def batches(self, max_samples=4096, timeout=1.0, *, seconds=None):
        """Yields Samples blocks as they arrive while acquisition runs::

            with dev.acquiring():
                for batch in dev.batches(seconds=10):
                    plot(batch.times, batch.values)

        Each block holds up to `max_samples` samples; a wait of `timeout`
        seconds that brings none yields nothing and waits again. With
        `seconds`, the iteration ends after that much acquisition time
        (round(seconds × rate) samples, counted as in :meth:`read_for`);
        without it, it ends when acquisition is stopped (from another thread,
        or by the loop's body) and the buffered samples have been yielded.
        Breaking out of the loop leaves acquisition running.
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

    def capture(self, trigger, pre=0.0, post=1.0, timeout=None):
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

    def tare(self, duration=0.0) -> float:
        """Zeroes the reading while acquisition runs and returns the offset:
        the newest valid value (duration <= 0) or the mean of the valid values
        over min(duration, 10) seconds. Empties the buffer."""
        out = ctypes.c_double()
        self._call("halvik_daq_tare", float(duration), ctypes.byref(out))
        return out.value

    @property
    def tare_offset(self) -> float:
        """The offset subtracted from every value, in the values' unit.
        Setting it re-bases the buffered samples too."""
        return self.info.tare_offset

    @tare_offset.setter
    def tare_offset(self, offset):
        self._call("halvik_daq_set_tare_offset", float(offset))

    def clear_tare(self):
        """Sets the tare offset to zero."""
        self._call("halvik_daq_clear_tare")
