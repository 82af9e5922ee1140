"""The simulator end to end through the Python API."""

import math
import sys
import time

import numpy as np
import pytest

import halvik_daq as h
from halvik_daq import ScalingMode


def test_fresh_simulator_information(sim):
    info = sim.info
    assert (info.resource, info.model, info.vendor, info.serial) == (
        "simulator://vx3600", "VX3600-SIM", "HALVIK", "SIM-0001")
    assert info.firmware == (1, 0, 1) and info.firmware_version == "1.0.1"
    assert info.simulated and not info.streaming
    assert not (info.teds_present or info.portable_calibration_stored
                or info.excitation_preheat_supported or info.excitation_preheat_enabled)
    assert info.active_scaling in (ScalingMode.NAMEPLATE, ScalingMode.RAW)
    assert info.sample_rate_hz == sim.sample_rate
    assert info.tare_offset == 0.0 == sim.tare_offset
    assert sim.unit == info.unit != ""


def test_acquisition_delivers_typed_arrays_in_time_order(sim, wait_buffered):
    sim.start()
    assert sim.info.streaming
    wait_buffered(sim, 300)
    s = sim.read(250, timeout=5.0)
    times, values, raw, flags = s
    assert len(s) == 250
    assert (times.dtype, values.dtype, raw.dtype, flags.dtype) == (
        np.float64, np.float64, np.int32, np.uint32)
    assert all(a.shape == (250,) for a in s)
    assert np.allclose(np.diff(times), 1.0 / sim.sample_rate)
    assert np.all(h.is_simulated(flags)) and not np.any(h.is_invalid(flags))
    assert np.all(np.isfinite(values))
    stats = sim.stats
    assert stats.samples_received >= 300
    assert stats.buffer_capacity == h.BUFFER_CAPACITY
    assert stats.samples_dropped == 0 and stats.samples_invalid == 0
    sim.stop()
    assert not sim.info.streaming


def test_a_short_read_returns_compact_arrays(sim):
    sim.start()
    s = sim.read(h.BUFFER_CAPACITY, timeout=5.0)
    assert 0 < len(s) < h.BUFFER_CAPACITY
    for a in s:
        # Not a view into the large read buffer.
        assert a.base is None or a.base.nbytes < 2 * a.nbytes


def test_zero_samples_return_at_once_even_before_start(sim):
    for s in (sim.read(0, timeout=10.0), sim.read_records(0, timeout=10.0)):
        assert len(s) == 0
    empty = sim.read(0)
    assert [a.dtype for a in empty] == [np.float64, np.float64, np.int32, np.uint32]


def test_consecutive_reads_continue_without_gaps(stopped_with_samples):
    dev = stopped_with_samples
    step = 1.0 / dev.sample_rate
    records = dev.read_records(50, timeout=0)
    block = dev.read(50, timeout=0)
    values = np.empty(50)
    n = dev.read_into(values=values, timeout=0)
    assert len(records) == len(block) == n == 50
    assert records.dtype == h.SAMPLE_DTYPE
    assert np.allclose(np.diff(records["time_s"]), step)
    assert block.times[0] == pytest.approx(records["time_s"][-1] + step)
    assert np.array_equal(records["value"], records["raw"])  # raw scaling, no tare
    assert np.array_equal(block.values, block.raw)


def test_read_into_fills_only_the_given_arrays_and_consumes_the_samples(stopped_with_samples):
    dev = stopped_with_samples
    before = dev.stats.buffered
    values = np.full(before + 10, np.nan)
    flags = np.full(before + 10, 0xDEAD, np.uint32)
    n = dev.read_into(values=values, flags=flags, max_samples=before, timeout=0)
    assert n == before
    assert np.all(np.isfinite(values[:n])) and np.all(np.isnan(values[n:]))
    assert np.all(h.is_simulated(flags[:n])) and np.all(flags[n:] == 0xDEAD)
    assert dev.stats.buffered == 0


def test_reading_without_arrays_discards(stopped_with_samples):
    dev = stopped_with_samples
    before = dev.stats.buffered
    assert dev.read_into(max_samples=10, timeout=0) == 10
    assert dev.stats.buffered == before - 10


def test_after_stop_the_rest_is_delivered_then_reads_fail(stopped_with_samples):
    dev = stopped_with_samples
    left = dev.stats.buffered
    got = 0
    while True:
        try:
            got += len(dev.read(64, timeout=1.0))
        except h.InvalidStateError as e:
            assert e.message == "Acquisition is not running; call halvik_daq_start() first"
            break
    assert got == left


def test_read_latest_returns_the_newest_and_empties_the_buffer(stopped_with_samples):
    dev = stopped_with_samples
    n = dev.stats.buffered
    latest = dev.read_latest(timeout=0)
    assert isinstance(latest, h.Sample)
    assert latest.time_s == pytest.approx((n - 1) / dev.sample_rate)
    assert latest.value == latest.raw and h.is_simulated(latest.flags)
    assert dev.stats.buffered == 0
    with pytest.raises(h.InvalidStateError):
        dev.read_latest(timeout=0)


