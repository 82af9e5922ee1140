"""`halvik-daq record` end to end, every file checked with h5py, a reader independent of the
recorder: from the simulator, from two emulated instruments at once, with an instrument that goes
away, after SIGTERM and after SIGKILL."""

import re
import signal
import subprocess
import threading
import time

import numpy as np
import pytest

from conftest import PATIENCE, SDK_VERSION, running_emulator, run_tool, stop, summaries, wait_until

SIM_RATE = 4800.0
SAMPLE_DATASETS = ("time_s", "value", "raw", "flags")
STATS = ("samples_written", "samples_received", "samples_dropped", "samples_invalid",
         "samples_lost_by_recorder", "samples_after_end", "gaps")
SUMMARY_KEYS = dict(zip(STATS, ("written", "received", "dropped", "invalid", "lost", "after_end", "gaps")))


def read_group(g):
    """The sample datasets of a group, cut to the length all four have (a file still being
    written may have one ahead of the others)."""
    n = min(g[name].shape[0] for name in SAMPLE_DATASETS)
    return {name: g[name][:n] for name in SAMPLE_DATASETS}


def check_stats_match_summary(g, summary):
    """The file's statistics are the ones the recorder reported, and every sample the session
    delivered is accounted for."""
    for attr, key in SUMMARY_KEYS.items():
        assert int(g.attrs[attr]) == summary[key], attr
    assert summary["received"] - summary["dropped"] == summary["written"] + summary["lost"] + summary["after_end"]
    assert int(g.attrs["samples_written"]) == g["time_s"].shape[0]
    assert int(g.attrs["gaps"]) == g["gaps"].shape[0]


def check_layout(g):
    for name in SAMPLE_DATASETS:
        d = g[name]
        assert d.maxshape == (None,) and d.chunks is not None, name
        assert d.compression == "gzip" and d.shuffle, name
    assert g["time_s"].dtype == np.float64 and g["value"].dtype == np.float64
    assert g["raw"].dtype == np.int32 and g["flags"].dtype == np.uint32
    assert g["gaps"].dtype.names == ("index", "time_s", "lost", "source")
    assert g["time_s"].attrs["unit"] == "s"
    assert g["value"].attrs["unit"] == g.attrs["unit"]


def test_the_simulator_into_a_file(recorder, h5py, tmp_path):
    path = tmp_path / "sim.h5"
    rc, _, err = run_tool(recorder, "record", "--simulator", "--seconds", "1.5", "--out", path)
    assert rc == 0, err
    assert re.search(r"^progress: SIM-0001 .* samples .* Hz  dropped 0  backlog \d+ \(", err, re.M), err
    summary = summaries(err)["SIM-0001"]

    # A file the recorder closed opens in any mode.
    with h5py.File(path, "r") as f:
        assert f.attrs["complete"] == 1
        assert list(f.attrs["instruments"]) == ["SIM-0001"]
        assert f.attrs["sdk_version"] == SDK_VERSION and f.attrs["recorder"] == "halvik-daq record"
        assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z", f.attrs["start_utc"])
        assert abs(f.attrs["start_unix_time_s"] - time.time()) < 3600
        g = f["SIM-0001"]
        check_layout(g)
        expected = {"resource": "simulator://vx3600", "model": "VX3600-SIM", "vendor": "HALVIK",
                    "serial": "SIM-0001", "firmware": "1.0.1", "simulated": 1, "sample_rate_hz": SIM_RATE,
                    "unit": "N", "scaling": "nameplate", "tare_offset": 0.0, "teds_present": 0,
                    "nameplate_configured": 0, "failure_status": 0, "index": 0,
                    "start_utc": f.attrs["start_utc"], "sdk_version": SDK_VERSION}
        assert {k: g.attrs[k] for k in expected} == expected
        check_stats_match_summary(g, summary)

        s = read_group(g)
        # 1.5 s of session time: every sample once, one period apart, on the common clock.
        assert len(s["time_s"]) == 7200
        assert np.allclose(np.diff(s["time_s"]), 1 / SIM_RATE)
        offset = g.attrs["time_offset_s"]
        assert 0 <= offset < 10 and 0 <= g.attrs["start_call_s"] <= offset * 2 + 1e-9
        assert abs(s["time_s"][0] - offset) <= 1 / SIM_RATE + g.attrs["start_call_s"]
        assert np.all(s["flags"] == 0x04)  # simulated, nothing else
        assert summary["lost"] == 0 and summary["dropped"] == 0 and summary["gaps"] == 0


def _send_log(path):
    """vx3600-emu's log of the frames it sent: rows (first_index, count, first_code, monotonic_ns)."""
    return np.loadtxt(path, delimiter=",", dtype=np.int64, ndmin=2, skiprows=1)


