"""The package's version, which is the SDK's: HALVIK_DAQ_SDK_VERSION of include/halvik_daq.h.

In a source checkout it is read from the header. An installed package has no header beside it:
build_wheel.py puts this file into the wheel with the version written out.
"""

import re
from pathlib import Path


def _from_header() -> str:
    header = Path(__file__).resolve().parents[4] / "include" / "halvik_daq.h"
    match = re.search(r'^#define HALVIK_DAQ_SDK_VERSION "([^"]+)"$', header.read_text(encoding="utf-8"), re.M)
    if match is None:
        raise ImportError(f"{header} defines no HALVIK_DAQ_SDK_VERSION")
    return match[1]


__version__ = _from_header()
