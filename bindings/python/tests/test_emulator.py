"""An instrument end to end: the vx3600-emu program serves an emulated VX3600
on a pseudo-terminal and the package opens it like a real one."""

import selectors
import subprocess
import tempfile
import time
from contextlib import contextmanager

import numpy as np
import pytest

import halvik_daq as h


@pytest.fixture(scope="module")
def program(emu_program):
    return emu_program


@contextmanager
def emulator(program, *options):
    """Runs vx3600-emu and yields the pseudo-terminal path it prints first,
    once every fault it was given is in force."""
    faults = sum(1 for o in options if o == "--fault")
    log = tempfile.TemporaryFile()
    args = [str(program), "--seconds", "600", *options] + (["--verbose"] if faults else [])
    proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=log)
    try:
        sel = selectors.DefaultSelector()
        sel.register(proc.stdout, selectors.EVENT_READ)
        ready = sel.select(timeout=30)
        sel.close()
        line = proc.stdout.readline().decode().strip() if ready else ""
        assert line, f"vx3600-emu printed no port (exit status {proc.poll()})"
        # Faults are applied just after the port is printed; the program logs each.
        deadline = time.monotonic() + 30
        while faults:
            if _logged_faults(log) >= faults:
                break
            assert time.monotonic() < deadline, "vx3600-emu did not apply its faults"
            time.sleep(0.02)
        yield line
    finally:
        proc.terminate()
        try:
            proc.wait(15)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(15)
        log.close()


def _logged_faults(log):
    log.seek(0)
    return sum(1 for line in log.read().splitlines() if line.startswith(b"fault: "))


@pytest.fixture
def port(program):
    with emulator(program) as p:
        yield p


def test_an_emulated_instrument_end_to_end(port):
    with h.Device.open(port) as dev:
        info = dev.info
        assert (info.resource, info.model, info.vendor, info.serial) == (port, "VX3600", "HALVIK", "HV36A0042")
        assert info.firmware_version == "1.0.3"
        assert not info.simulated and not info.streaming
        assert dev.sample_rate == 4800.0 and 4800.0 in dev.supported_rates
        plate = dev.sensor
        assert (plate.unit, plate.sensitivity, plate.range, plate.serial_number) == ("N", 2.0, 1000.0, 20240117)
        assert dev.scaling_mode == h.ScalingMode.NAMEPLATE and dev.unit == "N"

        dev.start()
        assert dev.info.streaming
        s = dev.read_for(1.0)
        assert len(s) > 100
        assert (s.times.dtype, s.values.dtype, s.raw.dtype, s.flags.dtype) == (
            np.float64, np.float64, np.int32, np.uint32)
        assert np.all(np.diff(s.times) > 0)
        assert not np.any(h.is_simulated(s.flags))
        assert np.all(np.isfinite(s.values[h.is_valid(s.flags)]))
        offset = dev.tare(0.2)
        assert offset == pytest.approx(dev.tare_offset)
        dev.stop()
        assert not dev.info.streaming


def test_teds_of_the_emulated_sensor(port):
    with h.Device.open(port) as dev:
        teds = dev.read_teds()
        assert teds.valid and teds.result == 0 and teds.bridge_type is not None
        assert teds.sensitivity != 0 and teds.range > 0
        dev.apply_teds()
        plate = dev.sensor
        assert (plate.unit_code, plate.sensitivity, plate.range) == (teds.unit_code, teds.sensitivity, teds.range)
        assert dev.scaling_mode == h.ScalingMode.NAMEPLATE
        dev.start()
        with pytest.raises(h.InvalidStateError):
            dev.read_teds()


def test_a_port_in_use_is_refused_as_busy(port):
    with h.Device.open(port):
        with pytest.raises(h.BusyError) as e:
            h.Device.open(port)
    assert "占用" in e.value.message


REFUSED_CONNECTIONS = [
    ("silent identity", ["--fault", "silent:240"], h.DaqTimeoutError,
     "VX3600 应答超时，请检查 USB 连接或设备是否被占用"),
    ("other model", ["--model", "VX3700"], h.DeviceIOError, "设备身份不是 HALVIK VX3600，连接已取消"),
    ("unverified firmware", ["--firmware", "2.0.0"], h.DeviceIOError,
     "该固件的数据单位尚未核实，暂不支持采集；支持 0.17.7 至 0.17.19 及 1.0.x"),
]


@pytest.mark.parametrize("case", REFUSED_CONNECTIONS, ids=[c[0] for c in REFUSED_CONNECTIONS])
def test_refused_connections_raise_the_drivers_text(program, case):
    _, options, cls, text = case
    with emulator(program, *options) as p:
        with pytest.raises(cls) as e:
            h.Device.open(p)
    assert type(e.value) is cls and e.value.message == text
    assert e.value.function == "halvik_daq_open"
    if cls is h.DaqTimeoutError:
        assert isinstance(e.value, TimeoutError)


def test_a_port_that_does_not_exist(program):
    with pytest.raises(h.BusyError) as e:
        h.Device.open("/dev/halvik-no-such-port")
    assert "占用" in e.value.message


def test_discovery_lists_records(program):
    records = h.discover()
    assert all(isinstance(r, h.DeviceRecord) and isinstance(r.port, str) for r in records)
    text = h.discover_ports()
    assert text.count("\n") + (1 if text else 0) == len(records)
    assert text == "\n".join(f"{r.port}\t{r.usb_serial}" for r in records)


def test_configuration_reaches_the_instrument(port):
    with h.Device.open(port) as dev:
        other = next(r for r in dev.supported_rates if r != dev.sample_rate)
        dev.sample_rate = other
        assert dev.sample_rate == other == dev.info.sample_rate_hz
        dev.set_sensor("N", 1.5, 500.0, serial_number=77)
        plate = dev.sensor
        assert (plate.unit, plate.sensitivity, plate.range, plate.serial_number) == ("N", 1.5, 500.0, 77)
        dev.scaling_mode = "raw"
        assert dev.scaling_mode == h.ScalingMode.RAW and dev.unit == "count"
        if dev.info.excitation_preheat_supported:
            dev.excitation_preheat = True
            assert dev.excitation_preheat and dev.info.excitation_preheat_enabled
            dev.excitation_preheat = False
            assert not dev.excitation_preheat
        else:
            with pytest.raises(h.UnsupportedError):
                dev.excitation_preheat = True
    # The nameplate was stored in the instrument: a new session reads it back.
    with h.Device.open(port) as dev:
        assert dev.sensor.serial_number == 77 and dev.sample_rate == other


def test_a_capture_of_a_load_step(program):
    # vx3600-emu's load profile: 100 N, then 600 N from 0.5 s of acquisition (sample 2400 at 4800 Hz).
    with emulator(program, "--noise", "0", "--load", "100", "--step", "600@0.5") as p:
        with h.Device.open(p) as dev:
            cap = dev.capture("value>=350", pre=0.05, post=0.1, timeout=30)
    assert (cap.run_index, cap.trigger_index, len(cap), cap.complete) == (2400, 240, 240 + 480, True)
    # Without noise each level is one code; the values are the loads to the converter's accuracy.
    assert len(set(cap.raw[:240])) == 1 and len(set(cap.raw[240:])) == 1
    peak, valley = cap.peak(), cap.valley()
    assert peak.index == 240 and peak.value == pytest.approx(600, abs=1)
    assert valley.index == 0 and valley.value == pytest.approx(100, abs=1)
