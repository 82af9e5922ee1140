"""Acquisition that calls back: batches of exactly N samples handed to a callback, or to an
``async for`` loop on an asyncio event loop, with events for gaps, for a failure and for the end.

Both forms rest on one thread that the package starts for the device (its *events thread*). It
reads the library's buffer with short waits and cuts what it reads into batches of exactly
``every`` samples, in order: no sample is skipped, repeated or moved across batches. The
library's own reader thread only fills the buffer; it never runs Python code.

- :meth:`Device.on_samples <halvik_daq.Device.on_samples>` calls the callback on the events
  thread.
- :meth:`Device.stream <halvik_daq.Device.stream>` hands the batches through a bounded queue to
  an event loop, so that the loop never waits for the instrument.

Use them through these two methods; this module holds the event records they hand out and the
machinery behind them.
"""

from __future__ import annotations

import asyncio
import atexit
import enum
import inspect
import math
import threading
import weakref
from collections import deque
from dataclasses import dataclass, replace
from typing import TYPE_CHECKING, Any, Awaitable, Callable, Deque, List, Optional, Union

import numpy as np

from .errors import HalvikDaqError, InvalidArgumentError, InvalidStateError, Status
from .flags import DISCONTINUITY
from .records import Samples

if TYPE_CHECKING:
    from numpy.typing import NDArray

    from .device import Device

__all__ = [
    "EndEvent",
    "EndReason",
    "FailureEvent",
    "GapCause",
    "GapEvent",
    "SampleEvents",
    "SampleStream",
]

# Longest wait of one read of the library's buffer. stop() and close() also wake the read at
# once; this bounds how late the thread notices a stream left by its consumer.
_READ_TIMEOUT_MS = 100
# Longest pause between two reads while a batch fills (see _Pump._run).
_LONGEST_PAUSE_S = 0.25
# Default queue of Device.stream: about this much acquisition, and at least _FEWEST_QUEUED batches.
_QUEUED_SECONDS = 2.0
_FEWEST_QUEUED = 4
_MAX_EVERY = 0xFFFFFFFF


class GapCause(enum.Enum):
    """Who lost the samples before a gap."""

    ACQUISITION = "acquisition"
    """Lost before the package read them: the library's buffer overflowed (a consumer too slow
    for the rate), its samples were cleared (a tare, a new scale, :meth:`Device.read_latest
    <halvik_daq.Device.read_latest>`), or the instrument lost them. The library marks the first
    sample after them with :data:`~halvik_daq.flags.DISCONTINUITY` (0x02)."""

    CONSUMER = "consumer"
    """Read, then dropped because the queue of :meth:`Device.stream <halvik_daq.Device.stream>`
    was full: its consumer fell behind. The package marks the first sample after them with 0x02
    in the same way."""


class EndReason(enum.Enum):
    """Why a stream of batches ended."""

    STOP = "stop"
    """:meth:`Device.stop <halvik_daq.Device.stop>` was called (or the program is exiting)."""

    CLOSE = "close"
    """:meth:`Device.close <halvik_daq.Device.close>` was called."""

    FAILURE = "failure"
    """The acquisition failed; a :class:`FailureEvent` came first."""

    CALLBACK_ERROR = "callback error"
    """A callback raised an exception (see :attr:`Device.callback_error
    <halvik_daq.Device.callback_error>`)."""

    STREAM_CLOSED = "stream closed"
    """The consumer of :meth:`Device.stream <halvik_daq.Device.stream>` left its loop, or
    closed the stream."""


@dataclass(frozen=True)
class GapEvent:
    """Samples were lost just before the sample at ``index``, which carries the flag
    :data:`~halvik_daq.flags.DISCONTINUITY` (0x02)."""

    index: int
    """Position of the first sample after the gap in the run: the number of samples read before
    it since the events started (lost samples not counted)."""

    lost: Optional[int]
    """How many samples were lost, when that is known: the growth of the library's
    ``samples_dropped`` counter for an overflow, the exact count for a full queue; None when
    the library cleared its buffer or the instrument lost them."""

    time_s: float
    """Time of the first sample after the gap, in seconds since the start of acquisition."""

    cause: GapCause
    """Who lost them."""


