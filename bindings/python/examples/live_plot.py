#!/usr/bin/env python3
"""Records a few seconds from a VX3600 (the built-in simulator by default) and
saves a PNG plot of the values, with flagged samples marked.

    python3 live_plot.py                       # simulator, 3 s, live_plot.png
    python3 live_plot.py --port /dev/ttyACM0   # an instrument (or the emulator's pty)
    python3 live_plot.py --seconds 10 --rate 1200 --output run.png

Needs matplotlib (Debian: apt install python3-matplotlib; elsewhere: pip
install matplotlib, or install halvik_daq with the "plot" extra).
"""

import argparse
import sys
import time

import numpy as np

import halvik_daq
from halvik_daq import flags as F


def record(dev, seconds):
    """Reads everything that arrives during `seconds`, reporting progress."""
    parts = []
    start = time.monotonic()
    next_report = start + 1.0
    dev.start()
    try:
        while (now := time.monotonic()) - start < seconds:
            parts.append(dev.read(8192, timeout=0.2))
            if now >= next_report:
                print(f"  {now - start:4.1f} s: {sum(len(p) for p in parts)} samples", flush=True)
                next_report += 1.0
    except halvik_daq.HalvikDaqError as e:
        # Acquisition failed (the samples before the failure were delivered
        # first); plot what arrived.
        print(f"  acquisition stopped after {time.monotonic() - start:.1f} s: {e}", file=sys.stderr)
    finally:
        dev.stop()
    try:
        parts.append(dev.read(halvik_daq.BUFFER_CAPACITY, timeout=0))
    except halvik_daq.HalvikDaqError:
        pass  # nothing left, or the failure reported above
    if not parts:
        return halvik_daq.Samples(np.empty(0), np.empty(0), np.empty(0, np.int32), np.empty(0, np.uint32))
    return halvik_daq.Samples(*(np.concatenate([getattr(p, k) for p in parts]) for k in halvik_daq.Samples.__slots__))


def plot(samples, info, stats, path, plt):
    t, v, _, fl = samples
    fig, ax = plt.subplots(figsize=(11, 5), constrained_layout=True)
    ax.plot(t, v, lw=0.7, color="tab:blue", label=f"value ({info.unit})")
    markers = [
        (F.is_alarm(fl), "x", "tab:red", "alarm"),
        (F.is_over_range(fl), "^", "tab:orange", "out of range"),
    ]
    for mask, marker, color, label in markers:
        if mask.any():
            ax.scatter(t[mask], v[mask], marker=marker, color=color, s=18, zorder=3,
                       label=f"{label} ({int(mask.sum())})")
    bad = F.is_not_finite(fl) | ~np.isfinite(v)
    if bad.any():
        ymin = np.nanmin(v[np.isfinite(v)]) if np.isfinite(v).any() else 0.0
        ax.scatter(t[bad], np.full(int(bad.sum()), ymin), marker="|", color="black", s=40,
                   label=f"not finite ({int(bad.sum())})")
    gaps = F.is_gap(fl)
    for i, x in enumerate(t[gaps]):
        ax.axvline(x, color="tab:purple", ls="--", lw=0.8, label=f"gap ({int(gaps.sum())})" if i == 0 else None)
    kind = "simulator" if info.simulated else info.resource
    ax.set_title(f"{info.model} {info.serial} ({kind}), {info.sample_rate_hz:g} Hz, "
                 f"{len(t)} samples, {stats.samples_dropped} dropped")
    ax.set_xlabel("time since start (s)")
    ax.set_ylabel(info.unit)
    ax.grid(True, alpha=0.3)
    ax.legend(loc="upper right")
    fig.savefig(path, dpi=110)
    plt.close(fig)


def main():
    ap = argparse.ArgumentParser(description="Record a few seconds and plot them.")
    ap.add_argument("--port", help="instrument port or USB serial (default: the simulator)")
    ap.add_argument("--seconds", type=float, default=3.0, help="how long to record (default 3)")
    ap.add_argument("--rate", type=float, help="sample rate in Hz (default: the device's)")
    ap.add_argument("--output", default="live_plot.png", help="PNG file to write (default live_plot.png)")
    args = ap.parse_args()

    try:
        import matplotlib

        matplotlib.use("Agg")  # files only, no display needed
        import matplotlib.pyplot as plt
    except ImportError:
        print("live_plot.py: matplotlib is not installed, so no plot can be drawn.\n"
              "  Debian/Ubuntu: sudo apt install python3-matplotlib\n"
              "  elsewhere:     pip install matplotlib", file=sys.stderr)
        return 2

    print(f"library: {halvik_daq.library_path()} ({halvik_daq.library_origin()})")
    try:
        dev = halvik_daq.Device.simulator() if args.port is None else halvik_daq.Device.open(args.port)
    except halvik_daq.HalvikDaqError as e:
        print(f"live_plot.py: cannot open {args.port or 'the simulator'}: {e}", file=sys.stderr)
        return 1
    with dev:
        if args.rate:
            dev.sample_rate = args.rate
        info = dev.info
        print(f"recording {args.seconds:g} s from {info.model} {info.serial} at {info.sample_rate_hz:g} Hz ...")
        samples = record(dev, args.seconds)
        stats = dev.stats
    if len(samples) == 0:
        print("live_plot.py: no samples arrived", file=sys.stderr)
        return 1
    flagged = int(np.count_nonzero(samples.flags & F.NOTEWORTHY))
    print(f"{len(samples)} samples, mean {np.nanmean(samples.values):.6g} {info.unit}, {flagged} flagged")
    plot(samples, info, stats, args.output, plt)
    print(f"wrote {args.output}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
