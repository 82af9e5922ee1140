"""Trigger rules against the table of cases halvik-daq's own tests read too, Samples.peak() and
valley(), and Device.capture() on the simulator, whose waveform is known."""

import math
from pathlib import Path

import numpy as np
import pytest

import halvik_daq as h

REPO = Path(__file__).resolve().parents[3]
CASES = REPO / "tests" / "data" / "trigger_cases.txt"
SIM_RATE = 4800.0


def _table():
    if not CASES.is_file():
        pytest.skip(f"the shared table of trigger cases is not at {CASES}")
    cases = []
    for number, line in enumerate(CASES.read_text(encoding="utf-8").splitlines(), 1):
        if not line.strip() or line.strip().startswith("#"):
            continue
        rule, samples, triggers, what = (f.strip() for f in line.split("|"))
        reads = [[]]
        for word in samples.split():
            if word == "/":
                reads.append([])
                continue
            flag = h.ALARM if word.startswith("!") else 0
            reads[-1].append((float(word.lstrip("!")), flag))
        expected = None if triggers == "error" else [int(w) for w in triggers.split() if w != "-"]
        cases.append(pytest.param(rule, reads, expected, id=f"line {number}: {what}"))
    return cases


@pytest.mark.parametrize("rule,reads,expected", _table())
def test_rules_fire_where_the_shared_table_says(rule, reads, expected):
    if expected is None:
        with pytest.raises(h.InvalidArgumentError):
            h.TriggerRule.parse(rule)
        return
    parsed = h.TriggerRule.parse(rule)
    detector = h.TriggerDetector(parsed)
    found, offset = [], 0
    for read in reads:
        values = np.array([v for v, _ in read], dtype=np.float64)
        flags = np.array([f for _, f in read], dtype=np.uint32)
        found += [offset + int(i) for i in detector.feed(values, flags)]
        offset += len(read)
    assert found == expected
    # Written back, the rule reads as the same rule.
    assert h.TriggerRule.parse(str(parsed)) == parsed


@pytest.mark.parametrize("rule,says", [
    ("value>1", "a trigger is value>=LEVEL, value<=LEVEL or abs(value)>=LEVEL"),
    ("abs(value)<=1", "abs(value) takes >= only"),
    ("value>=1,hysteresis=-1", "the hysteresis must be 0 or more"),
    ("abs(value)>=1,hysteresis=2", "needs a LEVEL above the hysteresis"),
    ("value>=1e999", "is out of range"),
])
def test_refusals_say_what_is_wrong(rule, says):
    with pytest.raises(ValueError) as e:
        h.TriggerRule.parse(rule)
    assert says in str(e.value) and rule in str(e.value)


def test_rule_text_and_direction():
    assert str(h.TriggerRule.parse("value >= 500")) == "value>=500"
    assert str(h.TriggerRule.parse("value<=-0.1,hysteresis=0.05")) == "value<=-0.1,hysteresis=0.05"
    assert str(h.TriggerRule.parse("abs(value)>=2.5e3,hysteresis=10")) == "abs(value)>=2500,hysteresis=10"
    assert [h.TriggerRule.parse(r).direction for r in ("value>=1", "value<=1", "abs(value)>=1")] == [
        "rising", "falling", "either"]


def test_peak_and_valley_of_samples():
    times = np.arange(6) * 0.1
    values = np.array([5.0, 9.0, 99.0, -2.0, np.inf, 9.0])
    flags = np.array([0, 0, h.ALARM, 0, 0, 0], dtype=np.uint32)
    s = h.Samples(times, values, np.zeros(6, np.int32), flags)
    # The flagged 99 and the infinite value are no values; of equal peaks the first is named.
    assert s.peak() == h.Extreme(1, 0.1, 9.0)
    assert s.valley() == h.Extreme(3, pytest.approx(0.3), -2.0)
    empty = h.Samples(times[:1], values[2:3], np.zeros(1, np.int32), flags[2:3])
    assert empty.peak() is None and empty.valley() is None


def sim_codes(n):
    """The simulator's bridge codes: 35 + 12 sin(1.3 t) + 1.2 sin(14 t) at t = k / rate, in steps
    of 0.001, halves away from zero."""
    t = np.arange(n) / SIM_RATE
    return np.floor((35 + 12 * np.sin(1.3 * t) + 1.2 * np.sin(14 * t)) / 0.001 + 0.5).astype(np.int64)


def first_crossing(values, rule):
    """The rule written out, over the known values."""
    armed = False
    for k, v in enumerate(values):
        past = v >= rule.level if rule.direction == "rising" else v <= rule.level
        if past:
            if armed:
                return k
            armed = False
        elif (v < rule.level - rule.hysteresis) if rule.direction == "rising" else (v > rule.level + rule.hysteresis):
            armed = True
    raise AssertionError("no crossing")


@pytest.mark.parametrize("trigger,pre,post", [
    ("value>=40", 0.1, 0.2),
    ("value<=30,hysteresis=1", 0.05, 0.1),
    ("value>=40", 1.0, 0.05),  # more pre window than acquisition had before the trigger
])
def test_a_capture_of_the_simulator_is_exact_to_the_sample(sim, trigger, pre, post):
    rule = h.TriggerRule.parse(trigger)
    pre_n, post_n = round(pre * SIM_RATE), round(post * SIM_RATE)
    codes = sim_codes(int(4 * SIM_RATE))
    k = first_crossing(codes * 0.001, rule)
    cap = sim.capture(trigger, pre=pre, post=post, timeout=30)
    # Acquisition was started for the capture, so it examined the run from its first sample.
    assert not sim.info.streaming
    assert isinstance(cap, h.Samples) and cap.rule == rule
    assert cap.run_index == k
    assert cap.trigger_index == min(pre_n, k)
    assert (cap.pre_samples_requested, cap.post_samples_requested, cap.complete) == (pre_n, post_n, True)
    first = k - cap.trigger_index
    assert np.array_equal(cap.raw, codes[first:k + post_n])
    assert cap.trigger_time == cap.times[cap.trigger_index] and np.allclose(np.diff(cap.times), 1 / SIM_RATE)
    expected = codes[first:k + post_n] * 0.001
    assert cap.peak() == h.Extreme(int(np.argmax(expected)), cap.times[np.argmax(expected)], expected.max())
    assert cap.valley() == h.Extreme(int(np.argmin(expected)), cap.times[np.argmin(expected)], expected.min())


def test_a_capture_that_never_triggers_times_out_and_leaves_acquisition_as_it_was(sim):
    with pytest.raises(h.DaqTimeoutError) as e:
        sim.capture("value>=1000", timeout=0.3)
    assert isinstance(e.value, TimeoutError) and "value>=1000" in str(e.value)
    assert not sim.info.streaming
    # A running acquisition stays running.
    with sim.acquiring():
        with pytest.raises(h.DaqTimeoutError):
            sim.capture("value>=1000", timeout=0.2)
        assert sim.info.streaming


@pytest.mark.parametrize("kwargs,says", [
    (dict(trigger="value>1"), "a trigger is"),
    (dict(trigger="value>=1", pre=-1), "pre must be"),
    (dict(trigger="value>=1", post=0), "post must be"),
    (dict(trigger="value>=1", post=math.nan), "post must be"),
    (dict(trigger="value>=1", post=0.0001), "holds no sample at 4800 Hz"),
    (dict(trigger="value>=1", timeout=-1), "timeout must be"),
])
def test_capture_refusals(sim, kwargs, says):
    with pytest.raises(h.InvalidArgumentError) as e:
        sim.capture(**kwargs)
    assert says in str(e.value)
    assert not sim.info.streaming