@dataclass(frozen=True)
class FailureEvent:
    """The acquisition failed (for example the instrument was unplugged); the stream ends
    after this event."""

    status: int
    """The library's status code (a :class:`~halvik_daq.Status` member when it is known)."""

    message: str
    """The library's text, unchanged (Chinese for the instrument's side)."""

    meaning: str
    """What the text means, in English (from the SDK's table of messages)."""

    error: BaseException
    """The exception the failed read raised, a :class:`~halvik_daq.HalvikDaqError`."""

    index: int
    """Number of samples read in the run before the failure."""


@dataclass(frozen=True)
class EndEvent:
    """The stream of batches ended. Fires once, whatever the reason."""

    reason: EndReason
    """Why it ended."""

    remainder: Samples
    """The samples of the unfinished batch (fewer than ``every``, possibly none). They are
    never handed to the sample callback or to the loop, only here."""

    delivered: int
    """Number of samples handed out in full batches."""

    lost: int
    """Number of samples :meth:`Device.stream <halvik_daq.Device.stream>` dropped because its
    queue was full (0 for :meth:`Device.on_samples <halvik_daq.Device.on_samples>`)."""


Event = Union[GapEvent, FailureEvent, EndEvent]
SampleCallback = Callable[[Samples], Any]
GapHandler = Callable[[GapEvent], Any]
FailureHandler = Callable[[FailureEvent], Any]
EndHandler = Callable[[EndEvent], Any]


def _batch_size(every: int) -> int:
    if isinstance(every, bool) or not isinstance(every, (int, np.integer)):
        raise InvalidArgumentError(f"every must be a whole number of samples, not {every!r}",
                                   status=Status.INVALID_ARGUMENT)
    n = int(every)
    if not 1 <= n <= _MAX_EVERY:
        raise InvalidArgumentError(f"every must be in 1..{_MAX_EVERY}, not {n}", status=Status.INVALID_ARGUMENT)
    return n


def _check_handler(name: str, handler: Any) -> None:
    if handler is not None and not callable(handler):
        raise InvalidArgumentError(f"{name} must be callable or None, not {handler!r}", status=Status.INVALID_ARGUMENT)


def _empty_samples() -> Samples:
    return Samples(np.empty(0), np.empty(0), np.empty(0, np.int32), np.empty(0, np.uint32))


class _Batch:
    """The arrays of one batch being filled, and their addresses for the library."""

    __slots__ = ("times", "values", "raw", "flags")

    def __init__(self, n: int) -> None:
        self.times: NDArray[np.float64] = np.empty(n, np.float64)
        self.values: NDArray[np.float64] = np.empty(n, np.float64)
        self.raw: NDArray[np.int32] = np.empty(n, np.int32)
        self.flags: NDArray[np.uint32] = np.empty(n, np.uint32)

    def addresses(self, offset: int) -> List[int]:
        arrays: List[NDArray[Any]] = [self.times, self.values, self.raw, self.flags]
        return [int(a.ctypes.data) + offset * a.itemsize for a in arrays]

    def samples(self, n: Optional[int] = None) -> Samples:
        if n is None:
            return Samples(self.times, self.values, self.raw, self.flags)
        return Samples(self.times[:n].copy(), self.values[:n].copy(), self.raw[:n].copy(), self.flags[:n].copy())


# --------------------------------------------------------------------------
# The events thread


class _Sink:
    """Where the events thread hands batches and events; runs on that thread."""

    def started(self, rate_hz: float) -> None:
        pass

    def batch(self, samples: Samples, index: int) -> None:
        raise NotImplementedError

    def gap(self, event: GapEvent) -> None:
        raise NotImplementedError

    def failure(self, event: FailureEvent) -> None:
        raise NotImplementedError

    def end(self, event: EndEvent) -> None:
        raise NotImplementedError


_live_pumps: "weakref.WeakSet[_Pump]" = weakref.WeakSet()
_exit_hook_lock = threading.Lock()
_exit_hook_registered = False


def _stop_at_exit() -> None:
    # Registered after the first Device's weakref finalizer, so it runs before the finalizers
    # close the sessions: no events thread is left reading a session that is being freed.
    for pump in list(_live_pumps):
        pump.request_stop(EndReason.STOP)
        pump.device._halt_quietly()
        pump.thread.join(2.0)
        if pump.thread.is_alive():
            # A callback that does not return: free the session the safe way, so that the
            # thread's next call finds it closed instead of a freed handle.
            pump.device._free()


