#!/usr/bin/env python3
"""Plots a VX3600's values live while it streams (the built-in simulator by default).

    python3 live_plot.py                                # a window, updating until closed or Ctrl-C
    python3 live_plot.py --port /dev/ttyACM0            # an instrument (or the emulator's pty)
    python3 live_plot.py --seconds 10 --save run.png    # no window: stream 10 s, then save the plot

The figure shows the last --window seconds and is redrawn several times a second from the
batches that arrive (Device.batches); flagged samples are marked. With --save the figure is
drawn off screen (matplotlib's Agg backend), so it runs on machines without a display, and the
PNG holds the last frame.

Needs matplotlib (Debian: apt install python3-matplotlib, which scripts/install-deps.sh python
installs; elsewhere: pip install matplotlib, or install halvik_daq with the "plot" extra).
"""

import argparse
import sys
import time

import numpy as np

import halvik_daq
from halvik_daq import flags as F

# Redraws per second, and the most points one line shows (more are thinned for drawing).
FRAMES_PER_SECOND = 10
MAX_DRAWN_POINTS = 4000


class LivePlot:
    """A figure of the last `window` seconds, fed batch by batch."""

    def __init__(self, plt, info, window):
        self.plt = plt
        self.info = info
        self.keep = max(1, round(window * info.sample_rate_hz))
        self.times = np.empty(0)
        self.values = np.empty(0)
        self.flags = np.empty(0, np.uint32)
        self.total = 0  # samples received so far
        self.fig, self.ax = plt.subplots(figsize=(11, 5), constrained_layout=True)
        (self.line,) = self.ax.plot([], [], lw=0.8, color="tab:blue", label=f"value ({info.unit})")
        self.alarms = self.ax.scatter([], [], marker="x", color="tab:red", s=18, zorder=3, label="alarm")
        self.over = self.ax.scatter([], [], marker="^", color="tab:orange", s=18, zorder=3, label="out of range")
        self.ax.set_xlabel("time since start (s)")
        self.ax.set_ylabel(info.unit)
        self.ax.grid(True, alpha=0.3)
        self.ax.legend(loc="upper right")

    def add(self, batch):
        self.times = np.concatenate([self.times, batch.times])[-self.keep :]
        self.values = np.concatenate([self.values, batch.values])[-self.keep :]
        self.flags = np.concatenate([self.flags, batch.flags])[-self.keep :]
        self.total += len(batch)

    def draw(self, stats=None):
        step = max(1, len(self.times) // MAX_DRAWN_POINTS)
        t, v = self.times[::step], self.values[::step]
        self.line.set_data(t, v)
        for points, mask in ((self.alarms, F.is_alarm(self.flags)), (self.over, F.is_over_range(self.flags))):
            points.set_offsets(np.column_stack([self.times[mask], self.values[mask]]) if mask.any() else np.empty((0, 2)))
        if len(t):
            finite = v[np.isfinite(v)]
            low, high = (finite.min(), finite.max()) if len(finite) else (0.0, 1.0)
            pad = (high - low) * 0.05 or 1.0
            self.ax.set_xlim(t[0], max(t[-1], t[0] + 1e-3))
            self.ax.set_ylim(low - pad, high + pad)
        kind = "simulator" if self.info.simulated else self.info.resource
        dropped = f", {stats.samples_dropped} dropped" if stats is not None else ""
        self.ax.set_title(f"{self.info.model} {self.info.serial} ({kind}), {self.info.sample_rate_hz:g} Hz, "
                          f"{self.total} samples{dropped}")
        self.fig.canvas.draw_idle()
        self.fig.canvas.flush_events()


def stream(dev, plot, seconds, interactive):
    """Feeds the plot while acquisition runs: `seconds` of acquisition, or until the window
    is closed or Ctrl-C (seconds None)."""
    frame = 1.0 / FRAMES_PER_SECOND
    next_draw = time.monotonic()
    with dev.acquiring():
        try:
            for batch in dev.batches(max_samples=8192, timeout=frame, seconds=seconds):
                plot.add(batch)
                if time.monotonic() >= next_draw:
                    plot.draw(dev.stats)
                    if interactive:
                        plot.plt.pause(0.001)  # lets the window handle its events
                        if not plot.plt.fignum_exists(plot.fig.number):
                            break  # the window was closed
                    next_draw = time.monotonic() + frame
        except KeyboardInterrupt:
            pass
        stats = dev.stats
    plot.draw(stats)
    return stats


def load_pyplot(headless):
    try:
        import matplotlib

        if headless:
            matplotlib.use("Agg")  # drawn off screen; no display needed
        import matplotlib.pyplot as plt
    except ImportError:
        print("live_plot.py: matplotlib is not installed, so no plot can be drawn.\n"
              "  Debian/Ubuntu: sudo apt install python3-matplotlib (or scripts/install-deps.sh python)\n"
              "  elsewhere:     pip install matplotlib", file=sys.stderr)
        return None
    return plt


def main(argv=None):
    ap = argparse.ArgumentParser(description="Plot a VX3600's values live while it streams.")
    ap.add_argument("--port", help="instrument port or USB serial (default: the simulator)")
    ap.add_argument("--seconds", type=float,
                    help="stream this long, in acquisition time (default: until the window closes; 3 with --save)")
    ap.add_argument("--window", type=float, default=5.0, help="seconds shown in the plot (default 5)")
    ap.add_argument("--rate", type=float, help="sample rate in Hz (default: the device's)")
    ap.add_argument("--save", metavar="PNG", help="no window: draw off screen and save the last frame as PNG")
    args = ap.parse_args(argv)
    if args.seconds is not None and not args.seconds > 0:
        ap.error("--seconds must be greater than 0")
    if not args.window > 0:
        ap.error("--window must be greater than 0")
    headless = args.save is not None
    seconds = args.seconds if args.seconds is not None else (3.0 if headless else None)

    plt = load_pyplot(headless)
    if plt is None:
        return 2
    if not headless and plt.get_backend().lower() == "agg":
        print("live_plot.py: no display for a window here; use --save FILE.png", file=sys.stderr)
        return 2

    try:
        dev = halvik_daq.Device.simulator() if args.port is None else halvik_daq.Device.open(args.port)
    except halvik_daq.HalvikDaqError as e:
        print(f"live_plot.py: cannot open {args.port or 'the simulator'}: {e}\n  meaning: {e.meaning}",
              file=sys.stderr)
        return 1
    with dev:
        try:
            if args.rate:
                dev.sample_rate = args.rate
            info = dev.info
            plot = LivePlot(plt, info, args.window)
            if not headless:
                plt.ion()
                plt.show()
            print(f"streaming from {info.model} {info.serial} at {info.sample_rate_hz:g} Hz"
                  + (f" for {seconds:g} s" if seconds else "; close the window or press Ctrl-C to stop"))
            stats = stream(dev, plot, seconds, interactive=not headless)
        except halvik_daq.HalvikDaqError as e:
            print(f"live_plot.py: {e}\n  meaning: {e.meaning}", file=sys.stderr)
            return 1
    print(f"{plot.total} samples, {stats.samples_dropped} dropped")
    if headless:
        plot.fig.savefig(args.save, dpi=110)
        print(f"wrote {args.save}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
