"""`halvik-daq monitor` driven in tmux: the readout appears, the keys tare and clear the tare, and
quitting (a key or Ctrl-C) leaves the terminal as it was."""

import itertools
import os
import re
import shutil
import subprocess

import pytest

from conftest import running_emulator, run_tool, wait_until

_servers = itertools.count()


class Tmux:
    """A tmux server of our own (its own socket), killed at the end."""

    def __init__(self, program):
        self.program = program
        self.socket = f"halvik-daq-test-{os.getpid()}-{next(_servers)}"

    def __call__(self, *args):
        done = subprocess.run([self.program, "-L", self.socket, *args], capture_output=True, timeout=30)
        assert done.returncode == 0, done.stderr.decode()
        return done.stdout.decode()

    def screen(self):
        return self("capture-pane", "-p")

    def screen_with(self, text, what):
        """The screen, once `text` is on it."""
        return wait_until(lambda: (lambda s: s if text in s else None)(self.screen()), what)

    def pane(self, variable):
        return self("display-message", "-p", "#{" + variable + "}").strip()

    def kill(self):
        subprocess.run([self.program, "-L", self.socket, "kill-server"], capture_output=True, timeout=30)


@pytest.fixture
def tmux():
    program = shutil.which("tmux")
    if program is None:
        pytest.skip("tmux (Debian: tmux) drives the monitor")
    t = Tmux(program)
    yield t
    t.kill()


def line(screen, label):
    m = re.search(rf"^  {label} +(.*?)\s*$", screen, re.M)
    return m.group(1) if m else None


@pytest.mark.parametrize("quit_key", ["q", "C-c"])
def test_monitor_readout_tare_and_clean_quit(tool, emulator_program, tmux, tmp_path, quit_key):
    before, after, status = tmp_path / "before", tmp_path / "after", tmp_path / "status"
    with running_emulator(emulator_program) as (port, _):
        # The shell around the monitor records the terminal's settings before and after it; bash
        # goes on after a child that handled Ctrl-C itself.
        script = (f"stty -g > {before}; {tool} monitor --port {port}; echo $? > {status}; "
                  f"stty -g > {after}; sleep 600")
        tmux("new-session", "-d", "-x", "100", "-y", "30", "bash", "-c", script)

        def readout():
            s = tmux.screen()
            rate = line(s, "rate")
            return s if rate and not rate.startswith("0.0 Hz") and line(s, "value") else None

        screen = wait_until(readout, "the readout")
        assert screen.startswith(f"halvik-daq monitor: HV36A0042 on {port}, firmware 1.0.3")
        assert re.fullmatch(r"-?[0-9.e+-]+ N", line(screen, "value"))
        assert re.fullmatch(r"min \S+  max \S+  mean \S+ N  \(\d+ samples\)", line(screen, "last second"))
        assert re.fullmatch(r"\d+\.\d Hz \(nominal 4800 Hz\)", line(screen, "rate"))
        assert line(screen, "dropped") == "0    invalid 0"
        assert line(screen, "flags seen") == "none"
        assert line(screen, "tare") == "0 N"
        # The emulator's nameplate is 1000 N: a bar from -1000 to 1000.
        assert re.fullmatch(r"-1000 \[[ #<]{20}\|[ #>]{20}\] 1000 N  -?\d+\.\d %", line(screen, "range"))
        assert tmux.pane("alternate_on") == "1" and tmux.pane("cursor_flag") == "0"

        tmux("send-keys", "t")
        screen = tmux.screen_with("tare: offset", "the tare")
        offset = re.search(r"tare: offset (\S+) N", screen).group(1)
        assert float(offset) != 0
        assert line(screen, "tare") == f"{offset} N"

        tmux("send-keys", "c")
        screen = tmux.screen_with("tare cleared", "the cleared tare")
        assert line(screen, "tare") == "0 N"

        tmux("send-keys", quit_key)
        wait_until(lambda: after.exists() and after.read_text(), "the monitor's end")
    # Ctrl-C ends it as a stop request: 128 + SIGINT.
    assert status.read_text().strip() == ("0" if quit_key == "q" else "130")
    assert before.read_text() == after.read_text()
    assert tmux.pane("alternate_on") == "0" and tmux.pane("cursor_flag") == "1"


def test_monitor_peak_valley_and_a_limit(tool, emulator_program, tmux):
    # 100 N, then 950 N from 1 s of acquisition on: one excursion past a 900 N high limit.
    with running_emulator(emulator_program, "--noise", "0", "--load", "100", "--step", "950@1") as (port, _):
        tmux("new-session", "-d", "-x", "120", "-y", "30", "bash", "-c",
             f"{tool} monitor --port {port} --limit-high 900 --limit-low -50 --limit-hysteresis 10; sleep 600")
        screen = tmux.screen_with("ABOVE", "the value past the high limit")
        assert line(screen, "limits") == "high 900 N  1 time  ABOVE    low -50 N  0 times"
        peak = re.fullmatch(r"(\S+) N at (\S+) s    valley (\S+) N at (\S+) s", line(screen, "peak"))
        assert peak, line(screen, "peak")
        # The loads to the converter's accuracy. The valley is held from the first samples, the
        # peak from the step 1 s into acquisition; their times are the session's clock (placed from
        # the packets' arrival, which a loaded host delays), so only their order is certain.
        assert abs(float(peak[1]) - 950) < 2 and abs(float(peak[3]) - 100) < 1
        assert float(peak[4]) < float(peak[2])
        # The bar is red while a limit is passed.
        coloured = tmux("capture-pane", "-p", "-e")
        assert re.search(r"range +-1000 \[\x1b\[31m[ |#]+\x1b\[(0|39)m\]", coloured), coloured

        tmux("send-keys", "r")
        screen = tmux.screen_with("peak, valley and limit counts reset", "the reset")
        # Still past the limit, but that excursion is not counted again; the peak starts anew.
        assert line(screen, "limits") == "high 900 N  0 times  ABOVE    low -50 N  0 times"
        after = re.fullmatch(r"(\S+) N at (\S+) s    valley (\S+) N at (\S+) s", line(screen, "peak"))
        assert abs(float(after[1]) - 950) < 2 and float(after[2]) > float(peak[2])
        assert after[1] == after[3]


def test_monitor_refusals(tool, tmp_path):
    # Not on a terminal: there is nothing to draw on, and no key to read.
    done = subprocess.run([str(tool), "monitor", "--simulator"], stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=60)
    assert done.returncode == 2
    assert "halvik-daq monitor: needs a terminal" in done.stderr.decode()
    rc, _, err = run_tool(tool, "monitor", "--simulator", "--port", "/dev/null")
    assert rc == 2 and "--port and --simulator exclude each other" in err
    rc, _, err = run_tool(tool, "monitor", "--port", "a", "--port", "b")
    assert rc == 2 and "--port is given more than once" in err
    for args, message in [(["--limit-hysteresis", "1"], "--limit-hysteresis needs --limit-high or --limit-low"),
                          (["--limit-high", "5", "--limit-hysteresis", "-1"], "--limit-hysteresis must be 0 or more"),
                          (["--limit-high", "5", "--limit-low", "5"], "--limit-low must be below --limit-high"),
                          (["--limit-high", "x"], "--limit-high needs a number")]:
        rc, _, err = run_tool(tool, "monitor", "--simulator", *args)
        assert rc == 2 and message in err, err
