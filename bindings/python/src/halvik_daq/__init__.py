"""Python interface of the HALVIK VX3600 data-acquisition SDK.

A thin layer over the SDK's shared library (loaded with ctypes on first
use) that returns NumPy arrays and raises exceptions::

    import halvik_daq

    with halvik_daq.Device.simulator() as dev:   # or Device.open("/dev/ttyACM0")
        dev.start()
        s = dev.read(1000, timeout=1.0)              # what is buffered, up to 1000
        print(dev.unit, s.values.mean(), halvik_daq.flags.is_alarm(s.flags).sum())

:meth:`Device.on_samples` calls back with every N samples, :meth:`Device.stream`
gives them to ``async for`` (see :mod:`halvik_daq.events`).

The library is looked for in the file named by HALVIK_DAQ_LIBRARY, then
inside this package, then on the system path; :func:`library_path` says
which file is in use.

:func:`load` reads the HDF5 files of ``halvik-daq record`` (with h5py).
"""

from . import flags
from ._version import __version__
from .device import (
    Device,
    abi_version,
    discover,
    discover_ports,
    last_error,
    library_origin,
    library_path,
    load_library,
    sdk_version,
    supported_rates,
    unit_code,
    unit_symbol,
)
from .events import EndEvent, EndReason, FailureEvent, GapCause, GapEvent, SampleEvents, SampleStream
from .errors import (
    BufferTooSmallError,
    BusyError,
    DaqTimeoutError,
    DeviceIOError,
    HalvikDaqError,
    InvalidArgumentError,
    InvalidStateError,
    LibraryError,
    NotFoundError,
    Status,
    UnknownError,
    UnsupportedError,
    error_class,
    error_from_status,
)
from .flags import (
    ALARM,
    DISCONTINUITY,
    NOT_FINITE,
    OUT_OF_RANGE,
    SIMULATED,
    Flag,
    is_alarm,
    is_gap,
    is_invalid,
    is_not_finite,
    is_over_range,
    is_simulated,
    is_valid,
)
from .recording import GAP_ACQUISITION, GAP_RECORDER, RecordedCapture, RecordedInstrument, Recording, load
from .records import (
    SAMPLE_DTYPE,
    DeviceInfo,
    DeviceRecord,
    Extreme,
    Sample,
    Samples,
    ScalingMode,
    SensorNameplate,
    SensorType,
    Stats,
    TedsInfo,
)
from .triggers import Capture, TriggerDetector, TriggerRule

# Capacity of each session's sample buffer, in samples.
BUFFER_CAPACITY = 131072
# TedsInfo.result when the session has no TEDS support.
TEDS_RESULT_UNSUPPORTED = 2

__all__ = [
    "ALARM",
    "BUFFER_CAPACITY",
    "BufferTooSmallError",
    "BusyError",
    "Capture",
    "DISCONTINUITY",
    "DaqTimeoutError",
    "Device",
    "DeviceIOError",
    "DeviceInfo",
    "Extreme",
    "DeviceRecord",
    "EndEvent",
    "EndReason",
    "FailureEvent",
    "Flag",
    "GAP_ACQUISITION",
    "GAP_RECORDER",
    "GapCause",
    "GapEvent",
    "HalvikDaqError",
    "InvalidArgumentError",
    "InvalidStateError",
    "LibraryError",
    "NOT_FINITE",
    "NotFoundError",
    "OUT_OF_RANGE",
    "RecordedCapture",
    "RecordedInstrument",
    "Recording",
    "SAMPLE_DTYPE",
    "SIMULATED",
    "Sample",
    "SampleEvents",
    "SampleStream",
    "Samples",
    "ScalingMode",
    "SensorNameplate",
    "SensorType",
    "Stats",
    "Status",
    "TEDS_RESULT_UNSUPPORTED",
    "TedsInfo",
    "TriggerDetector",
    "TriggerRule",
    "UnknownError",
    "UnsupportedError",
    "abi_version",
    "discover",
    "discover_ports",
    "error_class",
    "error_from_status",
    "flags",
    "is_alarm",
    "is_gap",
    "is_invalid",
    "is_not_finite",
    "is_over_range",
    "is_simulated",
    "is_valid",
    "last_error",
    "library_origin",
    "library_path",
    "load",
    "load_library",
    "sdk_version",
    "supported_rates",
    "unit_code",
    "unit_symbol",
]
