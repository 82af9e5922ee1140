"""docs/triggers.md as a user reads it: every sh block runs in order, in one folder, with the
built halvik-daq and vx3600-emu on PATH; every python block runs after them, and the text block
shown under "prints" is what it must print."""

import os
import re
import subprocess
from pathlib import Path

import pytest

from conftest import PATIENCE

REPO = Path(__file__).resolve().parents[4]
PAGE = REPO / "docs" / "triggers.md"
BLOCK = re.compile(r"^```(\w+)\n(.*?)^```\n(?:\nprints\n\n```text\n(.*?)^```\n)?", re.S | re.M)


def blocks():
    """(language, code, expected output or None) of each block that runs, in page order."""
    return [(m[1], m[2], m[3]) for m in BLOCK.finditer(PAGE.read_text(encoding="utf-8")) if m[1] in ("sh", "python")]


@pytest.fixture
def library():
    path = os.environ.get("HALVIK_DAQ_LIBRARY_FILE", "")
    if not (path and Path(path).is_file()):
        pytest.skip("HALVIK_DAQ_LIBRARY_FILE does not name the built library (the page's Python needs it)")
    return path


def test_the_page_runs_as_written(recorder, emulator_program, h5py, library, tmp_path):
    env = dict(os.environ)
    env["PATH"] = os.pathsep.join([str(Path(recorder).parent), str(Path(emulator_program).parent), env["PATH"]])
    env["PYTHONPATH"] = str(REPO / "bindings" / "python" / "src")
    env["HALVIK_DAQ_LIBRARY"] = library
    found = blocks()
    assert [lang for lang, _, _ in found].count("sh") >= 3 and any(out for _, _, out in found)
    for lang, code, expected in found:
        command = ["bash", "-e", "-c", code] if lang == "sh" else ["/usr/bin/python3", "-c", code]
        done = subprocess.run(command, cwd=tmp_path, env=env, capture_output=True, text=True, timeout=PATIENCE)
        assert done.returncode == 0, f"{code}\n{done.stderr}"
        if expected is not None:
            assert done.stdout == expected, code
