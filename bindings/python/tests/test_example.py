"""The live_plot example, run as users run it, off screen (matplotlib's Agg backend)."""

import os
import runpy
import subprocess
import sys
from pathlib import Path

import pytest

EXAMPLE = Path(__file__).resolve().parents[1] / "examples" / "live_plot.py"
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def run(*args, prelude=None):
    code = [sys.executable]
    if prelude:
        # Run the script after the prelude, as `python live_plot.py ...` would.
        code += ["-c", f"{prelude}\nimport runpy, sys\nsys.argv = {[str(EXAMPLE), *args]!r}\n"
                       f"runpy.run_path({str(EXAMPLE)!r}, run_name='__main__')"]
    else:
        code += [str(EXAMPLE), *args]
    env = dict(os.environ, MPLBACKEND="Agg")
    env.pop("DISPLAY", None)
    return subprocess.run(code, capture_output=True, text=True, timeout=300, env=env)


def load_example():
    """The example's functions and classes, without running its main()."""
    return runpy.run_path(str(EXAMPLE), run_name="live_plot_example")


def test_streams_the_simulator_and_saves_a_png(tmp_path):
    pytest.importorskip("matplotlib", reason="python3-matplotlib is not installed")
    out = tmp_path / "plot.png"
    result = run("--seconds", "0.5", "--save", str(out))
    assert result.returncode == 0, result.stderr
    # 0.5 s of acquisition at the simulator's 4800 Hz.
    assert "2400 samples, 0 dropped" in result.stdout and f"wrote {out}" in result.stdout
    assert out.read_bytes()[:8] == PNG_SIGNATURE


def test_the_plot_is_redrawn_while_samples_arrive(tmp_path, monkeypatch):
    matplotlib = pytest.importorskip("matplotlib", reason="python3-matplotlib is not installed")
    matplotlib.use("Agg")
    example = load_example()
    drawn = []
    draw = example["LivePlot"].draw

    def counting_draw(self, stats=None):
        drawn.append(self.total)
        draw(self, stats)

    monkeypatch.setattr(example["LivePlot"], "draw", counting_draw)
    out = tmp_path / "live.png"
    # Three seconds leave room for several frames even where drawing one takes most of a second.
    assert example["main"](["--seconds", "3", "--window", "0.5", "--save", str(out)]) == 0
    assert drawn[-1] == 3 * 4800
    # Frames drawn before the last sample arrived: the plot follows the stream instead of
    # being drawn once at the end.
    during = [n for n in drawn if n < 3 * 4800]
    assert len(during) >= 2, drawn
    assert during == sorted(during) and during[0] > 0
    assert out.read_bytes()[:8] == PNG_SIGNATURE


def test_without_a_display_it_asks_for_save(tmp_path):
    pytest.importorskip("matplotlib", reason="python3-matplotlib is not installed")
    result = run("--seconds", "0.2")
    assert result.returncode == 2
    assert "use --save" in result.stderr


def test_says_clearly_when_matplotlib_is_missing(tmp_path):
    out = tmp_path / "plot.png"
    result = run("--save", str(out), prelude="import sys; sys.modules['matplotlib'] = None")
    assert result.returncode == 2
    assert "matplotlib is not installed" in result.stderr
    assert "python3-matplotlib" in result.stderr
    assert not out.exists()
