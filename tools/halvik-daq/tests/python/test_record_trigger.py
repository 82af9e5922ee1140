"""`halvik-daq record --trigger` end to end: captures of the simulator and of vx3600-emu load
profiles, whose trigger samples, windows, peaks and valleys follow from the known waveform;
noise that must not re-trigger; a gap inside a capture; several instruments on one time window;
a killed recorder."""

import re
import signal
import subprocess

import numpy as np
import pytest

from conftest import PATIENCE, running_emulator, run_tool, stop, wait_until

SIM_RATE = 4800.0
EMU_RATE = 4800.0
CAPTURE_DATASETS = ("time_s", "value", "raw", "flags")


def sim_codes(n):
    """The simulator's bridge codes for samples 0..n-1: its waveform 35 + 12 sin(1.3 t) +
    1.2 sin(14 t) at t = k / rate, in steps of 0.001 (rounded half away from zero)."""
    t = np.arange(n) / SIM_RATE
    w = 35 + 12 * np.sin(1.3 * t) + 1.2 * np.sin(14 * t)
    return np.floor(w / 0.001 + 0.5).astype(np.int64)


def crossings(values, level, rising=True, hysteresis=0.0):
    """The trigger rule written out: the first sample at or past the level after one beyond the
    hysteresis on the other side."""
    found, armed = [], False
    for k, v in enumerate(values):
        past = v >= level if rising else v <= level
        if past:
            if armed:
                found.append(k)
            armed = False
        elif (v < level - hysteresis) if rising else (v > level + hysteresis):
            armed = True
    return found


def captured(triggers, post):
    """The crossings that start a capture: none inside the previous one's post window."""
    starts, busy = [], 0
    for k in triggers:
        if k >= busy:
            starts.append(k)
            busy = k + post
    return starts


def captures_of(group):
    names = sorted(n for n in group if n.startswith("capture_"))
    assert names == [f"capture_{i:04d}" for i in range(1, len(names) + 1)]
    return [group[n] for n in names]


def read_capture(c):
    return {name: c[name][:] for name in CAPTURE_DATASETS}


def check_capture_layout(c, unit):
    s = read_capture(c)
    n = int(c.attrs["pre_samples"]) + int(c.attrs["post_samples"])
    assert all(len(s[name]) == n for name in CAPTURE_DATASETS)
    assert c["value"].attrs["unit"] == unit and c["time_s"].attrs["unit"] == "s"
    assert c["gaps"].dtype.names == ("index", "time_s", "lost", "source")
    # The trigger sample sits after the pre window, and the attributes name it.
    assert s["time_s"][int(c.attrs["pre_samples"])] == c.attrs["trigger_time_s"]
    assert np.all(np.diff(s["time_s"]) > 0)
    return s


def test_simulator_captures_are_the_waveforms_crossings(recorder, h5py, tmp_path):
    path = tmp_path / "sim.h5"
    pre, post = round(0.1 * SIM_RATE), round(0.2 * SIM_RATE)
    rc, _, err = run_tool(recorder, "record", "--simulator", "--trigger", "value>=40", "--pre", "0.1", "--post", "0.2",
                          "--seconds", "6", "--out", path)
    assert rc == 0, err
    n = int(6 * SIM_RATE)
    codes = sim_codes(n)
    values = codes * 0.001
    starts = captured(crossings(values, 40.0), post)
    assert starts, "the waveform crosses 40 in 6 s"
    assert f"captures: {len(starts)}" in err

    with h5py.File(path, "r") as f:
        assert f.attrs["complete"] == 1
        assert (f.attrs["pre_s"], f.attrs["post_s"], f.attrs["captures_requested"]) == (0.1, 0.2, 0)
        assert f.attrs["captures"] == len(starts)
        g = f["SIM-0001"]
        assert g.attrs["trigger"] == "value>=40"
        assert g.attrs["samples_examined"] == n
        assert "time_s" not in g  # only captures are stored
        groups = captures_of(g)
        assert len(groups) == len(starts)
        for number, (c, k) in enumerate(zip(groups, starts), 1):
            s = check_capture_layout(c, "N")
            first, end = max(0, k - pre), min(n, k + post)
            assert dict(c.attrs) | {"trigger_time_s": 0, "peak_time_s": 0, "valley_time_s": 0} == {
                "capture": number, "trigger_source": "SIM-0001", "trigger_rule": "value>=40",
                "direction": "rising", "level": 40.0, "hysteresis": 0.0, "source_run_index": k,
                "run_index": k, "trigger_time_s": 0, "pre_samples": k - first, "post_samples": end - k,
                "pre_samples_requested": pre, "post_samples_requested": post, "complete": int(end - k == post),
                "peak": values[first:end].max(), "peak_time_s": 0, "valley": values[first:end].min(),
                "valley_time_s": 0}
            assert np.array_equal(s["raw"], codes[first:end])
            assert np.array_equal(s["value"], values[first:end])
            assert c.attrs["peak_time_s"] == s["time_s"][np.argmax(values[first:end])]
            assert c.attrs["valley_time_s"] == s["time_s"][np.argmin(values[first:end])]
            assert np.all(s["flags"] == 0x04) and len(c["gaps"]) == 0


