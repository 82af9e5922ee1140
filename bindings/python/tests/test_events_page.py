"""The Python programs of docs/events.md run as written, against the simulator."""

import re
import subprocess
import sys
from pathlib import Path

import pytest

PAGE = Path(__file__).resolve().parents[3] / "docs" / "events.md"


def programs():
    if not PAGE.is_file():
        return []
    return re.findall(r"^```python\n(.*?)^```$", PAGE.read_text(encoding="utf-8"), re.M | re.S)


BATCH_LINE = re.compile(r"^ *\d+\.\d{3} s  mean ", re.M)


def run(program):
    result = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    return result.stdout


def test_the_page_has_one_program_of_each_form():
    if not PAGE.is_file():
        pytest.skip(f"{PAGE} is not there (tests run outside the source tree)")
    found = programs()
    assert len(found) == 2 and "on_samples" in found[0] and "async for" in found[1]


def test_the_callback_program():
    (program, _) = programs() or pytest.skip("no docs/events.md")
    out = run(program)
    assert "callbacks run on halvik_daq events" in out
    assert BATCH_LINE.search(out)  # the program stops after a second: about ten batches of 480
    assert re.search(r"^ended by stop; \d+ samples of an unfinished batch$", out, re.M)


def test_the_asyncio_program():
    (_, program) = programs() or pytest.skip("no docs/events.md")
    out = run(program)
    assert len(BATCH_LINE.findall(out)) == 10  # up to 4800 samples in batches of 480
    assert "tick" in out  # 4800 samples take a second to arrive: the heartbeat ticked meanwhile
