"""Level triggers and triggered captures, with the same rules as ``halvik-daq record --trigger``.

A rule is written ``value>=LEVEL`` (rising), ``value<=LEVEL`` (falling) or ``abs(value)>=LEVEL``
(either way), with an optional ``,hysteresis=H``::

    rule = halvik_daq.TriggerRule.parse("value>=500,hysteresis=5")

The trigger sample is the first valid sample at or past the level after the last valid sample
outside the band between the level and the level minus the hysteresis was beyond that band on the
other side. After a trigger the value must go back beyond the band before the next one, so noise
smaller than the hysteresis around the level fires once. Samples flagged alarm or not finite (and
values that are not finite) neither arm nor fire.

:meth:`Device.capture <halvik_daq.Device.capture>` waits for a trigger and returns the samples
around it as a :class:`Capture`.
"""

from __future__ import annotations

import math
import re
import time
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, List, Optional, Tuple, Union

import numpy as np

from . import flags as _flags
from .errors import DaqTimeoutError, InvalidArgumentError, InvalidStateError, Status
from .records import Samples

if TYPE_CHECKING:
    from numpy.typing import ArrayLike, NDArray

    from .device import Device

# A block of samples as its four arrays: times, values, raw, flags.
_Block = Tuple["NDArray[np.float64]", "NDArray[np.float64]", "NDArray[np.int32]", "NDArray[np.uint32]"]

RISING = "rising"
FALLING = "falling"
EITHER = "either"

_NUMBER = r"[+-]?(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][+-]?[0-9]+)?"
_SPACE = r"[ \t]*"
_RULE = re.compile(
    rf"{_SPACE}(?:(?P<abs>abs){_SPACE}\({_SPACE}value{_SPACE}\)|value){_SPACE}(?P<op>>=|<=){_SPACE}"
    rf"(?P<level>{_NUMBER}){_SPACE}(?:,{_SPACE}hysteresis{_SPACE}={_SPACE}(?P<hysteresis>{_NUMBER}){_SPACE})?"
)
_ABS_BELOW = re.compile(rf"{_SPACE}abs{_SPACE}\({_SPACE}value{_SPACE}\){_SPACE}<=")


def _refused(text: str) -> InvalidArgumentError:
    return InvalidArgumentError(text, status=Status.INVALID_ARGUMENT)


def _number(word: str, what: str, rule: str) -> float:
    value = float(word)
    mantissa = word.lstrip("+-").split("e")[0].split("E")[0]
    # Too large for a double, or too small to tell from zero.
    if not math.isfinite(value) or (value == 0 and mantissa.strip("0.") != ""):
        raise _refused(f"the {what} of {rule!r} is out of range")
    return value


def _shortest(v: float) -> str:
    text = repr(float(v))
    return text[:-2] if text.endswith(".0") else text


@dataclass(frozen=True)
class TriggerRule:
    """A level crossing of the scaled value: ``direction`` is "rising" (value>=LEVEL),
    "falling" (value<=LEVEL) or "either" (abs(value)>=LEVEL)."""

    direction: str
    level: float
    hysteresis: float = 0.0

    @classmethod
    def parse(cls, text: Union[str, TriggerRule]) -> TriggerRule:
        """Reads a rule; raises InvalidArgumentError (a ValueError) with one sentence for anything
        else, and for an abs() level not above its hysteresis (it could never arm)."""
        if isinstance(text, TriggerRule):
            return text
        text = str(text)
        m = _RULE.fullmatch(text)
        if _ABS_BELOW.match(text):
            raise _refused(f"abs(value) takes >= only: a trigger when the magnitude reaches the level; got {text!r}")
        if m is None:
            raise _refused("a trigger is value>=LEVEL, value<=LEVEL or abs(value)>=LEVEL, optionally followed by "
                           f",hysteresis=H; got {text!r}")
        level = _number(m["level"], "trigger level", text)
        hysteresis = 0.0
        if m["hysteresis"] is not None:
            hysteresis = _number(m["hysteresis"], "hysteresis", text)
            if hysteresis < 0:
                raise _refused(f"the hysteresis must be 0 or more; got {text!r}")
        direction = EITHER if m["abs"] else (RISING if m["op"] == ">=" else FALLING)
        if direction == EITHER and not level > hysteresis:
            raise _refused(f"abs(value)>=LEVEL needs a LEVEL above the hysteresis, else it never arms; got {text!r}")
        return cls(direction, level, abs(hysteresis))

    def __str__(self) -> str:
        head = {RISING: "value>=", FALLING: "value<=", EITHER: "abs(value)>="}[self.direction]
        text = head + _shortest(self.level)
        return text + (",hysteresis=" + _shortest(self.hysteresis) if self.hysteresis else "")


