"""Reading the HDF5 files that ``halvik-daq record`` writes, also while they are being written.

::

    rec = halvik_daq.load("test.h5")
    for name, inst in rec.items():
        print(name, len(inst), inst.unit, inst.values.mean(), inst.stats["samples_lost_by_recorder"])
    df = rec["HV36A0042"].to_dataframe()        # with pandas

A recording made with ``halvik-daq record --trigger`` holds captures instead:
``rec["HV36A0042"].captures`` lists them as :class:`RecordedCapture`.

Reading needs h5py (Debian: ``python3-h5py``), DataFrames pandas; the rest of the package works
without either.
"""

from __future__ import annotations

import os
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, Dict, Iterator, List, Mapping, Tuple, Union

import numpy as np

if TYPE_CHECKING:
    import pandas
    from numpy.typing import NDArray

# HDF5 datasets of every instrument, in the order of Samples.
_SAMPLE_DATASETS = ("time_s", "value", "raw", "flags")

# Statistics attributes: rewritten while the file is written, final once ``complete`` is set.
STATS_ATTRIBUTES = (
    "samples_written",
    "samples_received",
    "samples_dropped",
    "samples_invalid",
    "samples_lost_by_recorder",
    "samples_after_end",
    "gaps",
    "time_offset_s",
    "start_call_s",
    "failure_status",
)

# ``gaps["source"]``: who lost the samples before a gap.
GAP_ACQUISITION = 1  # before the recorder read them (the SDK's buffer, the instrument)
GAP_RECORDER = 2  # read, but not written: the writer had fallen behind

GAP_DTYPE = np.dtype([("index", "<u8"), ("time_s", "<f8"), ("lost", "<u8"), ("source", "u1")])


def _h5py() -> Any:
    try:
        import h5py  # noqa: PLC0415 - optional: only load() needs it
    except ImportError as e:
        raise ImportError(
            "halvik_daq.load() needs h5py to read HDF5 files (Debian: apt install python3-h5py; "
            "elsewhere: pip install h5py)"
        ) from e
    return h5py


def _plain(value: Any) -> Any:
    """An attribute as a plain Python value: str, int, float, bool or a list of them."""
    if isinstance(value, bytes):
        return value.decode("utf-8", errors="replace")
    if isinstance(value, np.ndarray):
        return [_plain(v) for v in value.tolist()]
    if isinstance(value, np.generic):
        return value.item()
    return value


def _attributes(obj: Any) -> Dict[str, Any]:
    return {name: _plain(obj.attrs[name]) for name in obj.attrs}


@dataclass(frozen=True)
class RecordedCapture:
    """One capture of a recording made with ``halvik-daq record --trigger``: its samples, where
    samples were lost inside it (``gaps``, indices from its first sample) and its ``attributes``
    (run_index, trigger_time_s, trigger_source, level, direction, pre_samples, post_samples,
    complete, peak, peak_time_s, valley, valley_time_s, ...)."""

    name: str  # "capture_0001"
    times: NDArray[np.float64]
    values: NDArray[np.float64]
    raw: NDArray[np.int32]
    flags: NDArray[np.uint32]
    gaps: NDArray[np.void]
    attributes: Dict[str, Any] = field(repr=False)

    def __len__(self) -> int:
        return len(self.times)

    @property
    def trigger_index(self) -> int:
        """The trigger sample's position in the capture (the samples before it)."""
        return int(self.attributes["pre_samples"])

    @property
    def run_index(self) -> int:
        """The trigger sample's index among the samples the recorder read; -1 when the run ended
        before this instrument reached the trigger's time."""
        return int(self.attributes["run_index"])

    @property
    def complete(self) -> bool:
        """Whether the post window is full (False: the run ended inside it)."""
        return bool(self.attributes.get("complete", 0))


@dataclass(frozen=True)
class RecordedInstrument:
    """One instrument of a recording: its samples as NumPy arrays, where samples were lost
    (``gaps``), its description (``metadata``) and its statistics (``stats``). In a recording
    made with a trigger the arrays are empty and ``captures`` holds the samples."""

    name: str
    times: NDArray[np.float64]  # seconds from the recording's common start
    values: NDArray[np.float64]  # in ``unit``
    raw: NDArray[np.int32]
    flags: NDArray[np.uint32]  # HALVIK_DAQ_FLAG_* bits (see halvik_daq.Flag)
    gaps: NDArray[np.void]  # GAP_DTYPE rows: index, time_s, lost, source
    metadata: Dict[str, Any] = field(repr=False)
    stats: Dict[str, Any] = field(repr=False)
    captures: Tuple[RecordedCapture, ...] = field(default=(), repr=False)

    def __len__(self) -> int:
        return len(self.times)

    @property
    def unit(self) -> str:
        """Unit of the values."""
        return str(self.metadata.get("unit", ""))

    @property
    def sample_rate(self) -> float:
        """Sample rate in hertz."""
        return float(self.metadata.get("sample_rate_hz", 0.0))

    @property
    def serial(self) -> str:
        """The instrument's serial number."""
        return str(self.metadata.get("serial", ""))

    def to_dataframe(self) -> "pandas.DataFrame":
        """The samples as a pandas DataFrame with the columns ``time_s``, ``value``, ``raw`` and
        ``flags`` (as :meth:`Samples.to_dataframe` and the CSV of ``halvik-daq stream``);
        ``attrs`` holds the metadata and the statistics. Needs pandas (Debian:
        ``python3-pandas``). Read the flags as ``df["flags"]`` (``df.flags`` is pandas' own
        attribute)."""
        try:
            import pandas as pd  # noqa: PLC0415 - optional
        except ImportError as e:
            raise ImportError(
                "to_dataframe() needs pandas (Debian: apt install python3-pandas; elsewhere: pip install pandas)"
            ) from e
        frame = pd.DataFrame({"time_s": self.times, "value": self.values, "raw": self.raw, "flags": self.flags})
        frame.attrs.update(self.metadata)
        frame.attrs.update(self.stats)
        return frame


