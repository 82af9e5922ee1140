"""Device.on_samples on the simulator: exact batches on the package's thread, the gap and end
events, stop and close from a callback, an exception in a callback.

The simulator times sample i of a run at exactly i / rate, so round(time × rate) is a sample's
position in the run: a skipped, repeated or reordered sample shows in it."""

import threading
import traceback

import numpy as np
import pytest

import halvik_daq as h


def run_index(samples, rate):
    return np.rint(samples.times * rate).astype(np.int64)


def joined(parts):
    return h.Samples(*(np.concatenate([getattr(p, k) for p in parts]) for k in ("times", "values", "raw", "flags")))


def drain(dev):
    """What a stopped device still holds (a read of an empty stopped device raises)."""
    return dev.read(1 << 17, timeout=0) if dev.stats.buffered else dev.read(0)


class Recorder:
    """Collects what the callbacks receive, in order, with the thread they ran on."""

    def __init__(self):
        self.batches = []
        self.log = []  # ("batch", first index) / ("gap", GapEvent) / ("failure", ...) / ("end", EndEvent)
        self.threads = set()
        self.ends = []
        self.lock = threading.Lock()

    def batch(self, samples):
        with self.lock:
            self.threads.add(threading.current_thread())
            self.log.append(("batch", sum(len(b) for b in self.batches)))
            self.batches.append(samples)

    def gap(self, event):
        with self.lock:
            self.threads.add(threading.current_thread())
            self.log.append(("gap", event))

    def failure(self, event):
        with self.lock:
            self.log.append(("failure", event))

    def end(self, event):
        with self.lock:
            self.threads.add(threading.current_thread())
            self.log.append(("end", event))
            self.ends.append(event)

    def start(self, dev, every, callback=None):
        return dev.on_samples(callback or self.batch, every=every, on_gap=self.gap, on_failure=self.failure,
                              on_end=self.end)

    def joined(self):
        with self.lock:
            return joined(self.batches)


@pytest.mark.parametrize("every, batches", [(1, 400), (7, 100), (480, 4), (5000, 1)])
def test_batches_are_exact_consecutive_and_called_on_the_events_thread(sim, until, every, batches):
    rec = Recorder()
    events = rec.start(sim, every)
    until(lambda: len(rec.batches) >= batches, "batches")
    sim.stop()
    assert not events.running  # stop() waited for the thread

    rate = sim.sample_rate
    assert all(len(b) == every for b in rec.batches)
    assert all((b.times.dtype, b.raw.dtype, b.flags.dtype) == (np.float64, np.int32, np.uint32) for b in rec.batches)
    delivered = rec.joined()
    assert np.array_equal(run_index(delivered, rate), np.arange(len(delivered)))
    assert rec.threads == {events.thread} and events.thread is not threading.current_thread()

    (end,) = rec.ends
    assert end.reason is h.EndReason.STOP and end is events.end and rec.log[-1] == ("end", end)
    assert end.delivered == events.delivered == len(delivered) and len(end.remainder) < every
    # The unfinished batch continues the run, and the rest stays readable: nothing was lost.
    after = joined([end.remainder, drain(sim)])
    assert np.array_equal(run_index(after, rate), np.arange(len(delivered), len(delivered) + len(after)))
    stats = sim.stats
    assert stats.samples_dropped == 0 and len(delivered) + len(after) == stats.samples_received
    assert not np.any(h.is_gap(delivered.flags))


@pytest.mark.parametrize("call, reason", [("stop", h.EndReason.STOP), ("close", h.EndReason.CLOSE)])
def test_stop_or_close_from_inside_a_callback(sim, call, reason):
    rec = Recorder()

    def callback(samples):
        rec.batch(samples)
        if len(rec.batches) == 3:
            getattr(sim, call)()  # on the events thread: must neither deadlock nor join itself

    events = rec.start(sim, 48, callback)
    assert events.wait(30), "the callbacks did not end"
    assert len(rec.batches) == 3  # none after the one that stopped
    assert [kind for kind, _ in rec.log] == ["batch"] * 3 + ["end"]
    assert rec.ends[0].reason is reason
    assert sim.callback_error is None and events.failure is None
    if call == "close":
        assert sim.closed
    else:
        assert not sim.info.streaming


def test_stop_from_another_thread_waits_for_the_callback_in_progress(sim, until):
    entered, release = threading.Event(), threading.Event()
    calls = []

    def callback(samples):
        calls.append(len(samples))
        entered.set()
        release.wait(30)

    events = sim.on_samples(callback, every=48)
    assert entered.wait(30)
    returned = threading.Event()
    stopper = threading.Thread(target=lambda: (sim.stop(), returned.set()))
    stopper.start()
    until(lambda: events._pump._stop.is_set(), "stop() asked the events thread to end")
    assert not returned.is_set() and events.running  # still waiting for the callback
    release.set()
    stopper.join(30)
    assert returned.is_set() and not events.running
    assert len(calls) == 1 and events.end.reason is h.EndReason.STOP


def raised_by_callback(error):
    return any(frame.name == "callback" for frame in traceback.extract_tb(error.__traceback__))