def test_every_offered_sample_rate_can_be_chosen(sim):
    rates = sim.supported_rates
    assert len(rates) > 1 and list(rates) == sorted(rates)
    for rate in rates:
        sim.sample_rate = rate
        assert sim.sample_rate == rate == sim.info.sample_rate_hz


def test_a_rate_within_five_hundredths_of_a_hertz_is_taken(sim):
    rate = sim.supported_rates[-1]
    sim.sample_rate = sim.supported_rates[0]
    sim.sample_rate = rate - 0.04
    assert sim.sample_rate == rate
    with pytest.raises(h.InvalidArgumentError):
        sim.sample_rate = rate - 0.1
    assert sim.sample_rate == rate


def test_sensor_nameplate_round_trip(sim):
    sim.set_sensor("N", 2.0, 1000.0, serial_number=1234)
    plate = sim.sensor
    assert (plate.unit_code, plate.unit, plate.sensitivity, plate.range, plate.configured) == (
        4, "N", 2.0, 1000.0, True)
    sim.sensor = h.SensorNameplate(unit_code=4, sensitivity=-1.5, range=50.0, configured=True)
    assert (sim.sensor.sensitivity, sim.sensor.range) == (-1.5, 50.0)
    with pytest.raises(h.InvalidArgumentError):
        sim.sensor = (4, 2.0, 1000.0)


@pytest.mark.parametrize("requested, unit_is_count", [
    (ScalingMode.RAW, True), ("raw", True), (3, True), (ScalingMode.AUTO, False), (ScalingMode.NAMEPLATE, False)])
def test_scaling_mode_choice(sim, requested, unit_is_count):
    # Start from the other kind, so that the change shows.
    sim.scaling_mode = ScalingMode.AUTO if unit_is_count else ScalingMode.RAW
    sim.scaling_mode = requested
    mode = sim.scaling_mode
    assert isinstance(mode, ScalingMode) and mode != ScalingMode.AUTO
    assert (mode == ScalingMode.RAW) == unit_is_count
    assert (sim.unit == "count") == unit_is_count


SCALING_NAMES = [
    # the names of halvik-daq --scaling
    ("auto", ScalingMode.AUTO), ("nameplate", ScalingMode.NAMEPLATE), ("portable", ScalingMode.PORTABLE_CALIBRATION),
    ("raw", ScalingMode.RAW),
    # the members' names, and the active scaling as halvik-daq info prints it
    ("PORTABLE_CALIBRATION", ScalingMode.PORTABLE_CALIBRATION), ("Portable calibration", ScalingMode.PORTABLE_CALIBRATION),
    ("portable-calibration", ScalingMode.PORTABLE_CALIBRATION), (" Raw ", ScalingMode.RAW),
]


@pytest.mark.parametrize("name, mode", SCALING_NAMES)
def test_scaling_names_are_those_of_the_tool(name, mode):
    assert ScalingMode.from_name(name) is mode


@pytest.mark.parametrize("name", ["", "portables", "calibration", "portable raw", "3"])
def test_an_unknown_scaling_name_is_refused_with_the_known_ones(sim, name):
    before = sim.scaling_mode
    with pytest.raises(h.InvalidArgumentError, match="'portable'"):
        sim.scaling_mode = name
    assert sim.scaling_mode == before


def test_portable_by_name_reaches_the_library(sim):
    # The simulator stores no portable calibration: the library, not the name, refuses it.
    with pytest.raises(h.InvalidStateError):
        sim.scaling_mode = "portable"


def test_excitation_preheat_is_accepted_without_effect_on_the_simulator(sim):
    sim.excitation_preheat = True
    assert sim.excitation_preheat is False


def test_teds_on_the_simulator_reports_no_support(sim):
    teds = sim.read_teds()
    assert (teds.valid, teds.result, teds.bridge_type) == (False, h.TEDS_RESULT_UNSUPPORTED, None)


def test_instant_tare_and_offsets(raw_sim, wait_buffered):
    dev = raw_sim
    wait_buffered(dev, 1)
    offset = dev.tare()
    assert math.isfinite(offset) and offset == dev.tare_offset
    s = dev.read(500, timeout=5.0)
    assert len(s) > 0 and np.array_equal(s.values, s.raw - offset)
    dev.tare_offset = 5.0
    s = dev.read(500, timeout=5.0)
    assert dev.tare_offset == 5.0
    # Buffered samples were re-based, new ones carry the new offset.
    assert len(s) > 0 and np.array_equal(s.values, s.raw - 5.0)
    dev.clear_tare()
    dev.stop()
    s = dev.read(h.BUFFER_CAPACITY, timeout=0)
    assert dev.tare_offset == 0.0 and np.array_equal(s.values, s.raw)


def test_a_new_offset_rebases_buffered_samples(stopped_with_samples):
    dev = stopped_with_samples
    dev.tare_offset = 2.0
    dev.tare_offset = 7.0
    s = dev.read(h.BUFFER_CAPACITY, timeout=0)
    assert len(s) >= 200 and np.array_equal(s.values, s.raw - 7.0)