class Recording(Mapping[str, RecordedInstrument]):
    """A recording file: a mapping from instrument group name (the serial) to
    :class:`RecordedInstrument`, in the order they were recorded, with the file's own
    attributes (``metadata``: start_utc, sdk_version, ...)."""

    def __init__(self, path: str, metadata: Dict[str, Any], instruments: List[RecordedInstrument]) -> None:
        self.path = path
        self.metadata = metadata
        self._instruments = {i.name: i for i in instruments}

    def __getitem__(self, name: str) -> RecordedInstrument:
        return self._instruments[name]

    def __iter__(self) -> Iterator[str]:
        return iter(self._instruments)

    def __len__(self) -> int:
        return len(self._instruments)

    @property
    def complete(self) -> bool:
        """False while the file is being written, or when the recorder was killed: then the
        statistics are those of its last flush."""
        return bool(self.metadata.get("complete", 0))

    @property
    def start_utc(self) -> str:
        """When the recording started, as ISO 8601 text in UTC."""
        return str(self.metadata.get("start_utc", ""))

    def to_dataframes(self) -> Dict[str, "pandas.DataFrame"]:
        """A DataFrame per instrument (see :meth:`RecordedInstrument.to_dataframe`)."""
        return {name: inst.to_dataframe() for name, inst in self.items()}

    def __repr__(self) -> str:
        state = "complete" if self.complete else "incomplete"
        return f"<Recording {self.path!r} {state}: {', '.join(f'{n} ({len(i)})' for n, i in self.items())}>"


def _read_samples(group: Any) -> Tuple[NDArray[np.float64], NDArray[np.float64], NDArray[np.int32],
                                       NDArray[np.uint32], NDArray[np.void]]:
    """times, values, raw, flags and gaps of a group holding the sample datasets."""
    datasets = [group[d] for d in _SAMPLE_DATASETS]
    # While the file is written one dataset may be ahead of the others: take what all four hold.
    n = min(d.shape[0] for d in datasets)
    times, values, raw, flags = (d[:n] for d in datasets)
    gaps = np.asarray(group["gaps"][:], dtype=GAP_DTYPE)
    return (np.asarray(times, dtype=np.float64), np.asarray(values, dtype=np.float64),
            np.asarray(raw, dtype=np.int32), np.asarray(flags, dtype=np.uint32), gaps[gaps["index"] < n])


def _read_instrument(group: Any, name: str) -> RecordedInstrument:
    attributes = _attributes(group)
    stats = {k: attributes.pop(k) for k in STATS_ATTRIBUTES if k in attributes}
    captures: Tuple[RecordedCapture, ...] = ()
    if "time_s" in group:
        times, values, raw, flags, gaps = _read_samples(group)
    else:  # a recording of captures
        times, values, raw, flags, gaps = (np.empty(0, np.float64), np.empty(0, np.float64), np.empty(0, np.int32),
                                           np.empty(0, np.uint32), np.empty(0, GAP_DTYPE))
        names = sorted(n for n in group if n.startswith("capture_"))
        captures = tuple(RecordedCapture(n, *_read_samples(group[n]), attributes=_attributes(group[n])) for n in names)
    return RecordedInstrument(name=name, times=times, values=values, raw=raw, flags=flags, gaps=gaps,
                              metadata=attributes, stats=stats, captures=captures)


def load(path: Union[str, "os.PathLike[str]"]) -> Recording:
    """Reads a file of ``halvik-daq record``, finished or still being written (it is opened as a
    reader of a file in single-writer/multiple-reader mode, which also reads the file a killed
    recorder left). Raises ImportError without h5py, FileNotFoundError for a missing file and
    ValueError for an HDF5 file that is not such a recording."""
    h5py = _h5py()
    path = str(path)
    try:
        f = h5py.File(path, "r", swmr=True)
    except FileNotFoundError:
        raise
    except OSError:
        # Not a file in the latest format: not one a recorder writes into, but say so below.
        f = h5py.File(path, "r")
    with f:
        metadata = _attributes(f)
        names = metadata.get("instruments")
        if metadata.get("recorder") != "halvik-daq record" or not isinstance(names, list):
            raise ValueError(f"{path} is not a recording of halvik-daq record")
        return Recording(path, metadata, [_read_instrument(f[name], name) for name in names])
