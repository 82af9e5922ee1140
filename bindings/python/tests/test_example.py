"""The live_plot example, run as users run it."""

import subprocess
import sys
from pathlib import Path

import pytest

EXAMPLE = Path(__file__).resolve().parents[1] / "examples" / "live_plot.py"


def run(*args, prelude=None):
    code = [sys.executable]
    if prelude:
        # Run the script after the prelude, as `python live_plot.py ...` would.
        code += ["-c", f"{prelude}\nimport runpy, sys\nsys.argv = {[str(EXAMPLE), *args]!r}\n"
                       f"runpy.run_path({str(EXAMPLE)!r}, run_name='__main__')"]
    else:
        code += [str(EXAMPLE), *args]
    return subprocess.run(code, capture_output=True, text=True, timeout=300)


def test_records_the_simulator_and_writes_a_png(tmp_path):
    pytest.importorskip("matplotlib", reason="python3-matplotlib is not installed")
    out = tmp_path / "plot.png"
    result = run("--seconds", "0.5", "--output", str(out))
    assert result.returncode == 0, result.stderr
    assert "samples" in result.stdout and f"wrote {out}" in result.stdout
    assert out.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_says_clearly_when_matplotlib_is_missing(tmp_path):
    out = tmp_path / "plot.png"
    result = run("--output", str(out), prelude="import sys; sys.modules['matplotlib'] = None")
    assert result.returncode == 2
    assert "matplotlib is not installed" in result.stderr
    assert "python3-matplotlib" in result.stderr
    assert not out.exists()