def test_two_emulated_instruments_into_one_file(recorder, h5py, emulator_program, tmp_path):
    path = tmp_path / "two.h5"
    logs = [tmp_path / "a.csv", tmp_path / "b.csv"]
    serials = ["HV36A0042", "HV36B0007"]
    with running_emulator(emulator_program, "--send-log", logs[0], "--device-serial", serials[0]) as (pa, ea), \
            running_emulator(emulator_program, "--send-log", logs[1], "--device-serial", serials[1],
                             "--sensor-serial", "777") as (pb, eb):
        rc, _, err = run_tool(recorder, "record", "--port", pa, "--port", pb, "--seconds", "3", "--out", path)
        stop(ea)
        stop(eb)
    assert rc == 0, err
    found = summaries(err)

    with h5py.File(path, "r") as f:
        assert list(f.attrs["instruments"]) == serials
        firsts = []
        for i, (serial, port, log) in enumerate(zip(serials, (pa, pb), logs)):
            g = f[serial]
            check_layout(g)
            check_stats_match_summary(g, found[serial])
            assert {k: g.attrs[k] for k in ("resource", "serial", "model", "vendor", "firmware", "simulated",
                                            "index", "unit", "scaling")} == {
                "resource": port, "serial": serial, "model": "VX3600", "vendor": "HALVIK", "firmware": "1.0.3",
                "simulated": 0, "index": i, "unit": "N", "scaling": "nameplate"}
            # The emulator's nameplate and TEDS.
            assert (g.attrs["nameplate_range"], g.attrs["nameplate_sensitivity_mV_per_V"],
                    g.attrs["nameplate_unit"]) == (1000.0, 2.0, "N")
            assert g.attrs["nameplate_serial"] == (20240117 if i == 0 else 777)
            assert g.attrs["teds_present"] == 1 and g.attrs["teds_valid"] == 1
            assert g.attrs["teds_unit"] == "N" and g.attrs["teds_range"] > 0

            s = read_group(g)
            n = len(s["raw"])
            assert n > 3 * 4800 * 0.9
            assert np.all(np.diff(s["time_s"]) > 0)
            assert not np.any(s["flags"] & 0x02)
            # Every sample once: the recording is the instrument's stream from its first sample,
            # each sent frame's first code at its own index.
            sent = _send_log(log)
            inside = sent[sent[:, 0] + sent[:, 1] <= n]
            assert inside[-1, 0] + inside[-1, 1] >= n - 64
            assert np.array_equal(s["raw"][inside[:, 0]], inside[:, 2])
            # Session time starts at 0 on each instrument's own start.
            assert 0 <= s["time_s"][0] - g.attrs["time_offset_s"] < 0.5
            # On the common clock: the time of a frame's last sample minus the moment the
            # emulator sent it is one constant for all instruments.
            last = inside[:, 0] + inside[:, 1] - 1
            firsts.append((np.median(s["time_s"][last] - inside[:, 3] * 1e-9), g.attrs["start_call_s"]))
        (da, ca), (db, cb) = firsts
        assert abs(da - db) < 0.01 + (ca + cb) / 2


def test_an_instrument_that_goes_away_ends_its_part_and_the_file_says_so(recorder, h5py, emulator_program,
                                                                          tmp_path):
    path = tmp_path / "gone.h5"
    with running_emulator(emulator_program) as (pa, _), \
            running_emulator(emulator_program, "--device-serial", "HV36B0007") as (pb, eb):
        proc = subprocess.Popen([str(recorder), "record", "--port", pa, "--port", pb, "--seconds", "4",
                                 "--out", str(path)], stderr=subprocess.PIPE)
        time.sleep(1.5)
        stop(eb)
        _, err = proc.communicate(timeout=PATIENCE)
    err = err.decode()
    assert proc.returncode == 1, err
    assert re.search(r"^progress: HV36B0007 .*  FAILED$", err, re.M), err
    assert re.search(r"^halvik-daq record: HV36B0007: [a-z ]+ failed \(HALVIK_DAQ_ERROR_\w+, -\d+\): .+\n  meaning: ",
                     err, re.M), err
    with h5py.File(path, "r") as f:
        assert f.attrs["complete"] == 1
        a, b = f["HV36A0042"], f["HV36B0007"]
        assert a.attrs["failure_status"] == 0 and b.attrs["failure_status"] < 0
        assert len(read_group(a)["time_s"]) > 4 * 4800 * 0.9  # the other went on to its end
        assert 0 < b.attrs["samples_written"] < a.attrs["samples_written"]


class StderrLines:
    """Collects a process's standard error lines with their arrival time."""

    def __init__(self, proc):
        self.lines = []
        self._lock = threading.Lock()
        self._thread = threading.Thread(target=self._read, args=(proc.stderr,), daemon=True)
        self._thread.start()

    def _read(self, stream):
        for raw in stream:
            with self._lock:
                self.lines.append((time.monotonic(), raw.decode(errors="replace").rstrip("\n")))

    def join(self):
        self._thread.join(PATIENCE)

    def matching(self, pattern):
        with self._lock:
            return [(t, m) for t, line in self.lines for m in [re.search(pattern, line)] if m]


