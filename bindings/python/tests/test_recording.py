"""halvik_daq.load on files of `halvik-daq record`: finished, still being written, without
h5py or pandas, and files that are not recordings."""

import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pytest

import halvik_daq as h
from conftest import build_dir

PATIENCE = 60.0


def _tool():
    named = os.environ.get("HALVIK_DAQ_TOOL")
    return Path(named) if named else build_dir() / "tools" / "halvik-daq" / "halvik-daq"


@pytest.fixture(scope="module")
def recorder():
    path = _tool()
    if not (path.is_file() and os.access(path, os.X_OK)):
        pytest.skip(f"halvik-daq is not built ({path}); build it, or set HALVIK_DAQ_TOOL")
    done = subprocess.run([str(path), "help"], capture_output=True, timeout=PATIENCE)
    if "not in this build" in done.stdout.decode():
        pytest.skip("this halvik-daq was built without HDF5: no `record`")
    return path


@pytest.fixture(scope="module")
def h5py():
    return pytest.importorskip("h5py", reason="load() reads with h5py (Debian: python3-h5py)")


@pytest.fixture(scope="module")
def finished(recorder, h5py, tmp_path_factory):
    path = tmp_path_factory.mktemp("recording") / "sim.h5"
    done = subprocess.run([str(recorder), "record", "--simulator", "--samples", "4800", "--out", str(path)],
                          capture_output=True, timeout=PATIENCE)
    assert done.returncode == 0, done.stderr.decode()
    return path


def test_a_recording_of_captures(recorder, h5py, tmp_path):
    path = tmp_path / "captures.h5"
    done = subprocess.run([str(recorder), "record", "--simulator", "--trigger", "value>=40", "--pre", "0.1",
                           "--post", "0.2", "--seconds", "6", "--out", str(path)], capture_output=True, timeout=PATIENCE)
    assert done.returncode == 0, done.stderr.decode()
    inst = h.load(path)["SIM-0001"]
    # No samples of its own; the simulator's load rises through 40 N at samples 1883 and 24501.
    assert len(inst) == 0 and inst.stats["samples_written"] == 2 * (480 + 960)
    assert [c.name for c in inst.captures] == ["capture_0001", "capture_0002"]
    assert [c.run_index for c in inst.captures] == [1883, 24501]
    for c in inst.captures:
        assert isinstance(c, h.RecordedCapture) and len(c) == 480 + 960 and c.complete
        assert c.trigger_index == 480 and c.times[c.trigger_index] == c.attributes["trigger_time_s"]
        assert c.values[c.trigger_index - 1] < 40 <= c.values[c.trigger_index]
        assert c.attributes["peak"] == c.values.max() and len(c.gaps) == 0


def test_a_finished_recording(finished):
    rec = h.load(finished)
    assert isinstance(rec, h.Recording) and rec.complete
    assert list(rec) == ["SIM-0001"] and len(rec) == 1
    assert rec.metadata["sdk_version"] == h.sdk_version() and rec.start_utc.endswith("Z")
    inst = rec["SIM-0001"]
    assert isinstance(inst, h.RecordedInstrument) and len(inst) == 4800
    assert (inst.times.dtype, inst.values.dtype, inst.raw.dtype, inst.flags.dtype) == (
        np.float64, np.float64, np.int32, np.uint32)
    assert np.allclose(np.diff(inst.times), 1 / 4800)
    assert np.all(h.is_simulated(inst.flags)) and not np.any(h.is_gap(inst.flags))
    assert (inst.unit, inst.sample_rate, inst.serial) == ("N", 4800.0, "SIM-0001")
    assert inst.metadata["resource"] == "simulator://vx3600" and inst.metadata["simulated"] == 1
    # The statistics apart from the description, as plain numbers.
    assert inst.stats["samples_written"] == 4800 and type(inst.stats["samples_written"]) is int
    assert inst.stats["samples_received"] - inst.stats["samples_dropped"] == 4800 + inst.stats["samples_after_end"]
    assert "samples_written" not in inst.metadata
    assert inst.gaps.dtype == h.recording.GAP_DTYPE and len(inst.gaps) == 0


