"""Device.stream on the simulator: exact batches for ``async for``, a consumer that falls
behind, the hooks on the event loop, the ways a stream ends.

As in test_events.py, round(time × rate) is a simulated sample's position in the run."""

import asyncio
import gc
import threading
import time

import numpy as np
import pytest

import halvik_daq as h

pytestmark = pytest.mark.asyncio

# Room for a loop that a loaded machine keeps from running for a while, where a test is about
# something other than a full queue.
ROOMY = 1000


def run_index(samples, rate):
    return np.rint(samples.times * rate).astype(np.int64)


async def until(condition, what, limit=30.0):
    """Waits on the loop (bounded) until condition() is true."""
    deadline = time.monotonic() + limit
    while not condition():
        assert time.monotonic() < deadline, f"{what}: not within {limit} s"
        await asyncio.sleep(0.005)


class Hooks:
    def __init__(self):
        self.log = []
        self.threads = set()

    def hook(self, kind):
        def record(event):
            self.threads.add(threading.current_thread())
            self.log.append((kind, event))
        return record

    def arguments(self):
        return dict(on_gap=self.hook("gap"), on_failure=self.hook("failure"), on_end=self.hook("end"))

    def of(self, kind):
        return [e for k, e in self.log if k == kind]


async def test_batches_are_exact_and_consecutive_and_the_block_stops_acquisition(sim):
    hooks = Hooks()
    rate = sim.sample_rate
    batches = []
    async with sim.stream(every=480, queue_size=ROOMY, **hooks.arguments()) as stream:
        async for batch in stream:
            batches.append(batch)
            if len(batches) == 5:
                break
        assert stream.thread is not threading.current_thread()
    assert all(len(b) == 480 for b in batches)
    index = np.concatenate([run_index(b, rate) for b in batches])
    assert np.array_equal(index, np.arange(5 * 480))
    (end,) = hooks.of("end")
    assert end.reason is h.EndReason.STREAM_CLOSED and end.delivered == 5 * 480 and end.lost == 0
    assert hooks.threads == {threading.current_thread()}  # the hooks ran on the loop
    assert not sim.info.streaming and not stream.thread.is_alive()


async def test_a_consumer_that_falls_behind_loses_whole_batches_marked_as_a_gap(sim):
    """With a queue of 2 batches, a consumer that pauses loses the oldest ones; the next batch
    it gets starts with DISCONTINUITY, announced by a gap event of the exact count."""
    hooks = Hooks()
    rate = sim.sample_rate
    async with sim.stream(every=48, queue_size=2, **hooks.arguments()) as stream:
        first = await stream.__anext__()  # itself after a gap when the loop started late
        seen = len(hooks.log)
        await until(lambda: stream.lost >= 3 * 48, "batches dropped for the paused consumer")
        after = await stream.__anext__()
        ((kind, gap),) = hooks.log[seen:]  # one gap, before the batch it concerns
        assert kind == "gap"
        missing = int(run_index(after, rate)[0] - run_index(first, rate)[-1] - 1)
        assert gap.cause is h.GapCause.CONSUMER and gap.lost == missing > 0 and missing % 48 == 0
        assert gap.index == run_index(after, rate)[0] and gap.time_s == after.times[0]
        # Marked as the library marks its own gaps; the other bits are kept.
        assert after.flags[0] == h.DISCONTINUITY | h.SIMULATED
        assert np.all(after.flags[1:] == h.SIMULATED) and np.all(np.diff(run_index(after, rate)) == 1)
        lost = stream.lost
    (end,) = hooks.of("end")
    assert end.lost >= lost and end.delivered == 2 * 48


async def test_a_stop_from_another_thread_ends_the_loop_after_the_queued_batches(sim):
    hooks = Hooks()
    rate = sim.sample_rate
    loop = asyncio.get_running_loop()
    batches, stopping = [], None
    async for batch in sim.stream(every=96, queue_size=ROOMY, **hooks.arguments()):
        batches.append(batch)
        if len(batches) == 3:
            stopping = loop.run_in_executor(None, sim.stop)
    await stopping
    (end,) = hooks.of("end")
    assert end.reason is h.EndReason.STOP and len(end.remainder) < 96
    delivered = np.concatenate([run_index(b, rate) for b in batches] + [run_index(end.remainder, rate)])
    assert np.array_equal(delivered, np.arange(len(delivered)))
    stats = sim.stats
    assert len(delivered) + stats.buffered == stats.samples_received  # the rest is still buffered


@pytest.mark.parametrize("call, reason", [("stop", h.EndReason.STOP), ("close", h.EndReason.CLOSE)])
async def test_stop_or_close_from_the_loop_body_ends_the_loop(sim, call, reason):
    hooks = Hooks()
    count = 0
    async for _ in sim.stream(every=48, **hooks.arguments()):
        count += 1
        if count == 2:
            getattr(sim, call)()  # waits for the events thread, which needs nothing from the loop
    (end,) = hooks.of("end")
    assert end.reason is reason and count >= 2
    assert sim.closed == (call == "close")


async def test_leaving_a_plain_async_for_stops_the_events_thread_and_acquisition(sim):
    ends = []
    async for _ in sim.stream(every=48, on_end=ends.append):
        break
    gc.collect()  # the stream object is gone once the loop is left
    await until(lambda: ends, "the end event")
    assert ends[0].reason is h.EndReason.STREAM_CLOSED
    assert not sim.info.streaming
    assert len(sim.read(0)) == 0  # reads are no longer refused: the events thread has ended


async def test_a_stream_does_not_start_beside_other_events(sim):
    sim.on_samples(lambda samples: None, every=48)
    with pytest.raises(h.InvalidStateError):
        async with sim.stream(every=48):
            pass
    sim.stop()
    stream = sim.stream(every=48)
    async with stream:
        await stream.__anext__()
    with pytest.raises(h.InvalidStateError):
        async with stream:  # an ended stream does not start again
            pass


@pytest.mark.parametrize("arguments", [
    dict(every=0), dict(every=2.5), dict(every=48, queue_size=0), dict(every=48, queue_size=True),
    dict(every=48, queue_size=1.5), dict(every=48, on_end=3)])
async def test_bad_arguments_are_refused(sim, arguments):
    with pytest.raises(h.InvalidArgumentError):
        sim.stream(**arguments)
    assert not sim.info.streaming