class TriggerDetector:
    """Finds the trigger samples of a rule in samples handed over in order, read after read; its
    state carries over from one call to the next."""

    def __init__(self, rule: Union[str, TriggerRule]) -> None:
        self.rule = TriggerRule.parse(rule)
        self.armed = False

    def feed(self, values: ArrayLike, flags: Optional[ArrayLike] = None) -> NDArray[np.intp]:
        """The positions, in this call's samples, of the trigger samples (an integer array)."""
        values = np.asarray(values, dtype=np.float64)
        valid = np.isfinite(values)
        if flags is not None:
            valid &= ~_flags.is_invalid(np.asarray(flags, dtype=np.uint32))
        r = self.rule
        with np.errstate(invalid="ignore"):
            if r.direction == RISING:
                past, beyond = values >= r.level, values < r.level - r.hysteresis
            elif r.direction == FALLING:
                past, beyond = values <= r.level, values > r.level + r.hysteresis
            else:
                magnitude = np.abs(values)
                past, beyond = magnitude >= r.level, magnitude < r.level - r.hysteresis
        # Only samples past the level or beyond the band change the state: a sample past the level
        # fires when the one before it of those was beyond the band.
        decisive = np.flatnonzero(valid & (past | beyond))
        arms = beyond[decisive]
        before = np.concatenate((np.array([self.armed]), arms[:-1])) if len(arms) else arms
        if len(arms):
            self.armed = bool(arms[-1])
        fired: NDArray[np.intp] = decisive[~arms & before]
        return fired


def window_samples(seconds: float, rate: float) -> int:
    """round(seconds × rate), halves away from zero as the tool counts."""
    return max(0, math.floor(float(seconds) * float(rate) + 0.5))


class Capture(Samples):
    """The samples around one trigger: a :class:`Samples` block whose sample ``trigger_index`` is
    the trigger sample (so ``trigger_index`` samples came before it). ``pre_samples_requested`` and
    ``post_samples_requested`` are the windows asked for, in samples; ``complete`` says whether the
    post window is full; ``run_index`` is the trigger sample's position among the samples the
    capture examined; ``rule`` the rule that fired."""

    __slots__ = ("trigger_index", "run_index", "rule", "pre_samples_requested", "post_samples_requested", "complete")

    def __init__(self, samples: _Block, trigger_index: int, run_index: int, rule: TriggerRule, pre_requested: int,
                 post_requested: int) -> None:
        super().__init__(*samples)
        self.trigger_index = int(trigger_index)
        self.run_index = int(run_index)
        self.rule = rule
        self.pre_samples_requested = int(pre_requested)
        self.post_samples_requested = int(post_requested)
        self.complete = len(self) - self.trigger_index == self.post_samples_requested

    @property
    def trigger_time(self) -> float:
        """The trigger sample's time (seconds since the start of acquisition)."""
        return float(self.times[self.trigger_index])

    def __repr__(self) -> str:
        return (f"Capture(count={len(self)}, trigger_index={self.trigger_index}, rule='{self.rule}', "
                f"complete={self.complete})")


