"""Status codes to exceptions, with the library's texts."""

import math
import pickle
import threading

import numpy as np
import pytest

import halvik_daq as h
from halvik_daq import Status, _meanings

MAPPING = [
    (-1, h.InvalidArgumentError, ValueError),
    (-2, h.NotFoundError, None),
    (-3, h.DeviceIOError, None),
    (-4, h.DaqTimeoutError, TimeoutError),
    (-5, h.BusyError, None),
    (-6, h.InvalidStateError, RuntimeError),
    (-7, h.UnsupportedError, None),
    (-9, h.BufferTooSmallError, None),
    (-10, h.UnknownError, None),
]
ALL_CLASSES = {cls for _, cls, _ in MAPPING}


@pytest.mark.parametrize("status, cls, builtin", MAPPING, ids=[c.__name__ for _, c, _ in MAPPING])
def test_each_status_maps_to_its_own_exception(status, cls, builtin):
    e = h.error_from_status(status, "VX3600 应答超时", "halvik_daq_read")
    assert type(e) is cls
    assert isinstance(e, h.HalvikDaqError)
    assert e.status == status and isinstance(e.status, Status)
    assert e.message == str(e) == "VX3600 应答超时"
    assert e.function == "halvik_daq_read"
    if builtin is not None:
        assert isinstance(e, builtin)
    # No class doubles as another status's class.
    assert [c for c in ALL_CLASSES if isinstance(e, c)] == [cls]
    copy = pickle.loads(pickle.dumps(e))
    assert (type(copy), copy.status, copy.message, copy.function) == (cls, status, e.message, e.function)


def test_an_unknown_status_keeps_its_code_on_the_base_class():
    e = h.error_from_status(-42, "", "halvik_daq_start")
    assert type(e) is h.HalvikDaqError
    assert e.status == -42
    assert "halvik_daq_start" in e.message and "-42" in e.message


def _set_rate(value):
    def act(dev):
        dev.sample_rate = value

    return act


def _set_attr(name, value):
    def act(dev):
        setattr(dev, name, value)

    return act


STOPPED_FAILURES = [
    ("nan rate", _set_rate(math.nan), h.InvalidArgumentError, "halvik_daq_set_sample_rate",
     "Sample rate must be a positive number"),
    ("rate not offered", _set_rate(123.0), h.InvalidArgumentError, "halvik_daq_set_sample_rate",
     "Unsupported sample rate for this session; query halvik_daq_get_supported_rates(handle, ...)"),
    ("read before start", lambda d: d.read(10, timeout=0), h.InvalidStateError, "halvik_daq_read_arrays",
     "Acquisition is not running; call halvik_daq_start() first"),
    ("records before start", lambda d: d.read_records(10, timeout=0), h.InvalidStateError, "halvik_daq_read",
     "Acquisition is not running; call halvik_daq_start() first"),
    ("tare before start", lambda d: d.tare(), h.InvalidStateError, "halvik_daq_tare",
     "Acquisition must be running to capture a tare reading"),
    ("teds on simulator", lambda d: d.apply_teds(), h.UnsupportedError, "halvik_daq_apply_teds",
     "TEDS is not available on this session"),
    ("portable calibration", _set_attr("scaling_mode", h.ScalingMode.PORTABLE_CALIBRATION), h.InvalidStateError,
     "halvik_daq_set_scaling_mode", "Device firmware does not support portable multi-point calibration"),
    ("scaling mode 7", _set_attr("scaling_mode", 7), h.InvalidArgumentError, "halvik_daq_set_scaling_mode",
     "Invalid HalvikDaqScalingMode value"),
    ("infinite tare", _set_attr("tare_offset", math.inf), h.InvalidArgumentError, "halvik_daq_set_tare_offset",
     "Tare offset must be finite"),
    ("zero sensitivity", lambda d: d.set_sensor(4, 0.0, 100.0, configured=True), h.InvalidArgumentError,
     "halvik_daq_set_sensor", "传感器灵敏度须为非零数，范围 -100 至 100 mV/V"),
    ("nameplate without range", lambda d: d.set_sensor("N", 2.0, 0.0), h.InvalidArgumentError,
     "halvik_daq_set_sensor", "请选择传感器单位"),
    ("range too large", lambda d: d.set_sensor(4, 2.0, 1e9, configured=True), h.InvalidArgumentError,
     "halvik_daq_set_sensor", "量程须大于 0，最大为 16777.215（所选单位）"),
]

