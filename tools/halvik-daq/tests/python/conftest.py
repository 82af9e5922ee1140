"""Fixtures of the halvik-daq end-to-end tests: the tool, the vx3600-emu program, h5py.

Run by ctest (test halvik_daq_tool_python), which names the programs in HALVIK_DAQ_TOOL and
HALVIK_VX3600_EMU; HALVIK_DAQ_TOOL_HAS_RECORD says whether the tool was built with HDF5 and
HALVIK_SDK_VERSION which SDK version the build read from the header.
"""

import os
import re
import selectors
import subprocess
import tempfile
import time
from contextlib import contextmanager
from pathlib import Path

import pytest

# Bound of every wait; never a speed requirement.
PATIENCE = 60.0
# The version the recorder must write into the file.
SDK_VERSION = os.environ.get("HALVIK_SDK_VERSION")

SUMMARY = re.compile(
    r"^(?P<name>\S+): written (?P<written>\d+)  received (?P<received>\d+)  dropped (?P<dropped>\d+)  "
    r"invalid (?P<invalid>\d+)  lost by the recorder (?P<lost>\d+)  after the end (?P<after_end>\d+)  "
    r"gaps (?P<gaps>\d+)$",
    re.M,
)


def _program(variable):
    value = os.environ.get(variable, "")
    path = Path(value) if value else None
    return path if path and path.is_file() and os.access(path, os.X_OK) else None


@pytest.fixture(scope="session")
def tool():
    path = _program("HALVIK_DAQ_TOOL")
    if path is None:
        pytest.skip("HALVIK_DAQ_TOOL does not name the built halvik-daq")
    return path


@pytest.fixture(scope="session")
def recorder(tool):
    """The tool, when it was built with `record`."""
    if os.environ.get("HALVIK_DAQ_TOOL_HAS_RECORD", "").upper() not in ("1", "TRUE", "ON", "YES"):
        pytest.skip("this halvik-daq was built without HDF5: no `record`")
    return tool


@pytest.fixture(scope="session")
def h5py():
    return pytest.importorskip("h5py", reason="h5py (Debian: python3-h5py) reads the files")


@pytest.fixture(scope="session")
def emulator_program():
    path = _program("HALVIK_VX3600_EMU")
    if path is None:
        pytest.skip("HALVIK_VX3600_EMU does not name the built vx3600-emu")
    return path


@contextmanager
def running_emulator(program, *options):
    """Runs vx3600-emu and yields (port, process); stopped (SIGTERM) at the end, so that a
    --send-log file is written."""
    log = tempfile.TemporaryFile()
    proc = subprocess.Popen([str(program), "--seconds", "600", *options], stdout=subprocess.PIPE, stderr=log)
    try:
        sel = selectors.DefaultSelector()
        sel.register(proc.stdout, selectors.EVENT_READ)
        ready = sel.select(timeout=PATIENCE)
        sel.close()
        port = proc.stdout.readline().decode().strip() if ready else ""
        assert port, f"vx3600-emu printed no port (exit status {proc.poll()})"
        yield port, proc
    finally:
        stop(proc)
        log.close()


def stop(proc):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(15)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(15)


def run_tool(tool, *args, timeout=PATIENCE):
    """Runs halvik-daq to its end: (exit status, stdout, stderr)."""
    done = subprocess.run([str(tool), *map(str, args)], capture_output=True, timeout=timeout)
    return done.returncode, done.stdout.decode(), done.stderr.decode()


def summaries(stderr):
    """The recorder's closing line per instrument, as numbers."""
    return {
        m["name"]: {k: int(v) for k, v in m.groupdict().items() if k != "name"} for m in SUMMARY.finditer(stderr)
    }


def wait_until(condition, what, patience=PATIENCE):
    until = time.monotonic() + patience
    while True:
        value = condition()
        if value:
            return value
        assert time.monotonic() < until, f"{what} did not happen within {patience} s"
        time.sleep(0.05)