def _join(parts: List[_Block]) -> _Block:
    if not parts:
        return (np.empty(0, np.float64), np.empty(0, np.float64), np.empty(0, np.int32), np.empty(0, np.uint32))
    return (np.concatenate([p[0] for p in parts]), np.concatenate([p[1] for p in parts]),
            np.concatenate([p[2] for p in parts]), np.concatenate([p[3] for p in parts]))


def _slice(block: _Block, start: int, stop: Optional[int] = None) -> _Block:
    return (block[0][start:stop], block[1][start:stop], block[2][start:stop], block[3][start:stop])


def _block(samples: Samples) -> _Block:
    return (samples.times, samples.values, samples.raw, samples.flags)


def capture(device: Device, trigger: Union[str, TriggerRule], pre: float = 0.0, post: float = 1.0,
            timeout: Optional[float] = None, *, chunk: int = 4096, late: float = 10.0) -> Capture:
    """Waits for the trigger on `device` and returns the samples around it; see
    :meth:`Device.capture <halvik_daq.Device.capture>`."""
    rule = TriggerRule.parse(trigger)
    pre, post = float(pre), float(post)
    if not (math.isfinite(pre) and pre >= 0):
        raise _refused(f"pre must be a finite number of seconds >= 0, not {pre!r}")
    if not (math.isfinite(post) and post > 0):
        raise _refused(f"post must be a finite number of seconds > 0, not {post!r}")
    if timeout is not None and not (timeout >= 0):
        raise _refused(f"timeout must be >= 0 seconds or None, not {timeout!r}")
    rate = device.sample_rate
    pre_n, post_n = window_samples(pre, rate), window_samples(post, rate)
    if post_n == 0:
        raise _refused(f"post={post!r} s holds no sample at {rate:g} Hz")

    started = not device.info.streaming
    if started:
        device.start()
    try:
        detector = TriggerDetector(rule)
        history = _join([])  # the last pre_n samples before the current read
        examined = 0
        limit = None if timeout is None else float(timeout)
        deadline = None if limit is None else time.monotonic() + limit
        while True:
            wait = 0.5 if deadline is None else min(0.5, max(0.0, deadline - time.monotonic()))
            block = _block(device.read(chunk, timeout=wait))
            fired = detector.feed(block[1], block[3])
            if len(fired):
                at = int(fired[0])
                held = len(history[0])
                keep = min(pre_n, held + at)
                parts = [_slice(history, held - (keep - at))] if keep > at else []
                parts.append(_slice(block, max(0, at - pre_n), at + post_n))
                run_index = examined + at
                break
            examined += len(block[0])
            history = _join([history, block])
            history = _slice(history, max(0, len(history[0]) - pre_n))
            if limit is not None and deadline is not None and time.monotonic() >= deadline:
                raise DaqTimeoutError(f"capture: no trigger ({rule}) within {limit:g} s",
                                      status=Status.TIMEOUT)
        got = sum(len(p[0]) for p in parts) - min(pre_n, keep)
        # The rest of the post window, with a bounded wait as in read_for.
        post_deadline = time.monotonic() + post + float(late)
        while got < post_n:
            left = post_deadline - time.monotonic()
            if left <= 0:
                error = DaqTimeoutError(f"capture: {got} of {post_n} samples after the trigger arrived within "
                                        f"{post + float(late):g} s", status=Status.TIMEOUT)
                error.capture = Capture(_join(parts), keep, run_index, rule, pre_n,  # type: ignore[attr-defined]
                                        post_n)
                raise error
            try:
                block = _block(device.read(min(chunk, post_n - got), timeout=min(left, 0.5)))
            except InvalidStateError:
                break  # acquisition was stopped: the capture ends with what came
            parts.append(block)
            got += len(block[0])
        return Capture(_join(parts), keep, run_index, rule, pre_n, post_n)
    finally:
        if started and not device.closed:
            device.stop()