RUNNING_FAILURES = [
    ("rate while running", _set_rate(1200.0), h.InvalidStateError, "halvik_daq_set_sample_rate",
     "Stop acquisition before changing sample rate"),
    ("nan rate while running", _set_rate(math.nan), h.InvalidArgumentError, "halvik_daq_set_sample_rate",
     "Sample rate must be a positive number"),
    ("sensor while running", lambda d: d.set_sensor("N", 2.0, 100.0), h.InvalidStateError, "halvik_daq_set_sensor",
     "Stop acquisition before updating sensor parameters"),
    ("teds while running", lambda d: d.read_teds(), h.InvalidStateError, "halvik_daq_read_teds",
     "Stop acquisition before reading TEDS"),
]


def _check_failure(dev, act, cls, function, text):
    with pytest.raises(cls) as info:
        act(dev)
    e = info.value
    assert type(e) is cls
    assert e.function == function
    assert e.message == text
    assert e.status == {c: s for s, c, _ in MAPPING}[cls]
    # The text came from this thread's last error.
    assert h.last_error() == text
    # Every text the library gave has its own meaning, not just its status's.
    row, _ = _meanings.table().find(text)
    assert row is not None and e.meaning == row.meaning
    assert e.errno is None


@pytest.mark.parametrize("case", STOPPED_FAILURES, ids=[c[0] for c in STOPPED_FAILURES])
def test_library_failures_on_a_stopped_simulator(sim, case):
    _, act, cls, function, text = case
    before = sim.info
    _check_failure(sim, act, cls, function, text)
    # A refused change leaves the configuration as it was.
    after = sim.info
    assert (after.sample_rate_hz, after.active_scaling, after.unit, after.tare_offset) == (
        before.sample_rate_hz, before.active_scaling, before.unit, before.tare_offset)


@pytest.mark.parametrize("case", RUNNING_FAILURES, ids=[c[0] for c in RUNNING_FAILURES])
def test_library_failures_on_a_running_simulator(sim, case):
    _, act, cls, function, text = case
    sim.start()
    _check_failure(sim, act, cls, function, text)
    assert sim.info.streaming


def test_read_latest_time_out_is_a_timeout_error(sim):
    sim.start()
    caught = None
    # Samples arrive in batches; right after a read empties the buffer, a
    # read without waiting usually finds nothing. Retry until it does.
    for _ in range(500):
        sim.read(h.BUFFER_CAPACITY, timeout=0)
        try:
            sim.read_latest(timeout=0)
        except TimeoutError as e:
            caught = e
            break
    assert caught is not None, "the buffer was never found empty"
    assert isinstance(caught, h.DaqTimeoutError)
    assert caught.status == Status.TIMEOUT
    assert caught.message == "Timed out waiting for latest sample"


def test_success_clears_the_last_error_and_the_text_is_per_thread(sim):
    seen = {}

    def fail_on_a_thread():
        try:
            sim.tare()
        except h.InvalidStateError:
            pass
        seen["before"] = h.last_error()
        done.wait(30)
        seen["after"] = h.last_error()

    done = threading.Event()
    t = threading.Thread(target=fail_on_a_thread)
    t.start()
    while "before" not in seen and t.is_alive():
        t.join(0.01)
    with pytest.raises(h.InvalidArgumentError):
        sim.sample_rate = -1.0
    assert h.last_error() == "Sample rate must be a positive number"
    assert sim.sample_rate > 0
    assert h.last_error() == ""
    done.set()
    t.join(30)
    text = "Acquisition must be running to capture a tare reading"
    assert seen == {"before": text, "after": text}


