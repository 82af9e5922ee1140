"""Sample flag bits and vectorised tests for them.

Every helper accepts a single flags value (returns ``bool``) or a NumPy
array of flags (returns a boolean array of the same shape).
"""

from __future__ import annotations

import enum
from typing import TYPE_CHECKING, Any, Sequence, Union, overload

import numpy as np

if TYPE_CHECKING:
    from numpy.typing import NDArray

    # Flags in an array, or in a sequence NumPy turns into one.
    ArrayOfFlags = Union[NDArray[Any], Sequence[int]]
    FlagsLike = Union[int, np.integer[Any], ArrayOfFlags]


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


@overload
def _test(flags: Union[int, np.integer[Any]], mask: int) -> bool: ...
@overload
def _test(flags: ArrayOfFlags, mask: int) -> NDArray[np.bool_]: ...
def _test(flags: FlagsLike, mask: int) -> Union[bool, NDArray[np.bool_]]:
    if isinstance(flags, (int, np.integer)):
        return (int(flags) & int(mask)) != 0
    result: NDArray[np.bool_] = (np.asarray(flags, dtype=np.uint32) & np.uint32(mask)) != 0
    return result


@overload
def is_alarm(flags: Union[int, np.integer[Any]]) -> bool: ...
@overload
def is_alarm(flags: ArrayOfFlags) -> NDArray[np.bool_]: ...
def is_alarm(flags: FlagsLike) -> Union[bool, NDArray[np.bool_]]:
    """The instrument reported an alarm for the sample."""
    return _test(flags, ALARM)


@overload
def is_gap(flags: Union[int, np.integer[Any]]) -> bool: ...
@overload
def is_gap(flags: ArrayOfFlags) -> NDArray[np.bool_]: ...
def is_gap(flags: FlagsLike) -> Union[bool, NDArray[np.bool_]]:
    """Samples were lost just before this one (a discontinuity)."""
    return _test(flags, DISCONTINUITY)


@overload
def is_over_range(flags: Union[int, np.integer[Any]]) -> bool: ...
@overload
def is_over_range(flags: ArrayOfFlags) -> NDArray[np.bool_]: ...
def is_over_range(flags: FlagsLike) -> Union[bool, NDArray[np.bool_]]:
    """The input was over range or outside the calibrated span."""
    return _test(flags, OUT_OF_RANGE)


@overload
def is_not_finite(flags: Union[int, np.integer[Any]]) -> bool: ...
@overload
def is_not_finite(flags: ArrayOfFlags) -> NDArray[np.bool_]: ...
def is_not_finite(flags: FlagsLike) -> Union[bool, NDArray[np.bool_]]:
    """The scaled value is NaN or infinite."""
    return _test(flags, NOT_FINITE)


@overload
def is_simulated(flags: Union[int, np.integer[Any]]) -> bool: ...
@overload
def is_simulated(flags: ArrayOfFlags) -> NDArray[np.bool_]: ...
def is_simulated(flags: FlagsLike) -> Union[bool, NDArray[np.bool_]]:
    """The sample comes from the simulator."""
    return _test(flags, SIMULATED)


@overload
def is_invalid(flags: Union[int, np.integer[Any]]) -> bool: ...
@overload
def is_invalid(flags: ArrayOfFlags) -> NDArray[np.bool_]: ...
def is_invalid(flags: FlagsLike) -> Union[bool, NDArray[np.bool_]]:
    """The sample carries an alarm or a non-finite value; the library counts
    it in ``samples_invalid`` and tare ignores it."""
    return _test(flags, INVALID)


@overload
def is_valid(flags: Union[int, np.integer[Any]]) -> bool: ...
@overload
def is_valid(flags: ArrayOfFlags) -> NDArray[np.bool_]: ...
def is_valid(flags: FlagsLike) -> Union[bool, NDArray[np.bool_]]:
    """Neither an alarm nor a non-finite value."""
    result = _test(flags, INVALID)
    return not result if isinstance(result, bool) else ~result


def describe(flags: int) -> str:
    """Names of the set bits of one flags value, e.g. ``"ALARM|OUT_OF_RANGE"``;
    unknown bits as hexadecimal."""
    flags = int(flags)
    names = [str(f.name) for f in Flag if flags & f]
    rest = flags & ~int(sum(Flag))
    if rest:
        names.append(f"0x{rest:X}")
    return "|".join(names) if names else "0"