def test_averaged_tare_zeroes_the_mean(raw_sim):
    offset = raw_sim.tare(0.2)
    assert offset == raw_sim.tare_offset
    s = raw_sim.read_for(0.2)
    # The tared values are the raw codes less the averaged offset.
    assert len(s) > 0 and np.array_equal(s.values, s.raw - offset)


def test_starting_twice_keeps_the_counters(sim, wait_buffered):
    sim.start()
    wait_buffered(sim, 100)
    received = sim.stats.samples_received
    sim.start()
    assert sim.stats.samples_received >= received


@pytest.mark.parametrize("rate, seconds", [(4800.0, 0.3), (1200.0, 0.5), (600.0, 0.01)])
def test_read_for_counts_acquisition_time(sim, rate, seconds):
    sim.sample_rate = rate
    sim.scaling_mode = h.ScalingMode.RAW
    sim.start()
    s = sim.read_for(seconds, chunk=1000)
    # Exactly the samples of that much acquisition, however long the host took.
    assert len(s) == round(seconds * rate)
    assert np.allclose(np.diff(s.times), 1.0 / rate)
    # What arrived beyond the count stays for the next read: no gap, no repeat.
    more = sim.read_for(0.1)
    assert len(more) == round(0.1 * rate)
    assert more.times[0] == pytest.approx(s.times[-1] + 1.0 / rate)


def test_read_for_gives_up_when_the_samples_are_late(raw_sim):
    rate = raw_sim.sample_rate
    with pytest.raises(h.DaqTimeoutError) as info:
        raw_sim.read_for(2.0, late=-1.9)  # the host waits 0.1 s for 2 s of samples
    partial = info.value.samples
    assert 0 <= len(partial) < round(2.0 * rate)
    assert np.allclose(np.diff(partial.times), 1.0 / rate)
    assert "of 9600 samples arrived" in info.value.message


@pytest.mark.parametrize("bad", [-1.0, math.nan, math.inf])
def test_read_for_refuses_a_duration_that_is_not_one(raw_sim, bad):
    with pytest.raises(h.InvalidArgumentError):
        raw_sim.read_for(bad)


def test_batches_for_a_duration(raw_sim):
    blocks = list(raw_sim.batches(max_samples=500, timeout=1.0, seconds=0.25))
    assert all(0 < len(b) <= 500 for b in blocks)
    times = np.concatenate([b.times for b in blocks])
    assert len(times) == round(0.25 * raw_sim.sample_rate)
    assert np.allclose(np.diff(times), 1.0 / raw_sim.sample_rate)


def test_batches_end_after_a_stop_with_every_sample_delivered(raw_sim):
    total = 0
    for block in raw_sim.batches(max_samples=256, timeout=1.0):
        total += len(block)
        if total >= 1000 and raw_sim.info.streaming:
            raw_sim.stop()  # the iteration goes on until the buffer is empty
    stats = raw_sim.stats
    assert stats.samples_dropped == 0
    assert total == stats.samples_received


def test_to_dataframe_has_the_csv_columns(stopped_with_samples):
    pd = pytest.importorskip("pandas", reason="python3-pandas is not installed")
    s = stopped_with_samples.read(300, timeout=0)
    df = s.to_dataframe()
    assert list(df.columns) == ["time_s", "value", "raw", "flags"]
    assert len(df) == len(s)
    assert [str(t) for t in df.dtypes] == ["float64", "float64", "int32", "uint32"]
    assert np.array_equal(df["raw"].to_numpy(), s.raw) and np.array_equal(df["time_s"].to_numpy(), s.times)
    assert isinstance(df, pd.DataFrame)


def test_to_dataframe_without_pandas_says_what_to_install(stopped_with_samples, monkeypatch):
    monkeypatch.setitem(sys.modules, "pandas", None)
    s = stopped_with_samples.read(10, timeout=0)
    with pytest.raises(ImportError, match="python3-pandas"):
        s.to_dataframe()


FLAG_CASES = [
    (h.is_alarm, 0x01), (h.is_gap, 0x02), (h.is_simulated, 0x04), (h.is_over_range, 0x08),
    (h.is_not_finite, 0x10), (h.is_invalid, 0x01), (h.is_invalid, 0x10),
]


@pytest.mark.parametrize("helper, bit", FLAG_CASES)
def test_flag_helpers_on_scalars_and_arrays(helper, bit):
    others = 0xFF & ~bit & ~(0x11 if helper is h.is_invalid else 0)
    assert helper(bit) is True and helper(others) is False
    assert helper(np.uint32(bit | 0x100)) is True
    arr = np.array([0, bit, others, bit | others], np.uint32)
    assert helper(arr).tolist() == [False, True, False, True]


def test_flag_names():
    assert h.Flag.ALARM | h.Flag.OUT_OF_RANGE == 0x09
    assert h.flags.describe(0x0D) == "ALARM|SIMULATED|OUT_OF_RANGE"
    assert h.flags.describe(0x104) == "SIMULATED|0x100"
    assert h.flags.describe(0) == "0"
    assert h.is_valid(np.array([0, 1, 4, 0x10], np.uint32)).tolist() == [True, False, True, False]