def test_a_step_captures_its_edge_exactly_and_captures_1_ends_the_run(recorder, h5py, emulator_program, tmp_path):
    path = tmp_path / "step.h5"
    # 100 N, 600 N from 0.5 s to 1.5 s of acquisition: the falling edge is sample 7200.
    with running_emulator(emulator_program, "--noise", "0", "--load", "100", "--step", "600@0.5",
                          "--step", "100@1.5") as (port, _):
        rc, _, err = run_tool(recorder, "record", "--port", port, "--trigger", "value<=350,hysteresis=50",
                              "--pre", "0.05", "--post", "0.25", "--captures", "1", "--out", path)
    assert rc == 0, err
    assert "captures: 1" in err
    edge, pre, post = 7200, round(0.05 * EMU_RATE), round(0.25 * EMU_RATE)
    with h5py.File(path, "r") as f:
        assert f.attrs["complete"] == 1 and f.attrs["captures_requested"] == 1
        g = f["HV36A0042"]
        [c] = captures_of(g)
        s = check_capture_layout(c, "N")
        assert (c.attrs["run_index"], c.attrs["pre_samples"], c.attrs["post_samples"]) == (edge, pre, post)
        assert (c.attrs["direction"], c.attrs["level"], c.attrs["hysteresis"]) == ("falling", 350.0, 50.0)
        assert c.attrs["complete"] == 1
        # Without noise each level is one code; the scaled values are the loads to the converter's
        # accuracy.
        assert len(set(s["raw"][:pre])) == 1 and len(set(s["raw"][pre:])) == 1
        assert abs(c.attrs["peak"] - 600) < 1 and abs(c.attrs["valley"] - 100) < 1
        # The first of equal values is the one named: the window's first sample, the trigger sample.
        assert c.attrs["peak_time_s"] == s["time_s"][0]
        assert c.attrs["valley_time_s"] == s["time_s"][pre]
        # The run stopped at the capture: every sample it examined up to the end of the window.
        assert g.attrs["samples_examined"] >= edge + post
        assert g.attrs["samples_written"] == pre + post


def test_hysteresis_keeps_noise_from_re_triggering(recorder, h5py, emulator_program, tmp_path):
    # A ramp through 500 N at 500 N/s under uniform noise of 2000 codes (about 3.7 N): without
    # hysteresis the value crosses the level again and again; with 20 N it fires once.
    found = {}
    for rule in ("value>=500,hysteresis=20", "value>=500"):
        path = tmp_path / f"{len(found)}.h5"
        with running_emulator(emulator_program, "--noise", "2000", "--load", "0", "--ramp", "1000@2",
                              "--ramp", "0@4") as (port, _):
            rc, _, err = run_tool(recorder, "record", "--port", port, "--trigger", rule, "--post", "0.01",
                                  "--seconds", "4", "--out", path)
        assert rc == 0, err
        with h5py.File(path, "r") as f:
            found[rule] = [int(c.attrs["run_index"]) for c in captures_of(f["HV36A0042"])]
    # The clean ramp is k / 4800 × 500 N; noise and the converter's errors stay within 5 N of it.
    lo, hi = (500 - 5) / 500 * EMU_RATE, (500 + 5) / 500 * EMU_RATE
    [k] = found["value>=500,hysteresis=20"]
    assert lo <= k <= hi
    # The same noise without hysteresis does re-trigger: the case above is not trivially met.
    assert len(found["value>=500"]) > 1


