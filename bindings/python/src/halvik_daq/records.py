"""Python value records for the C records."""

from __future__ import annotations

import enum
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Callable, Iterator, NamedTuple, Optional, Tuple, Type, TypeVar, Union

import numpy as np

from . import _structs as S
from . import flags as _flags

if TYPE_CHECKING:
    import pandas
    from numpy.typing import NDArray

    from .device import Device

# NumPy twin of HalvikDaqSample, for halvik_daq_read into a structured array.
SAMPLE_DTYPE = np.dtype(
    [("time_s", "<f8"), ("value", "<f8"), ("raw", "<i4"), ("flags", "<u4")], align=False
)


class ScalingMode(enum.IntEnum):
    """HalvikDaqScalingMode. ``AUTO`` is a request only; the scaling in force
    is one of the other three."""

    AUTO = 0
    NAMEPLATE = 1
    PORTABLE_CALIBRATION = 2
    RAW = 3

    @classmethod
    def from_name(cls, name: str) -> "ScalingMode":
        """The mode of a name, in any case: the names of ``halvik-daq
        --scaling`` (``"auto"``, ``"nameplate"``, ``"portable"``, ``"raw"``)
        or the members' (``"portable_calibration"``; ``"portable
        calibration"``, as ``halvik-daq info`` prints it, works too).

        :raises InvalidArgumentError: for another name.
        """
        key = " ".join(str(name).replace("_", " ").replace("-", " ").split()).upper()
        mode = _SCALING_NAMES.get(key)
        if mode is None:
            from .errors import InvalidArgumentError, Status

            known = ", ".join(repr(n) for n in ("auto", "nameplate", "portable", "raw"))
            raise InvalidArgumentError(f"unknown scaling mode {name!r} (known: {known})",
                                       status=Status.INVALID_ARGUMENT)
        return mode


# The tool's names first; the members' names, with spaces for underscores.
_SCALING_NAMES = {
    "AUTO": ScalingMode.AUTO,
    "NAMEPLATE": ScalingMode.NAMEPLATE,
    "PORTABLE": ScalingMode.PORTABLE_CALIBRATION,
    "PORTABLE CALIBRATION": ScalingMode.PORTABLE_CALIBRATION,
    "RAW": ScalingMode.RAW,
}


class SensorType(enum.IntEnum):
    """The kind of sensor a nameplate describes."""

    FORCE = 0
    ACCELERATION = 1
    DISPLACEMENT = 2
    VOLTAGE = 3


_E = TypeVar("_E", bound=enum.IntEnum)


def _enum_or_int(enum_cls: Type[_E], value: int) -> Union[_E, int]:
    try:
        return enum_cls(value)
    except ValueError:
        return int(value)


@dataclass(frozen=True)
class DeviceRecord:
    """One instrument found on USB."""

    port: str
    usb_serial: str

    def open(self) -> "Device":
        """Opens this instrument (by port name)."""
        from .device import Device

        return Device.open(self.port)


@dataclass(frozen=True)
class DeviceInfo:
    """Identity of the instrument and state of the session."""

    resource: str
    model: str
    vendor: str
    serial: str
    unit: str
    firmware: Tuple[int, int, int]
    simulated: bool
    streaming: bool
    teds_present: bool
    portable_calibration_stored: bool
    excitation_preheat_supported: bool
    excitation_preheat_enabled: bool
    active_scaling: Union[ScalingMode, int]
    gain: int
    sample_rate_hz: float
    tare_offset: float

    @property
    def firmware_version(self) -> str:
        """The firmware version as text, e.g. ``"1.0.3"``."""
        return "%d.%d.%d" % self.firmware

    @classmethod
    def _from_c(cls, r: S.HalvikDaqDeviceInfo) -> "DeviceInfo":
        return cls(
            resource=S.text(r.resource),
            model=S.text(r.model),
            vendor=S.text(r.vendor),
            serial=S.text(r.serial),
            unit=S.text(r.unit),
            firmware=(r.firmware_major, r.firmware_minor, r.firmware_patch),
            simulated=bool(r.simulated),
            streaming=bool(r.streaming),
            teds_present=bool(r.teds_present),
            portable_calibration_stored=bool(r.portable_calibration_stored),
            excitation_preheat_supported=bool(r.excitation_preheat_supported),
            excitation_preheat_enabled=bool(r.excitation_preheat_enabled),
            active_scaling=_enum_or_int(ScalingMode, r.active_scaling),
            gain=r.gain,
            sample_rate_hz=r.sample_rate_hz,
            tare_offset=r.tare_offset,
        )


@dataclass(frozen=True)
class SensorNameplate:
    """A bridge sensor's nameplate: unit code (see :func:`unit_symbol`),
    sensitivity in mV/V and full-scale range in the unit.

    When written, ``configured=None`` lets the library decide (configured
    when the sensitivity is non-zero and the range positive); ``True`` forces
    it. ``serial_number`` 0 means none. ``sensor_type`` is read only.
    """

    unit_code: int
    sensitivity: float
    range: float
    serial_number: int = 0
    configured: Optional[bool] = None
    sensor_type: Union[SensorType, int, None] = None

    @property
    def unit(self) -> str:
        """The unit's symbol, e.g. ``"N"``."""
        from .device import unit_symbol

        return unit_symbol(self.unit_code)

    @classmethod
    def _from_c(cls, r: S.HalvikDaqSensorConfig) -> "SensorNameplate":
        return cls(
            unit_code=r.unit_code,
            sensitivity=r.sensitivity,
            range=r.range,
            serial_number=r.serial_number,
            configured=bool(r.configured),
            sensor_type=_enum_or_int(SensorType, r.sensor_type),
        )

    def _to_c(self) -> S.HalvikDaqSensorConfig:
        r = S.HalvikDaqSensorConfig()
        r.configured = 1 if self.configured else 0
        r.unit_code = _u8(self.unit_code, "unit_code")
        r.serial_number = _u32(self.serial_number, "serial_number")
        r.sensitivity = float(self.sensitivity)
        r.range = float(self.range)
        return r


