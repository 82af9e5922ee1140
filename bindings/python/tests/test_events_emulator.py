"""Callbacks and asyncio batches from an emulated instrument at 38400 Hz (vx3600-emu): every
sample once, a loop that keeps running, the library's buffer overflowing under a slow callback,
and the instrument unplugged or losing frames while the batches flow."""

import asyncio
import selectors
import subprocess
import threading
import time

import numpy as np
import pytest

import halvik_daq as h

RATE = 38400.0


class ControlledEmulator:
    """vx3600-emu with --control: faults are sent on its standard input while it runs, and
    each is in force once the program says it applied it."""

    def __init__(self, program, *options):
        self.proc = subprocess.Popen([str(program), "--control", "--seconds", "600", "--rate", "38400", *options],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.selector = selectors.DefaultSelector()
        self.selector.register(self.proc.stdout, selectors.EVENT_READ)
        self.pending = b""
        self.port = self.line(lambda text: text.startswith("/"), "the port")

    def line(self, wanted, what, limit=30.0):
        deadline = time.monotonic() + limit
        while True:
            while b"\n" in self.pending:
                text, self.pending = self.pending.split(b"\n", 1)
                if wanted(text.decode(errors="replace")):
                    return text.decode()
            left = deadline - time.monotonic()
            assert left > 0, f"vx3600-emu: no {what} within {limit} s (exit status {self.proc.poll()})"
            if self.selector.select(left):
                chunk = self.proc.stdout.read1(4096)
                assert chunk, f"vx3600-emu ended before {what}"
                self.pending += chunk

    def fault(self, text):
        self.proc.stdin.write(text.encode() + b"\n")
        self.proc.stdin.flush()
        self.line(lambda line: line == f"applied: {text}", f"'applied: {text}'")

    def close(self):
        self.selector.close()
        self.proc.terminate()
        try:
            self.proc.wait(15)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(15)
        self.proc.stdin.close()
        self.proc.stdout.close()


@pytest.fixture
def emu(emu_program):
    e = ControlledEmulator(emu_program)
    yield e
    e.close()


@pytest.fixture
def dev(emu):
    with h.Device.open(emu.port) as d:
        assert d.sample_rate == RATE
        yield d


def accounted(dev, delivered, remainder):
    """Every sample the library kept went out once: in a batch, in the end event's remainder,
    or still buffered after the stop."""
    stats = dev.stats
    return delivered + remainder + stats.buffered == stats.samples_received - stats.samples_dropped


def test_callbacks_every_3840_samples_at_38400_hz_get_every_sample_once(dev, until):
    batches, ends = [], []
    dev.on_samples(batches.append, every=3840, on_end=ends.append)
    until(lambda: len(batches) >= 10, "ten batches")
    dev.stop()
    times = np.concatenate([b.times for b in batches] + [ends[0].remainder.times])
    assert all(len(b) == 3840 for b in batches)
    assert np.all(np.diff(times) > 0)  # in order across batches, none repeated
    assert not np.any(h.is_gap(np.concatenate([b.flags for b in batches])))
    assert dev.stats.samples_dropped == 0 and accounted(dev, 3840 * len(batches), len(ends[0].remainder))


@pytest.mark.asyncio
async def test_a_heartbeat_keeps_ticking_while_38400_hz_streams(dev):
    """The loop only takes batches that are there: a task beside it ticks throughout. Were the
    reads made on the loop, it could tick only between batches (a few times in all)."""
    ticks = 0

    async def heartbeat():
        nonlocal ticks
        while True:
            await asyncio.sleep(0.01)
            ticks += 1

    beating = asyncio.ensure_future(heartbeat())
    ticks_at, batches = [], []
    async with dev.stream(every=19200, queue_size=64) as stream:  # half a second each
        async for batch in stream:
            ticks_at.append(ticks)
            batches.append(batch)
            if len(batches) == 4:
                break
    beating.cancel()
    assert ticks_at[-1] - ticks_at[0] >= 15, f"the heartbeat ticked {ticks_at} while 1.5 s of samples arrived"
    times = np.concatenate([b.times for b in batches])
    assert np.all(np.diff(times) > 0) and not np.any(h.is_gap(np.concatenate([b.flags for b in batches])))
    assert stream.lost == 0 and stream.end.delivered == 4 * 19200


def test_a_callback_slower_than_the_acquisition_shows_as_a_gap(dev, until):
    """A callback that holds the events thread until the library's buffer (131072 samples)
    overflows: the first sample after the overflow carries DISCONTINUITY, and the gap event,
    before its batch, says how many samples were dropped."""
    log = []

    def callback(batch):
        log.append(("batch", batch))
        if len(log) == 1:
            until(lambda: dev.stats.samples_dropped > 0, "the buffer overflowing", limit=60)

    dev.on_samples(callback, every=3840, on_gap=lambda event: log.append(("gap", event)))
    until(lambda: any(kind == "gap" for kind, _ in log) and log[-1][0] == "batch"
          and sum(kind == "batch" for kind, _ in log) >= 3, "the gap and its batch", limit=90)
    dev.stop()

    ((position, gap),) = [(i, e) for i, (kind, e) in enumerate(log) if kind == "gap"]
    batches = [b for kind, b in log if kind == "batch"]
    flags = np.concatenate([b.flags for b in batches])
    assert gap.cause is h.GapCause.ACQUISITION and gap.lost == dev.stats.samples_dropped > 0
    assert np.flatnonzero(h.is_gap(flags)).tolist() == [gap.index]
    assert sum(kind == "batch" for kind, _ in log[:position]) * 3840 <= gap.index  # announced before its batch
    times = np.concatenate([b.times for b in batches])
    assert np.all(np.diff(times) > 0)
    assert times[gap.index] - times[gap.index - 1] > 0.9 * gap.lost / RATE  # the hole is there


FAULTS = [
    # name, fault, exception class, status, part of the library's text, part of its meaning
    ("unplugged", "disappear", h.BusyError, -5, "串口读取失败", "unplugged"),
    ("frames lost", "drop:50", h.DeviceIOError, -3, "采样帧丢失", "lost"),
]


@pytest.mark.parametrize("fault, cls, status, text, meaning", [f[1:] for f in FAULTS], ids=[f[0] for f in FAULTS])
def test_a_failure_ends_the_callbacks_with_its_status_text_and_meaning(emu, dev, until, fault, cls, status, text,
                                                                       meaning):
    log = []
    record = lambda kind: lambda item: log.append((kind, item))  # noqa: E731
    events = dev.on_samples(record("batch"), every=384, on_failure=record("failure"), on_end=record("end"))
    until(lambda: log, "a first batch")
    emu.fault(fault)
    assert events.wait(30)
    kinds = [kind for kind, _ in log]
    assert kinds[-2:] == ["failure", "end"] and set(kinds[:-2]) == {"batch"}
    failure, end = log[-2][1], log[-1][1]
    assert failure is events.failure and isinstance(failure.error, cls)
    assert (failure.status, failure.message, failure.meaning) == (status, failure.error.message,
                                                                  failure.error.meaning)
    assert text in failure.message and meaning in failure.meaning
    assert failure.index == 384 * (len(kinds) - 2) + len(end.remainder)
    assert end.reason is h.EndReason.FAILURE and dev.callback_error is None
    with pytest.raises(cls):
        dev.read(10)  # the library keeps the failure for the next read


@pytest.mark.asyncio
@pytest.mark.parametrize("fault, cls, status, text, meaning", [f[1:] for f in FAULTS], ids=[f[0] for f in FAULTS])
async def test_a_failure_is_raised_by_the_loop_after_its_events(emu, dev, fault, cls, status, text, meaning):
    log = []
    record = lambda kind: lambda item: log.append((kind, item))  # noqa: E731
    applied = None
    with pytest.raises(cls) as raised:
        async with dev.stream(every=384, on_failure=record("failure"), on_end=record("end")) as stream:
            async for _ in stream:
                if applied is None:  # control the emulator off the loop
                    applied = asyncio.get_running_loop().run_in_executor(None, emu.fault, fault)
    await applied
    assert [kind for kind, _ in log] == ["failure", "end"]
    failure, end = log[0][1], log[1][1]
    assert raised.value is failure.error and failure.status == status and text in failure.message
    assert meaning in failure.meaning and end.reason is h.EndReason.FAILURE
    assert stream.failure is failure and stream.end is end


def test_closing_from_another_thread_while_38400_hz_flows(dev, until):
    batches, ends = [], []
    events = dev.on_samples(batches.append, every=3840, on_end=ends.append)
    until(lambda: batches, "a batch")
    closer = threading.Thread(target=dev.close)
    closer.start()
    closer.join(30)
    assert not closer.is_alive() and dev.closed and not events.running
    assert [e.reason for e in ends] == [h.EndReason.CLOSE]