def test_dataframes(finished):
    pd = pytest.importorskip("pandas")
    rec = h.load(finished)
    frame = rec["SIM-0001"].to_dataframe()
    assert isinstance(frame, pd.DataFrame)
    assert list(frame.columns) == ["time_s", "value", "raw", "flags"]
    assert len(frame) == 4800
    assert np.array_equal(frame["value"].to_numpy(), rec["SIM-0001"].values)
    assert frame.attrs["unit"] == "N" and frame.attrs["samples_written"] == 4800
    assert list(rec.to_dataframes()) == ["SIM-0001"]


def test_a_recording_still_being_written(recorder, h5py, tmp_path):
    path = tmp_path / "live.h5"
    proc = subprocess.Popen([str(recorder), "record", "--simulator", "--out", str(path)], stderr=subprocess.DEVNULL)
    try:
        def loaded_with_samples(at_least):
            deadline = time.monotonic() + PATIENCE
            while True:
                if path.exists():
                    rec = h.load(path)
                    if len(rec["SIM-0001"]) > at_least:
                        return rec
                assert time.monotonic() < deadline, f"fewer than {at_least} samples in the file after {PATIENCE} s"
                time.sleep(0.05)

        first = loaded_with_samples(0)
        assert not first.complete
        inst = first["SIM-0001"]
        assert len(inst.values) == len(inst.raw) == len(inst.flags) == len(inst.times)
        later = loaded_with_samples(len(inst))
        assert np.array_equal(later["SIM-0001"].times[: len(inst)], inst.times)
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(PATIENCE) == 128 + signal.SIGTERM
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(PATIENCE)
    final = h.load(path)
    assert final.complete and len(final["SIM-0001"]) >= len(later["SIM-0001"])
    assert final["SIM-0001"].stats["samples_written"] == len(final["SIM-0001"])


def _python_without(module, code):
    """Runs `code` in a fresh interpreter in which `module` cannot be imported."""
    prelude = f"import sys; sys.modules[{module!r}] = None\n"
    return subprocess.run([sys.executable, "-c", prelude + code], capture_output=True, timeout=PATIENCE)


def test_without_h5py_the_package_imports_and_load_says_what_is_missing(tmp_path):
    done = _python_without("h5py", f"""
import halvik_daq
try:
    halvik_daq.load({str(tmp_path / 'x.h5')!r})
except ImportError as e:
    print("ImportError:", e)
""")
    assert done.returncode == 0, done.stderr.decode()
    assert "ImportError: halvik_daq.load() needs h5py" in done.stdout.decode()


def test_without_pandas_to_dataframe_says_what_is_missing(finished):
    done = _python_without("pandas", f"""
import halvik_daq
rec = halvik_daq.load({str(finished)!r})
print(len(rec["SIM-0001"]))
try:
    rec["SIM-0001"].to_dataframe()
except ImportError as e:
    print("ImportError:", e)
""")
    assert done.returncode == 0, done.stderr.decode()
    assert done.stdout.decode().splitlines() == ["4800", "ImportError: to_dataframe() needs pandas (Debian: apt "
                                                 "install python3-pandas; elsewhere: pip install pandas)"]


def test_files_that_are_not_recordings(h5py, tmp_path):
    with pytest.raises(FileNotFoundError):
        h.load(tmp_path / "missing.h5")
    other = tmp_path / "other.h5"
    with h5py.File(other, "w") as f:
        f["x"] = np.arange(3)
    with pytest.raises(ValueError, match="not a recording of halvik-daq record"):
        h.load(other)
    text = tmp_path / "text.h5"
    text.write_text("time_s,value\n")
    with pytest.raises(OSError):
        h.load(text)
