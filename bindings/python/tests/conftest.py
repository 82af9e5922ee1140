import os
import time
from pathlib import Path

import pytest

import halvik_daq

REPO = Path(__file__).resolve().parents[3]


def include_dir() -> Path:
    return Path(os.environ.get("HALVIK_DAQ_TEST_INCLUDE", REPO / "include"))


def build_dir() -> Path:
    return Path(os.environ.get("HALVIK_DAQ_TEST_BUILD", REPO / "build" / "default"))


@pytest.fixture
def header():
    path = include_dir() / "halvik_daq.h"
    if not path.is_file():
        pytest.skip(f"the C header is not at {path} (set HALVIK_DAQ_TEST_INCLUDE)")
    return path


@pytest.fixture
def sim():
    with halvik_daq.Device.simulator() as dev:
        yield dev


@pytest.fixture
def raw_sim(sim):
    """A running simulator in raw scaling, where value == raw - tare exactly."""
    sim.scaling_mode = halvik_daq.ScalingMode.RAW
    sim.start()
    return sim


def _buffered_at_least(dev, n, limit=30.0):
    """Waits (bounded) until the device has buffered n samples."""
    deadline = time.monotonic() + limit
    while dev.stats.buffered < n:
        assert time.monotonic() < deadline, f"fewer than {n} samples buffered after {limit} s"
        time.sleep(0.01)


@pytest.fixture
def stopped_with_samples(raw_sim):
    """A stopped simulator whose buffer holds a fixed set of samples."""
    _buffered_at_least(raw_sim, 200)
    raw_sim.stop()
    return raw_sim


@pytest.fixture
def wait_buffered():
    return _buffered_at_least


def _until(condition, what, limit=30.0):
    """Waits (bounded) until condition() is true."""
    deadline = time.monotonic() + limit
    while not condition():
        assert time.monotonic() < deadline, f"{what}: not within {limit} s"
        time.sleep(0.005)


@pytest.fixture
def until():
    return _until


def emulator_program() -> Path:
    """The vx3600-emu program: HALVIK_VX3600_EMU, else the build folder's."""
    named = os.environ.get("HALVIK_VX3600_EMU")
    if named:
        return Path(named)
    return build_dir() / "tools" / "vx3600-emu" / "vx3600-emu"


@pytest.fixture(scope="session")
def emu_program():
    path = emulator_program()
    if not (path.is_file() and os.access(path, os.X_OK)):
        pytest.skip(f"vx3600-emu is not built ({path} is missing); build the vx3600-emu target, "
                    "or set HALVIK_VX3600_EMU, to run the instrument tests")
    return path