def test_a_gap_inside_a_capture(recorder, h5py, emulator_program, tmp_path):
    # Firmware without packet timing counts lost frames instead of failing: every 50th frame of 32
    # samples is dropped, so acquisition samples 32 f .. 32 f + 31 never arrive for f = 49, 99, ...
    path = tmp_path / "gap.h5"
    with running_emulator(emulator_program, "--firmware", "0.12.0", "--noise", "0", "--load", "100",
                          "--step", "600@0.5", "--fault", "drop:50") as (port, _):
        rc, _, err = run_tool(recorder, "record", "--port", port, "--trigger", "value>=350", "--pre", "0.05",
                              "--post", "0.5", "--captures", "1", "--out", path)
    assert rc == 0, err
    dropped = [32 * f for f in range(49, 1000, 50)]

    def run_index(k):  # of acquisition sample k, behind the frames lost before it
        return k - 32 * sum(1 for d in dropped if d + 32 <= k)

    edge, pre, post = 2400, round(0.05 * EMU_RATE), round(0.5 * EMU_RATE)
    trigger = run_index(edge)
    first = trigger - pre
    # The samples after each loss inside the window, as indices of the capture.
    expected_gaps = [run_index(d + 32) - first for d in dropped if first <= run_index(d + 32) < trigger + post]
    assert expected_gaps, "the window is long enough to hold a lost frame"
    with h5py.File(path, "r") as f:
        [c] = captures_of(f["HV36A0042"])
        s = check_capture_layout(c, "N")
        assert (c.attrs["run_index"], c.attrs["pre_samples"], c.attrs["post_samples"]) == (trigger, pre, post)
        gaps = c["gaps"][:]
        assert list(gaps["index"]) == expected_gaps
        assert list(gaps["lost"]) == [32] * len(expected_gaps)
        assert list(gaps["source"]) == [1] * len(expected_gaps)
        assert np.array_equal(gaps["time_s"], s["time_s"][expected_gaps])
        assert list(np.nonzero(s["flags"] & 0x02)[0]) == [i + j for i in expected_gaps for j in range(32)]
        # A window counts samples: with the loss it spans that much more time.
        step = np.round(np.diff(s["time_s"]) * EMU_RATE)
        assert list(np.nonzero(step != 1)[0] + 1) == expected_gaps and set(step[step != 1]) == {33}
        assert f["HV36A0042"].attrs["gaps"] == len(expected_gaps)


@pytest.mark.parametrize("triggers,sources", [(["value>=350"], [0, 1]), (["none", "value>=350"], [1])],
                         ids=["one trigger for all", "one per instrument"])