def _register_exit_hook() -> None:
    global _exit_hook_registered
    with _exit_hook_lock:
        if not _exit_hook_registered:
            atexit.register(_stop_at_exit)
            _exit_hook_registered = True


class _Pump:
    """The events thread of one device: reads the library's buffer into batches of exactly
    ``every`` samples and hands them, with the gap, failure and end events, to its sink."""

    def __init__(self, device: "Device", every: int, sink: _Sink, *, start_acquisition: bool) -> None:
        self.device = device
        self.every = every
        self.sink = sink
        self.start_acquisition = start_acquisition
        self.start_lock = threading.Lock()  # held while this thread starts acquisition
        self.delivered = 0  # samples handed out in full batches
        self.failure: Optional[FailureEvent] = None
        self.end: Optional[EndEvent] = None
        self._stop = threading.Event()
        self._reason_lock = threading.Lock()
        self._reason: Optional[EndReason] = None  # guarded by _reason_lock; the first one wins
        self.thread = threading.Thread(target=self._run, name=f"halvik_daq events {device._label()}", daemon=True)

    def begin(self) -> None:
        _register_exit_hook()
        _live_pumps.add(self)
        self.thread.start()

    def request_stop(self, reason: EndReason) -> None:
        with self._reason_lock:
            if self._reason is None:
                self._reason = reason
        self._stop.set()

    @property
    def reason(self) -> Optional[EndReason]:
        with self._reason_lock:
            return self._reason

    def stop_and_wait_for_start(self, reason: EndReason) -> None:
        """Asks the thread to end; returns once a start it is making has finished, so that a
        library stop made after this call cannot be overtaken by that start."""
        self.request_stop(reason)
        with self.start_lock:
            pass

    def join_unless_current(self) -> None:
        if threading.current_thread() is not self.thread:
            self.thread.join()

    def _handed(self, fn: Callable[..., Any], *args: Any) -> bool:
        """Calls the sink; an exception from a callback stops the acquisition and is kept to
        be raised again from the device's next call. False when it raised."""
        try:
            fn(*args)
            return True
        except BaseException as e:  # noqa: BLE001 - whatever the callback raised goes back to the caller
            self.request_stop(EndReason.CALLBACK_ERROR)
            self.device._callback_failed(e, self.thread.name)
            return False

    def _fail(self, error: BaseException, index: int) -> None:
        if self._stop.is_set():
            return  # a read ended by our own stop, not a failure
        self.request_stop(EndReason.FAILURE)
        if isinstance(error, HalvikDaqError):
            status = error.status if error.status is not None else Status.UNKNOWN
            event = FailureEvent(status, error.message, error.meaning or "", error, index)
        else:
            event = FailureEvent(Status.UNKNOWN, str(error), "the package's events thread failed", error, index)
        self.failure = event
        self._handed(self.sink.failure, event)

    def _run(self) -> None:
        dev = self.device
        every = self.every
        batch = _Batch(every)
        filled = 0
        try:
            if self.start_acquisition:
                with self.start_lock:
                    if self._stop.is_set():
                        return
                    try:
                        dev._call_unchecked("halvik_daq_start")
                    except HalvikDaqError as e:
                        self._fail(e, 0)
                        return
            try:
                rate = dev.sample_rate
                dropped = dev.stats.samples_dropped
            except HalvikDaqError as e:
                self._fail(e, 0)
                return
            self.sink.started(rate)
            addresses = batch.addresses(0)
            while not self._stop.is_set():
                try:
                    got = dev._read_arrays_unchecked(addresses, every - filled, _READ_TIMEOUT_MS)
                except HalvikDaqError as e:
                    self._fail(e, self.delivered + filled)
                    return
                if got == 0:
                    continue
                marks = np.flatnonzero(batch.flags[filled:filled + got] & DISCONTINUITY)
                if marks.size:
                    try:
                        now_dropped = dev.stats.samples_dropped
                    except HalvikDaqError:
                        now_dropped = dropped
                    grown, dropped = now_dropped - dropped, now_dropped
                    for k, m in enumerate(marks.tolist()):
                        event = GapEvent(self.delivered + filled + m, grown if k == 0 and grown > 0 else None,
                                         float(batch.times[filled + m]), GapCause.ACQUISITION)
                        if not self._handed(self.sink.gap, event):
                            filled += got
                            return
                filled += got
                if filled == every:
                    full = batch.samples()
                    index = self.delivered
                    self.delivered += every
                    batch = _Batch(every)
                    filled = 0
                    addresses = batch.addresses(0)
                    if not self._handed(self.sink.batch, full, index):
                        return
                else:
                    addresses = batch.addresses(filled)
                    # The buffer is empty now: rather than waking for every few samples, wait
                    # about as long as the rest of the batch takes to arrive. stop() ends the
                    # pause at once.
                    self._stop.wait(min(_LONGEST_PAUSE_S, (every - filled) / rate))
        except BaseException as e:  # noqa: BLE001 - a fault of this thread ends the stream as a failure
            self._fail(e, self.delivered + filled)
        finally:
            self._finish(batch.samples(filled))

    def _finish(self, remainder: Samples) -> None:
        self.request_stop(EndReason.FAILURE)  # only names a reason when none was given
        reason = self.reason
        assert reason is not None
        if reason in (EndReason.CALLBACK_ERROR, EndReason.STREAM_CLOSED):
            # Nobody stopped the acquisition that fed these batches: stop it here. stop() and
            # close() did it themselves (from inside a callback, this thread must make no
            # library call once the callback returns); a failed acquisition keeps its failure
            # for the next read.
            self.device._halt_quietly()
        self.device._pump_ended(self)
        self.end = EndEvent(reason, remainder, self.delivered, 0)
        _live_pumps.discard(self)
        self._handed(self.sink.end, self.end)


