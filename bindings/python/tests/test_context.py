"""Sessions are released: by `with`, by close(), by the garbage collector."""

import gc
import os
import sys
import threading

import pytest

import halvik_daq as h
from halvik_daq import _library


@pytest.fixture
def closes(monkeypatch):
    """Records every handle passed to halvik_daq_close (and still closes it)."""
    api = _library.api()
    real = api.halvik_daq_close
    seen = []

    def spy(handle):
        seen.append(handle)
        real(handle)

    monkeypatch.setattr(api, "halvik_daq_close", spy)
    return seen


def test_with_block_closes_the_handle_once(closes):
    with h.Device.simulator() as dev:
        handle = dev._handle
        dev.start()
    assert dev.closed and closes.count(handle) == 1
    dev.close()
    assert closes.count(handle) == 1


def test_an_exception_in_the_block_still_closes(closes):
    with pytest.raises(KeyError):
        with h.Device.simulator() as dev:
            handle = dev._handle
            raise KeyError("boom")
    assert dev.closed and closes.count(handle) == 1


CALLS_AFTER_CLOSE = [
    lambda d: d.info,
    lambda d: d.start(),
    lambda d: d.read(10),
    lambda d: d.read_latest(),
    lambda d: setattr(d, "sample_rate", 4800.0),
    lambda d: d.tare(),
    lambda d: d.stats,
]


@pytest.mark.parametrize("call", CALLS_AFTER_CLOSE)
def test_a_closed_device_refuses_calls(call):
    dev = h.Device.simulator()
    dev.close()
    with pytest.raises(h.InvalidStateError) as e:
        call(dev)
    assert e.value.message == "Device is closed"
    assert "closed" in repr(dev)


def test_an_abandoned_device_is_closed_by_the_garbage_collector(closes):
    dev = h.Device.simulator()
    handle = dev._handle
    del dev
    gc.collect()
    assert closes.count(handle) == 1


def test_acquiring_block_starts_and_stops(sim):
    with sim.acquiring():
        assert sim.info.streaming
    assert not sim.info.streaming


def test_close_waits_for_and_ends_a_read_loop_on_another_thread(closes):
    dev = h.Device.simulator()
    handle = dev._handle
    dev.start()
    outcome = {}
    reading = threading.Event()

    def reader():
        try:
            while True:
                dev.read(64, timeout=5.0)
                reading.set()
        except h.HalvikDaqError as e:
            outcome["error"] = e

    t = threading.Thread(target=reader)
    t.start()
    assert reading.wait(30)
    dev.close()
    t.join(30)
    assert not t.is_alive()
    assert isinstance(outcome["error"], h.InvalidStateError)
    assert closes.count(handle) == 1


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc/self/statm")
@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""),
                    reason="AddressSanitizer keeps freed memory in quarantine; it checks leaks itself")
def test_sessions_do_not_leak():
    # Each session holds a 3 MB sample buffer; 100 leaked sessions would add
    # 300 MB of resident memory.
    def resident_mb():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20

    for _ in range(5):
        with h.Device.simulator():
            pass
    before = resident_mb()
    for _ in range(100):
        with h.Device.simulator() as dev:
            dev.start()
    assert resident_mb() - before < 100