def test_every_instrument_captures_the_same_time_window(recorder, h5py, emulator_program, tmp_path, triggers,
                                                        sources):
    # A steps from 100 N to 600 N at 0.5 s of its acquisition, B at 3 s: far apart beside any
    # difference between the instruments' starts. Watched both, each step starts a capture; with
    # B alone watched, only B's.
    path = tmp_path / "two.h5"
    serials = ["HV36A0042", "HV36B0007"]
    steps = [2400, 14400]
    with running_emulator(emulator_program, "--noise", "0", "--load", "100", "--step", "600@0.5",
                          "--device-serial", serials[0]) as (pa, _), \
            running_emulator(emulator_program, "--noise", "0", "--load", "100", "--step", "600@3",
                             "--device-serial", serials[1]) as (pb, _):
        args = [a for t in triggers for a in ("--trigger", t)]
        rc, _, err = run_tool(recorder, "record", "--port", pa, "--port", pb, *args, "--pre", "0.05", "--post", "1",
                              "--seconds", "5", "--out", path)
    assert rc == 0, err
    pre, post = round(0.05 * EMU_RATE), round(1 * EMU_RATE)
    with h5py.File(path, "r") as f:
        assert [f[s].attrs["trigger"] for s in serials] == (triggers * 2 if len(triggers) == 1 else triggers)
        groups = [captures_of(f[s]) for s in serials]
        assert [len(g) for g in groups] == [len(sources)] * 2
        for number, source in enumerate(sources):
            parts = [groups[0][number], groups[1][number]]
            assert parts[source].attrs["run_index"] == steps[source]
            t0 = parts[source].attrs["trigger_time_s"]
            for i, c in enumerate(parts):
                assert c.attrs["trigger_source"] == serials[source]
                assert c.attrs["source_run_index"] == steps[source]
                s = check_capture_layout(c, "N")
                k, held = int(c.attrs["run_index"]), int(c.attrs["pre_samples"])
                # Fewer pre samples only when this instrument's run had not seen that many.
                assert (held, c.attrs["post_samples"], c.attrs["complete"]) == (min(pre, k), post, 1)
                # Each part's trigger sample is its first at or after the trigger's time ...
                assert s["time_s"][held] >= t0
                if k > 0:
                    assert t0 > s["time_s"][held - 1]
                # ... and its samples are those of its own load profile at their indices in the run.
                indices = k - held + np.arange(len(s["value"]))
                assert np.allclose(s["value"], np.where(indices < steps[i], 100.0, 600.0), atol=1)


def test_a_killed_recorder_keeps_the_captures_it_completed(recorder, h5py, tmp_path):
    path = tmp_path / "killed.h5"
    proc = subprocess.Popen([str(recorder), "record", "--simulator", "--trigger", "value>=40", "--pre", "0.05",
                             "--post", "0.1", "--out", str(path)], stderr=subprocess.DEVNULL)
    try:
        def completed():
            try:
                with h5py.File(path, "r", swmr=True) as f:
                    c = f["SIM-0001"].get("capture_0001")
                    return c is not None and c.attrs["complete"] == 1 and f.attrs["captures"] == 1
            except (OSError, KeyError, RuntimeError, ValueError):
                return False  # not made yet, or read between the steps of making a capture

        wait_until(completed, "the first capture")
        proc.send_signal(signal.SIGKILL)
        proc.wait(PATIENCE)
    finally:
        stop(proc)
    codes = sim_codes(int(1 * SIM_RATE))
    [k] = captured(crossings(codes * 0.001, 40.0), round(0.1 * SIM_RATE))[:1]
    with h5py.File(path, "r", swmr=True) as f:
        assert f.attrs["complete"] == 0
        [c] = captures_of(f["SIM-0001"])
        s = check_capture_layout(c, "N")
        assert c.attrs["run_index"] == k
        assert np.array_equal(s["raw"], codes[k - 240:k + 480])


@pytest.mark.parametrize("args,message", [
    (["--pre", "0.1"], "--pre needs --trigger"),
    (["--captures", "2"], "--captures needs --trigger"),
    (["--trigger", "value>500"], "--trigger: a trigger is value>=LEVEL, value<=LEVEL or abs(value)>=LEVEL"),
    (["--trigger", "abs(value)>=1,hysteresis=2"], "needs a LEVEL above the hysteresis"),
    (["--trigger", "none"], "--trigger none on every instrument leaves nothing to start a capture"),
    (["--trigger", "value>=1", "--trigger", "value>=2"], "--trigger is given 2 times for 1 instrument:"),
    (["--trigger", "value>=1", "--post", "0"], "--post must be more than 0 seconds"),
    (["--trigger", "value>=1", "--pre", "-1"], "--pre must be 0 or more seconds"),
    (["--trigger", "value>=1", "--captures", "0"], "--captures must be at least 1"),
    (["--trigger", "value>=1", "--post", "0.0001"], "holds no sample at 4800"),
], ids=["pre alone", "captures alone", "bad rule", "abs never arms", "nothing watched", "too many triggers",
        "post 0", "negative pre", "captures 0", "post under a sample"])
def test_refusals(recorder, tmp_path, args, message):
    out = tmp_path / "x.h5"
    rc, _, err = run_tool(recorder, "record", "--simulator", *args, "--out", out)
    assert rc == 2, err
    assert message in err
    assert not out.exists()
