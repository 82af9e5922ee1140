"""Sample flag bits and vectorised tests for them.

Every helper accepts a single flags value (returns ``bool``) or a NumPy
array of flags (returns a boolean array of the same shape).
"""

import enum

import numpy as np


class Flag(enum.IntFlag):
    """HalvikDaqSample.flags bits. Other bits of the instrument's block
    status pass through unchanged."""

    ALARM = 0x01  # instrument alarm; the sample counts as invalid
    DISCONTINUITY = 0x02  # samples were lost just before this one
    SIMULATED = 0x04  # set on every sample of the simulator
    OUT_OF_RANGE = 0x08  # input over range or outside the calibrated span
    NOT_FINITE = 0x10  # value is NaN or infinite; counts as invalid


ALARM = Flag.ALARM
DISCONTINUITY = Flag.DISCONTINUITY
SIMULATED = Flag.SIMULATED
OUT_OF_RANGE = Flag.OUT_OF_RANGE
NOT_FINITE = Flag.NOT_FINITE

# Samples with either bit are not usable values.
INVALID = ALARM | NOT_FINITE
# Bits worth marking on a plot.
NOTEWORTHY = ALARM | DISCONTINUITY | OUT_OF_RANGE | NOT_FINITE


def _test(flags, mask):
    if isinstance(flags, (int, np.integer)):
        return (int(flags) & int(mask)) != 0
    return (np.asarray(flags, dtype=np.uint32) & np.uint32(mask)) != 0


def is_alarm(flags):
    """The instrument reported an alarm for the sample."""
    return _test(flags, ALARM)


def is_gap(flags):
    """Samples were lost just before this one (a discontinuity)."""
    return _test(flags, DISCONTINUITY)


def is_over_range(flags):
    """The input was over range or outside the calibrated span."""
    return _test(flags, OUT_OF_RANGE)


def is_not_finite(flags):
    """The scaled value is NaN or infinite."""
    return _test(flags, NOT_FINITE)


def is_simulated(flags):
    """The sample comes from the simulator."""
    return _test(flags, SIMULATED)


def is_invalid(flags):
    """The sample carries an alarm or a non-finite value; the library counts
    it in ``samples_invalid`` and tare ignores it."""
    return _test(flags, INVALID)


def is_valid(flags):
    """Neither an alarm nor a non-finite value."""
    result = _test(flags, INVALID)
    return not result if isinstance(result, bool) else ~result


def describe(flags) -> str:
    """Names of the set bits of one flags value, e.g. "ALARM|OUT_OF_RANGE";
    unknown bits as hexadecimal."""
    flags = int(flags)
    names = [f.name for f in Flag if flags & f]
    rest = flags & ~int(sum(Flag))
    if rest:
        names.append(f"0x{rest:X}")
    return "|".join(names) if names else "0"