def test_an_exception_in_a_callback_stops_and_is_raised_by_the_next_call(sim):
    rec = Recorder()

    def callback(samples):
        rec.batch(samples)
        if len(rec.batches) == 2:
            raise ValueError("the callback failed")

    events = rec.start(sim, 48, callback)
    assert events.wait(30)
    assert len(rec.batches) == 2 and rec.ends[0].reason is h.EndReason.CALLBACK_ERROR
    error = sim.callback_error
    assert isinstance(error, ValueError) and str(error) == "the callback failed"

    with pytest.raises(ValueError) as raised:
        sim.info  # the next call on the device, whatever it is
    assert raised.value is error and raised_by_callback(raised.value)
    assert not sim.info.streaming  # raised once; acquisition was stopped
    assert sim.callback_error is error  # still reachable
    sim.on_samples(rec.batch, every=48)  # new callbacks clear it
    assert sim.callback_error is None
    sim.stop()


@pytest.mark.parametrize("closing", ["stop", "close"])
def test_an_exception_in_the_end_handler_is_raised_by_the_stop_that_ended_them(sim, until, closing):
    rec = Recorder()

    def callback(event):
        raise ValueError("the end handler failed")

    sim.on_samples(rec.batch, every=48, on_end=callback)
    until(lambda: rec.batches, "a batch")
    with pytest.raises(ValueError) as raised:
        getattr(sim, closing)()  # waits for the thread, whose end handler raised
    assert raised.value is sim.callback_error and raised_by_callback(raised.value)
    assert sim.closed == (closing == "close")


def test_a_gap_comes_as_an_event_before_its_batch(sim, until):
    """A new scale clears the unread samples: the library marks the next sample, and the gap
    event names it before the batch that holds it is delivered."""
    rec = Recorder()
    first, release = threading.Event(), threading.Event()

    def callback(samples):
        rec.batch(samples)
        first.set()
        release.wait(30)

    rate = sim.sample_rate
    sim.scaling_mode = h.ScalingMode.RAW
    events = rec.start(sim, 480, callback)
    assert first.wait(30)
    until(lambda: sim.stats.buffered > 0, "unread samples")
    sim.scaling_mode = h.ScalingMode.AUTO  # clears the buffered samples
    release.set()
    until(lambda: any(kind == "gap" for kind, _ in rec.log) and len(rec.batches) >= 4, "the gap and its batch")
    sim.stop()

    ((position, (_, gap)),) = [(i, e) for i, e in enumerate(rec.log) if e[0] == "gap"]
    delivered = rec.joined()
    assert gap.cause is h.GapCause.ACQUISITION and gap.lost is None  # cleared, not dropped on overflow
    assert delivered.flags[gap.index] & h.DISCONTINUITY and gap.time_s == delivered.times[gap.index]
    assert not np.any(h.is_gap(np.delete(delivered.flags, gap.index)))
    holder = next(i for i, (kind, start) in enumerate(rec.log) if kind == "batch" and start <= gap.index < start + 480)
    assert position < holder and rec.log[position - 1][0] == "batch"  # fired just before its batch
    steps = np.diff(run_index(delivered, rate))
    assert steps[gap.index - 1] > 1  # samples are really missing there, and nowhere else
    assert np.all(np.delete(steps, gap.index - 1) == 1)
    assert events.end.reason is h.EndReason.STOP


READS = [
    ("read", lambda d: d.read(10)),
    ("read_into", lambda d: d.read_into(np.empty(4))),
    ("read_records", lambda d: d.read_records(10)),
    ("read_latest", lambda d: d.read_latest()),
    ("read_for", lambda d: d.read_for(0.01)),
    ("batches", lambda d: next(d.batches())),
    ("on_samples", lambda d: d.on_samples(print, every=10)),
]


@pytest.mark.parametrize("name, call", READS, ids=[r[0] for r in READS])
def test_reads_are_refused_while_the_callbacks_take_the_samples(sim, name, call):
    sim.on_samples(lambda samples: None, every=48)
    with pytest.raises(h.InvalidStateError):
        call(sim)
    sim.stop()
    assert len(sim.read(0)) == 0  # allowed again


BAD_ARGUMENTS = [
    ("every 0", dict(every=0)),
    ("every negative", dict(every=-5)),
    ("every fractional", dict(every=1.5)),
    ("every True", dict(every=True)),
    ("every text", dict(every="10")),
    ("every beyond 32 bits", dict(every=1 << 32)),
    ("callback not callable", dict(every=10, callback=42)),
    ("handler not callable", dict(every=10, on_gap="print")),
]


@pytest.mark.parametrize("arguments", [a for _, a in BAD_ARGUMENTS], ids=[n for n, _ in BAD_ARGUMENTS])
def test_bad_arguments_are_refused_before_anything_starts(sim, arguments):
    arguments = dict(arguments)
    callback = arguments.pop("callback", print)
    with pytest.raises(h.InvalidArgumentError):
        sim.on_samples(callback, **arguments)
    assert not sim.info.streaming
    sim.on_samples(print, every=10)  # nothing was left attached
    sim.stop()