BAD_ARRAYS = [
    ("float32 times", dict(times=np.zeros(8, np.float32))),
    ("int64 raw", dict(raw=np.zeros(8, np.int64))),
    ("signed flags", dict(flags=np.zeros(8, np.int32))),
    ("strided values", dict(values=np.zeros(16)[::2])),
    ("2-D values", dict(values=np.zeros((2, 4)))),
    ("read-only values", dict(values=np.zeros(8))),
    ("big-endian times", dict(times=np.zeros(8, ">f8"))),
    ("list of values", dict(values=[0.0] * 8)),
    ("unequal lengths", dict(times=np.zeros(8), values=np.zeros(9))),
    ("no array, no count", dict()),
]


@pytest.mark.parametrize("case", BAD_ARRAYS, ids=[c[0] for c in BAD_ARRAYS])
def test_unusable_arrays_are_refused_before_any_sample_is_consumed(stopped_with_samples, case):
    _, arrays = case
    if "read-only" in case[0]:
        arrays["values"].setflags(write=False)
    before = stopped_with_samples.stats.buffered
    with pytest.raises(h.InvalidArgumentError):
        stopped_with_samples.read_into(**arrays, timeout=0)
    assert stopped_with_samples.stats.buffered == before


@pytest.mark.parametrize("timeout", [-0.001, math.nan, "soon"])
def test_bad_timeouts_are_refused(sim, timeout):
    sim.start()
    with pytest.raises((h.InvalidArgumentError, ValueError)):
        sim.read(10, timeout=timeout)


@pytest.mark.parametrize("count", [-1, 2**32])
def test_counts_outside_32_bits_are_refused(sim, count):
    with pytest.raises(h.InvalidArgumentError):
        sim.read(count)


SERIAL_ADVICE = "；请检查设备连接，并关闭占用串口的其他上位机）"
SYSTEM_ERRORS = [
    ("无法打开 VX3600 串口（系统错误 2" + SERIAL_ADVICE, 2, "no such port (system error 2, ENOENT). "),
    ("无法打开 VX3600 串口（系统错误 13" + SERIAL_ADVICE, 13, "permission denied (see the udev rule) (system error 13, "),
    ("无法打开 VX3600 串口（系统错误 16" + SERIAL_ADVICE, 16, "port in use (system error 16, EBUSY). "),
    ("无法打开 VX3600 串口（系统错误 11" + SERIAL_ADVICE, 11, "port in use (system error 11, EAGAIN). "),
    ("无法打开 VX3600 串口（Windows 错误 5" + SERIAL_ADVICE, 5, "port in use (Windows error 5, ERROR_ACCESS_DENIED). "),
    ("VX3600 串口读取失败（系统错误 5" + SERIAL_ADVICE, 5, "input/output error (system error 5, EIO). Reading"),
    ("无法配置 VX3600 串口（系统错误 4242" + SERIAL_ADVICE, 4242, "system error 4242. The port's line settings"),
]


@pytest.mark.parametrize("text, number, begins", SYSTEM_ERRORS, ids=[str(c[1]) for c in SYSTEM_ERRORS])
def test_serial_texts_carry_their_system_error_number_and_what_it_means(text, number, begins):
    e = h.error_from_status(-5, text, "halvik_daq_open")
    assert (e.message, e.errno) == (text, number)
    assert e.meaning.startswith(begins), e.meaning
    copy = pickle.loads(pickle.dumps(e))
    assert (copy.errno, copy.meaning) == (e.errno, e.meaning)


def test_an_absent_port_is_no_such_port():
    with pytest.raises(h.BusyError) as info:
        h.Device.open("/dev/halvik-vx3600-no-such-port")
    e = info.value
    assert e.message.startswith("无法打开 VX3600 串口（系统错误 2；")
    assert e.errno == 2
    assert e.meaning.startswith("no such port (system error 2, ENOENT). ")
    # str() stays the library's text; the meaning shows as a note under the traceback.
    assert str(e) == e.message
    if hasattr(e, "add_note"):
        assert e.__notes__ == ["meaning: " + e.meaning]


def test_meanings_fill_in_what_varies_and_fall_back_to_the_status():
    e = h.error_from_status(-3, "VX3600 拒绝命令 9，错误码 2")
    assert e.meaning == "The instrument refused command 9 with error code 2."
    e = h.error_from_status(-4, "a text the library never gave")
    assert e.meaning == _meanings.table().statuses[-4]
    assert e.errno is None