def test_a_killed_recorder_leaves_a_readable_file_missing_at_most_the_last_second(recorder, h5py, tmp_path):
    path = tmp_path / "killed.h5"
    proc = subprocess.Popen([str(recorder), "record", "--simulator", "--out", str(path)], stderr=subprocess.PIPE)
    try:
        err = StderrLines(proc)
        progress = r"^progress: SIM-0001 .*  (\d+) samples"
        wait_until(lambda: len(err.matching(progress)) >= 2, "two progress lines")

        # Readable while it is being written.
        with h5py.File(path, "r", swmr=True) as f:
            assert f.attrs["complete"] == 0
            live = read_group(f["SIM-0001"])
            assert len(live["time_s"]) > 0

        # Every sample counted on a progress line printed a second or more before the kill
        # must be in the file.
        at, reported = err.matching(progress)[-1]
        time.sleep(max(0.0, at + 1.0 - time.monotonic()))
        proc.send_signal(signal.SIGKILL)
        proc.wait(PATIENCE)
    finally:
        stop(proc)
    n_reported = int(reported.group(1))

    # Never closed: HDF5 opens it as a file still being written.
    with h5py.File(path, "r", swmr=True) as f:
        assert f.attrs["complete"] == 0
        s = read_group(f["SIM-0001"])
        assert len(s["time_s"]) >= n_reported > 0
        assert np.allclose(np.diff(s["time_s"]), 1 / SIM_RATE)
        assert np.all(s["flags"] == 0x04)


@pytest.mark.parametrize("args,status,message", [
    (["--simulator", "--seconds", "1"], 2, "--out FILE is required"),
    (["--simulator", "--out", "-"], 2, "an HDF5 file cannot go to standard output"),
    (["--simulator", "--seconds", "0", "--out", "x.h5"], 2, "--seconds must be greater than 0"),
    (["--simulator", "--samples", "0", "--out", "x.h5"], 2, "--samples must be at least 1"),
    (["--simulator", "--scaling", "linear", "--out", "x.h5"], 2, "--scaling takes auto, nameplate, portable or raw"),
    (["--simulator", "--rate", "1000", "--out", "x.h5"], 2, "--rate 1000 is not a rate of the simulator; it takes"),
    (["--port", "/dev/halvik-no-such-port", "--out", "x.h5"], 1,
     "opening /dev/halvik-no-such-port failed (HALVIK_DAQ_ERROR_BUSY, -5)"),
    (["--simulator", "--out", "x.h5", "--out", "y.h5"], 2, "--out is given more than once"),
    (["--serial", "NO-SUCH-SERIAL", "--out", "x.h5"], 1, 'no instrument with USB serial "NO-SUCH-SERIAL"'),
], ids=["no --out", "stdout", "seconds 0", "samples 0", "bad scaling", "bad rate", "absent port", "two files",
        "absent serial"])
def test_refusals(recorder, tmp_path, args, status, message):
    rc, _, err = run_tool(recorder, "record", *[str(tmp_path / a) if a == "x.h5" else a for a in args])
    assert rc == status, err
    assert message in err
    assert not (tmp_path / "x.h5").exists()


def test_an_existing_file_is_kept_unless_forced(recorder, h5py, tmp_path):
    path = tmp_path / "kept.h5"
    path.write_bytes(b"earlier results")
    rc, _, err = run_tool(recorder, "record", "--simulator", "--samples", "10", "--out", path)
    assert rc == 1 and "exists" in err and "--force" in err
    assert path.read_bytes() == b"earlier results"
    rc, _, err = run_tool(recorder, "record", "--simulator", "--samples", "10", "--out", path, "--force")
    assert rc == 0, err
    with h5py.File(path, "r") as f:
        assert f["SIM-0001/value"].shape == (10,) and f.attrs["complete"] == 1


def test_sigterm_ends_the_recording_cleanly(recorder, h5py, tmp_path):
    path = tmp_path / "term.h5"
    proc = subprocess.Popen([str(recorder), "record", "--simulator", "--out", str(path)], stderr=subprocess.PIPE)
    try:
        err = StderrLines(proc)
        wait_until(lambda: err.matching(r"^progress: "), "a progress line")
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(PATIENCE) == 128 + signal.SIGTERM
        err.join()
    finally:
        stop(proc)
    text = "\n".join(line for _, line in err.lines)
    assert "stopped by SIGTERM" in text
    summary = summaries(text)["SIM-0001"]
    with h5py.File(path, "r") as f:
        g = f["SIM-0001"]
        assert f.attrs["complete"] == 1
        check_stats_match_summary(g, summary)
        # Stopped, not ended by a limit: what was read is in the file.
        assert summary["after_end"] == 0 and summary["written"] == summary["received"] > 0