# --------------------------------------------------------------------------
# Callbacks


class _CallbackSink(_Sink):
    def __init__(self, callback: SampleCallback, on_gap: Optional[GapHandler], on_failure: Optional[FailureHandler],
                 on_end: Optional[EndHandler]) -> None:
        self.callback = callback
        self.on_gap = on_gap
        self.on_failure = on_failure
        self.on_end = on_end

    def batch(self, samples: Samples, index: int) -> None:
        self.callback(samples)

    def gap(self, event: GapEvent) -> None:
        if self.on_gap is not None:
            self.on_gap(event)

    def failure(self, event: FailureEvent) -> None:
        if self.on_failure is not None:
            self.on_failure(event)

    def end(self, event: EndEvent) -> None:
        if self.on_end is not None:
            self.on_end(event)


class SampleEvents:
    """The running callbacks of :meth:`Device.on_samples <halvik_daq.Device.on_samples>`.

    They end with :meth:`Device.stop <halvik_daq.Device.stop>` (or :meth:`stop`, the same),
    :meth:`Device.close <halvik_daq.Device.close>`, a failure of the acquisition or an exception
    raised by a callback.
    """

    def __init__(self, pump: _Pump) -> None:
        self._pump = pump

    @property
    def every(self) -> int:
        """Samples per batch."""
        return self._pump.every

    @property
    def thread(self) -> threading.Thread:
        """The thread every callback runs on, the device's events thread."""
        return self._pump.thread

    @property
    def running(self) -> bool:
        """True until the end event has been handled."""
        return self._pump.thread.is_alive()

    @property
    def delivered(self) -> int:
        """Samples handed to the callback so far (whole batches)."""
        return self._pump.delivered

    @property
    def failure(self) -> Optional[FailureEvent]:
        """The failure that ended the acquisition, if one did."""
        return self._pump.failure

    @property
    def end(self) -> Optional[EndEvent]:
        """The end event, once the callbacks have ended."""
        return self._pump.end

    def wait(self, timeout: Optional[float] = None) -> bool:
        """Waits until the callbacks have ended (the end event handled) or `timeout` seconds
        have passed (None: no limit). Returns True when they have ended.

        :raises RuntimeError: when called from a callback, whose thread could not end while it
            waits.
        """
        if threading.current_thread() is self._pump.thread:
            raise RuntimeError("SampleEvents.wait() from a callback would wait for itself")
        self._pump.thread.join(timeout)
        return not self._pump.thread.is_alive()

    def stop(self) -> None:
        """Stops the acquisition and so the callbacks: :meth:`Device.stop
        <halvik_daq.Device.stop>`."""
        self._pump.device.stop()

    def __repr__(self) -> str:
        state = "running" if self.running else f"ended ({self._pump.end.reason.value})" if self._pump.end else "ending"
        return f"<halvik_daq.SampleEvents every={self.every} delivered={self.delivered} {state}>"