@dataclass(frozen=True)
class Stats:
    """Acquisition counters since the last start."""

    samples_received: int
    samples_dropped: int
    samples_invalid: int
    buffered: int
    buffer_capacity: int

    @classmethod
    def _from_c(cls, r: S.HalvikDaqStats) -> "Stats":
        return cls(
            r.samples_received, r.samples_dropped, r.samples_invalid, r.buffered, r.buffer_capacity
        )


@dataclass(frozen=True)
class TedsInfo:
    """Summary of a sensor's IEEE 1451.4 TEDS. The nameplate fields
    (unit_code to model) are filled only when a valid bridge template was
    decoded; ``bridge_type`` is then not None."""

    valid: bool
    result: int
    template_id: int
    unit_code: int
    bridge_type: Optional[int]
    manufacturer_id: int
    model_number: int
    serial_number: int
    range: float
    sensitivity: float
    impedance: float
    excitation_nominal: float
    unit_symbol: str
    calibration_date: str
    manufacturer: str
    model: str

    @classmethod
    def _from_c(cls, r: S.HalvikDaqTedsInfo) -> "TedsInfo":
        return cls(
            valid=bool(r.valid),
            result=r.result,
            template_id=r.template_id,
            unit_code=r.unit_code,
            bridge_type=None if r.bridge_type == 255 else r.bridge_type,
            manufacturer_id=r.manufacturer_id,
            model_number=r.model_number,
            serial_number=r.serial_number,
            range=r.range,
            sensitivity=r.sensitivity,
            impedance=r.impedance,
            excitation_nominal=r.excitation_nominal,
            unit_symbol=S.text(r.unit_symbol),
            calibration_date=S.text(r.calibration_date),
            manufacturer=S.text(r.manufacturer),
            model=S.text(r.model),
        )


class Sample(NamedTuple):
    """One sample: time in seconds since the start, tared value in the
    session's unit, raw reading, flag bits (see :mod:`halvik_daq.flags`)."""

    time_s: float
    value: float
    raw: int
    flags: int


@dataclass(frozen=True)
class Extreme:
    """A held sample: its position in the block, its time and its value."""

    index: int
    time_s: float
    value: float


class Samples:
    """A block of samples as parallel NumPy arrays of equal length: ``times``
    and ``values`` float64, ``raw`` int32, ``flags`` uint32.

    ``len()`` is the number of samples; the block unpacks into its four
    arrays: ``times, values, raw, flags = device.read()``.
    """

    __slots__ = ("times", "values", "raw", "flags")

    times: NDArray[np.float64]
    """Sample times in seconds since the start of acquisition."""
    values: NDArray[np.float64]
    """Tared values in the session's unit."""
    raw: NDArray[np.int32]
    """Raw readings."""
    flags: NDArray[np.uint32]
    """Flag bits, see :mod:`halvik_daq.flags`."""

    def __init__(self, times: NDArray[np.float64], values: NDArray[np.float64], raw: NDArray[np.int32],
                 flags: NDArray[np.uint32]) -> None:
        self.times = times
        self.values = values
        self.raw = raw
        self.flags = flags

    def __len__(self) -> int:
        return len(self.times)

    def __iter__(self) -> Iterator[NDArray[Any]]:
        arrays: Tuple[NDArray[Any], ...] = (self.times, self.values, self.raw, self.flags)
        return iter(arrays)

    def __repr__(self) -> str:
        return f"Samples(count={len(self)})"

    def _extreme(self, pick: Callable[[NDArray[np.float64]], Any]) -> Optional[Extreme]:
        valid = np.isfinite(self.values) & _flags.is_valid(np.asarray(self.flags, np.uint32))
        if not valid.any():
            return None
        positions = np.flatnonzero(valid)
        i = int(positions[pick(self.values[positions])])
        return Extreme(i, float(self.times[i]), float(self.values[i]))

    def peak(self) -> Optional[Extreme]:
        """The largest valid value (alarm and not-finite samples do not count) as an Extreme
        (index, time_s, value), the first of equal ones; None without a valid sample."""
        return self._extreme(np.argmax)

    def valley(self) -> Optional[Extreme]:
        """The smallest valid value, as :meth:`peak`."""
        return self._extreme(np.argmin)

    def to_dataframe(self) -> "pandas.DataFrame":
        """The block as a pandas DataFrame with the columns ``time_s``,
        ``value``, ``raw`` and ``flags`` (the CSV's columns). Needs pandas
        (Debian: ``python3-pandas``).

        Read the flags column as ``df["flags"]``: ``df.flags`` is pandas' own
        attribute of every DataFrame, not the column::

            df = dev.read(1000).to_dataframe()   # up to 1000 samples
            gaps = df[(df["flags"] & halvik_daq.DISCONTINUITY) != 0]
        """
        try:
            import pandas as pd
        except ImportError:
            raise ImportError("to_dataframe() needs pandas (Debian: apt install python3-pandas; "
                              "elsewhere: pip install pandas)") from None
        return pd.DataFrame({"time_s": self.times, "value": self.values, "raw": self.raw, "flags": self.flags})


def _u8(value: int, name: str) -> int:
    value = int(value)
    if not 0 <= value <= 0xFF:
        raise ValueError(f"{name} must be in 0..255, not {value}")
    return value


def _u32(value: int, name: str) -> int:
    value = int(value)
    if not 0 <= value <= 0xFFFFFFFF:
        raise ValueError(f"{name} must be in 0..4294967295, not {value}")
    return value