def start_callbacks(device: "Device", callback: SampleCallback, every: int, on_gap: Optional[GapHandler],
                    on_failure: Optional[FailureHandler], on_end: Optional[EndHandler]) -> SampleEvents:
    n = _batch_size(every)
    if not callable(callback):
        raise InvalidArgumentError(f"callback must be callable, not {callback!r}", status=Status.INVALID_ARGUMENT)
    for name, handler in (("on_gap", on_gap), ("on_failure", on_failure), ("on_end", on_end)):
        _check_handler(name, handler)
    pump = _Pump(device, n, _CallbackSink(callback, on_gap, on_failure, on_end), start_acquisition=False)
    device._attach_pump(pump)
    try:
        device._call_unchecked("halvik_daq_start")
    except BaseException:
        device._pump_ended(pump)
        raise
    pump.begin()
    return SampleEvents(pump)


# --------------------------------------------------------------------------
# asyncio


class _Item:
    """One entry of a stream's queue: a batch (or the failure, or the end) and the events that
    come before it."""

    __slots__ = ("samples", "index", "event", "events")

    def __init__(self, samples: Optional[Samples], index: int, event: Optional[Event], events: List[Event]) -> None:
        self.samples = samples
        self.index = index
        self.event = event
        self.events = events


class _QueueSink(_Sink):
    """A bounded queue from the events thread to one event loop.

    When ``size`` batches wait, the oldest makes room, as in the library's own buffer: its
    samples are counted in ``lost`` and the next batch the consumer gets carries
    DISCONTINUITY on its first sample, after a GapEvent of cause CONSUMER. The failure and the
    end are never dropped. The loop is woken at most once per batch, through one pending
    call_soon_threadsafe, so a loop that is busy does not pile up calls either.
    """

    def __init__(self, loop: asyncio.AbstractEventLoop, size: Optional[int], on_end: Optional[EndHandler]) -> None:
        self.loop = loop
        self.size = size
        self.on_end = on_end
        self.ready = asyncio.Event()
        self.lost = 0  # guarded by lock
        self.lock = threading.Lock()
        self.items: Deque[_Item] = deque()  # guarded by lock
        self._batches = 0  # batch items in items; guarded by lock
        self._pending: List[Event] = []  # events of the batch being filled (events thread only)
        self._wake_scheduled = False  # guarded by lock
        self.abandoned = False  # guarded by lock: the consumer's stream object is gone
        self.pump: Optional[_Pump] = None

    # -- the events thread's side

    def started(self, rate_hz: float) -> None:
        if self.size is None:
            every = self.pump.every if self.pump is not None else 1
            with self.lock:
                self.size = max(_FEWEST_QUEUED, math.ceil(_QUEUED_SECONDS * rate_hz / every))

    def gap(self, event: GapEvent) -> None:
        self._pending.append(event)

    def batch(self, samples: Samples, index: int) -> None:
        item = _Item(samples, index, None, self._pending)
        self._pending = []
        with self.lock:
            if self.abandoned:
                return
            size = self.size or 1
            while self._batches >= size:
                self._drop_oldest(item)
            self.items.append(item)
            self._batches += 1
            wake = self._schedule_wake()
        if wake:
            self._wake()

    def failure(self, event: FailureEvent) -> None:
        self._push_final(event)

    def end(self, event: EndEvent) -> None:
        if not self._push_final(event) and self.on_end is not None:
            self._call_on_loop(_fire_detached, self.on_end, event)

    def _push_final(self, event: Event) -> bool:
        """Queues the failure or the end; False when the consumer is gone."""
        item = _Item(None, 0, event, self._pending)
        self._pending = []
        with self.lock:
            if self.abandoned:
                return False
            self.items.append(item)
            wake = self._schedule_wake()
        if wake:
            self._wake()
        return True

    def _drop_oldest(self, incoming: _Item) -> None:
        """Drops the oldest queued batch; the batch after it (queued, or the incoming one) is
        marked as coming after a gap. Called with lock held."""
        old = self.items.popleft()
        self._batches -= 1
        assert old.samples is not None
        lost = len(old.samples)
        self.lost += lost
        head = self.items[0] if self.items else incoming
        assert head.samples is not None
        carried: List[Event] = []
        for e in old.events:
            if isinstance(e, GapEvent) and e.cause is GapCause.CONSUMER:
                lost += e.lost or 0  # one gap, now longer
            else:
                carried.append(e)
        head.samples.flags[0] |= DISCONTINUITY
        gap = GapEvent(head.index, lost, float(head.samples.times[0]), GapCause.CONSUMER)
        head.events = carried + [gap] + head.events

    def _schedule_wake(self) -> bool:
        if self._wake_scheduled:
            return False
        self._wake_scheduled = True
        return True

    def _wake(self) -> None:
        if not self._call_on_loop(self._woken):
            # The loop is closed: nobody will consume the stream any more.
            if self.pump is not None:
                self.pump.request_stop(EndReason.STREAM_CLOSED)

    def _call_on_loop(self, fn: Callable[..., Any], *args: Any) -> bool:
        try:
            self.loop.call_soon_threadsafe(fn, *args)
            return True
        except RuntimeError:
            return False

    # -- the loop's side

    def _woken(self) -> None:
        with self.lock:
            self._wake_scheduled = False
        self.ready.set()

    def take(self) -> Optional[_Item]:
        with self.lock:
            if not self.items:
                return None
            item = self.items.popleft()
            if item.samples is not None:
                self._batches -= 1
            return item

    async def get(self) -> _Item:
        """The next item, waiting on the loop until there is one."""
        while True:
            self.ready.clear()
            item = self.take()
            if item is not None:
                return item
            await self.ready.wait()


def _fire_detached(handler: Callable[[Any], Any], event: Event) -> None:
    """Runs a hook on the loop when the stream's consumer is gone."""
    result = handler(event)
    if inspect.isawaitable(result):
        asyncio.ensure_future(result)


async def _fire(handler: Optional[Callable[[Any], Any]], event: Event) -> None:
    if handler is None:
        return
    result = handler(event)
    if inspect.isawaitable(result):
        await result


class SampleStream:
    """Batches of exactly ``every`` samples for ``async for``, from :meth:`Device.stream
    <halvik_daq.Device.stream>`.

    The device's events thread reads the samples and passes them to the event loop through a
    bounded queue; the loop only takes what is there and never waits for the instrument. The
    hooks ``on_gap``, ``on_failure`` and ``on_end`` run on the event loop, in the consuming task,
    before the batch they concern (they may be coroutine functions). When the acquisition
    fails, the loop raises the library's exception once ``on_failure`` and ``on_end`` have run.

    Use it in ``async with``, which stops the events thread and the acquisition when the block
    ends; a plain ``async for`` does the same once the stream object is dropped after the loop.
    One task consumes a stream.
    """

    def __init__(self, device: "Device", every: int, *, queue_size: Optional[int] = None,
                 on_gap: Optional[GapHandler] = None, on_failure: Optional[FailureHandler] = None,
                 on_end: Optional[EndHandler] = None) -> None:
        self._pump: Optional[_Pump] = None
        self._queue: Optional[_QueueSink] = None
        self._finished = False
        self._every = _batch_size(every)
        if queue_size is not None:
            if isinstance(queue_size, bool) or not isinstance(queue_size, (int, np.integer)) or queue_size < 1:
                raise InvalidArgumentError(f"queue_size must be a whole number >= 1 or None, not {queue_size!r}",
                                           status=Status.INVALID_ARGUMENT)
            queue_size = int(queue_size)
        for name, handler in (("on_gap", on_gap), ("on_failure", on_failure), ("on_end", on_end)):
            _check_handler(name, handler)
        self._device = device
        self._queue_size = queue_size
        self._on_gap = on_gap
        self._on_failure = on_failure
        self._on_end = on_end
        self._failure: Optional[FailureEvent] = None
        self._end: Optional[EndEvent] = None
        self._delivered = 0

    @property
    def every(self) -> int:
        """Samples per batch."""
        return self._every

    @property
    def delivered(self) -> int:
        """Samples handed to the loop so far (whole batches)."""
        return self._delivered

    @property
    def lost(self) -> int:
        """Samples dropped so far because the queue was full (the consumer fell behind)."""
        if self._queue is None:
            return 0
        with self._queue.lock:
            return self._queue.lost

    @property
    def queue_size(self) -> Optional[int]:
        """Batches the queue holds before the oldest makes room (known once the stream runs
        when it was not given)."""
        if self._queue is None:
            return self._queue_size
        with self._queue.lock:
            return self._queue.size

    @property
    def thread(self) -> Optional[threading.Thread]:
        """The device's events thread that reads for this stream, once it runs."""
        return self._pump.thread if self._pump is not None else None

    @property
    def failure(self) -> Optional[FailureEvent]:
        """The failure that ended the stream, once the loop has reached it."""
        return self._failure

    @property
    def end(self) -> Optional[EndEvent]:
        """The end event, once the loop has reached it."""
        return self._end

    def _begin(self) -> None:
        if self._pump is not None or self._finished:
            return
        loop = asyncio.get_running_loop()
        queue = _QueueSink(loop, self._queue_size, self._on_end)
        pump = _Pump(self._device, self._every, queue, start_acquisition=True)
        queue.pump = pump
        self._device._attach_pump(pump)
        self._queue = queue
        self._pump = pump
        pump.begin()

    def __aiter__(self) -> "SampleStream":
        return self

    async def __anext__(self) -> Samples:
        if self._finished:
            raise StopAsyncIteration
        self._begin()
        queue = self._queue
        assert queue is not None
        while True:
            item = await queue.get()
            for event in item.events:
                await self._fire_event(event)
            if item.samples is not None:
                self._delivered += len(item.samples)
                return item.samples
            assert item.event is not None
            await self._fire_event(item.event)
            if isinstance(item.event, EndEvent):
                self._finished = True
                self._ended()
                if self._failure is not None:
                    raise self._failure.error
                raise StopAsyncIteration

    async def _fire_event(self, event: Event) -> None:
        if isinstance(event, GapEvent):
            await _fire(self._on_gap, event)
        elif isinstance(event, FailureEvent):
            self._failure = event
            await _fire(self._on_failure, event)
        else:
            queue = self._queue
            assert queue is not None
            with queue.lock:
                lost = queue.lost
            self._end = replace(event, delivered=self._delivered, lost=lost)
            await _fire(self._on_end, self._end)

    async def aclose(self) -> None:
        """Ends the stream: stops the events thread and the acquisition, runs ``on_end``
        (and ``on_failure`` when a failure was waiting), and discards the batches still
        queued. Waits for the events thread without blocking the loop."""
        if self._finished:
            return
        self._finished = True
        queue, pump = self._queue, self._pump
        if queue is None or pump is None:
            return
        pump.request_stop(EndReason.STREAM_CLOSED)
        while True:
            item = await queue.get()
            if item.event is not None:
                await self._fire_event(item.event)
                if isinstance(item.event, EndEvent):
                    self._ended()
                    return

    def _ended(self) -> None:
        # The end is the thread's last act: what is left of it takes no time.
        if self._pump is not None:
            self._pump.thread.join()

    async def __aenter__(self) -> "SampleStream":
        if self._finished:
            raise InvalidStateError("this stream has ended; call Device.stream() for a new one",
                                    status=Status.INVALID_STATE)
        self._begin()
        return self

    async def __aexit__(self, *exc_info: Any) -> None:
        await self.aclose()

    def __del__(self) -> None:
        pump, queue = self._pump, self._queue
        if pump is None or queue is None or self._finished:
            return
        with queue.lock:
            queue.abandoned = True
            ends = [item.event for item in queue.items if isinstance(item.event, EndEvent)]
        pump.request_stop(EndReason.STREAM_CLOSED)
        if ends and self._on_end is not None:
            # The thread had already ended: its end event waits in the queue nobody reads.
            queue._call_on_loop(_fire_detached, self._on_end, ends[0])

    def __repr__(self) -> str:
        return f"<halvik_daq.SampleStream every={self._every} delivered={self._delivered} lost={self.lost}>"
