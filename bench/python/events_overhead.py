#!/usr/bin/env python3
"""CPU cost of the Python package's batches by callback and by asyncio, beside a plain read loop.

One vx3600-emu instrument streams at 38400 Hz; the package hands out batches of 3840 samples
(ten a second) to a callback that does nothing, in three ways, interleaved round by round so
that load on the machine hits them alike:

  callback  Device.on_samples(callback, every=3840): the package's events thread;
  stream    async for over Device.stream(every=3840): the events thread, plus the event loop's
            thread that takes the batches;
  read_for  a plain loop on a thread of its own: batch = dev.read_for(3840 / rate); callback(batch).

For each, the CPU time of the threads named (user + system, from /proc/self/task/TID/schedstat,
else .../stat) over the wall time, as a share of one core: the package's own overhead beyond the
library's reader thread, whose share is printed beside it. Medians over the rounds; the load
average before and after. Linux only (it reads /proc).

Usage: events_overhead.py [--build DIR] [--seconds 10] [--rounds 3] [--every 3840]
  DIR is a build folder holding src/libhalvik_daq.so and tools/vx3600-emu/vx3600-emu
  (default build/bench, then build/default); the package is taken from bindings/python/src.
"""

import argparse
import asyncio
import os
import selectors
import statistics
import subprocess
import sys
import threading
import time
from contextlib import contextmanager
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
RATE = 38400.0
WARM_UP_S = 1.0


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def thread_cpu_seconds(tid):
    """CPU time of one thread of this process so far."""
    task = Path(f"/proc/self/task/{tid}")
    try:
        return int((task / "schedstat").read_text().split()[0]) / 1e9
    except (OSError, ValueError, IndexError):
        fields = (task / "stat").read_text().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def task_ids():
    return {int(t) for t in os.listdir("/proc/self/task")}


class Window:
    """CPU of some threads over a stretch of wall time."""

    def __init__(self, tids):
        self.tids = dict(tids)  # name -> tid
        self.cpu = {name: thread_cpu_seconds(tid) for name, tid in self.tids.items()}
        self.wall = time.monotonic()

    def shares(self):
        wall = time.monotonic() - self.wall
        return {name: 100.0 * (thread_cpu_seconds(tid) - self.cpu[name]) / wall for name, tid in self.tids.items()}


def library_reader(before, python_threads):
    """The thread the library started for acquisition: new, and not one of Python's."""
    new = task_ids() - before - {t.native_id for t in python_threads}
    return max(new) if new else None


def by_callback(dev, every, seconds):
    delivered = [0]
    before = task_ids()

    def callback(batch):
        delivered[0] += len(batch)

    events = dev.on_samples(callback, every=every)
    reader = library_reader(before, [events.thread])
    time.sleep(WARM_UP_S)
    window = Window({"package": events.thread.native_id, "library_reader": reader})
    time.sleep(seconds)
    shares = window.shares()
    dev.stop()
    return shares, delivered[0], dev.stats


def by_stream(dev, every, seconds):
    delivered = [0]
    loop_tid = threading.get_native_id()

    async def consume():
        before = task_ids()
        async with dev.stream(every=every) as batches:
            window = None
            started = time.monotonic()
            async for batch in batches:
                delivered[0] += len(batch)
                now = time.monotonic()
                if window is None and now - started >= WARM_UP_S:
                    reader = library_reader(before, [batches.thread, threading.current_thread()])
                    window = Window({"package": batches.thread.native_id, "event_loop": loop_tid,
                                     "library_reader": reader})
                elif window is not None and now - window.wall >= seconds:
                    return window.shares()
        raise RuntimeError("the stream ended early")

    shares = asyncio.run(consume())
    return shares, delivered[0], dev.stats


def by_read_for(dev, every, seconds):
    delivered = [0]
    shares = {}
    stop = threading.Event()

    def callback(batch):
        delivered[0] += len(batch)

    def loop():
        while not stop.is_set():
            callback(dev.read_for(every / RATE))

    before = task_ids()
    dev.start()
    reader_thread = threading.Thread(target=loop, name="read_for loop")
    reader_thread.start()
    reader = library_reader(before, [reader_thread])
    time.sleep(WARM_UP_S)
    window = Window({"package": reader_thread.native_id, "library_reader": reader})
    time.sleep(seconds)
    shares = window.shares()
    stop.set()
    reader_thread.join()
    dev.stop()
    return shares, delivered[0], dev.stats


FORMS = {"callback": by_callback, "stream": by_stream, "read_for": by_read_for}


@contextmanager
def emulator(program):
    proc = subprocess.Popen([str(program), "--rate", "38400", "--seconds", "36000"], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL)
    try:
        sel = selectors.DefaultSelector()
        sel.register(proc.stdout, selectors.EVENT_READ)
        port = proc.stdout.readline().decode().strip() if sel.select(timeout=30) else ""
        sel.close()
        if not port:
            raise RuntimeError("vx3600-emu printed no port")
        yield port
    finally:
        proc.terminate()
        proc.wait(30)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", type=Path)
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--every", type=int, default=3840)
    args = parser.parse_args()
    builds = [args.build] if args.build else [ROOT / "build" / "bench", ROOT / "build" / "default"]
    build = next((b for b in builds if (b / "src" / "libhalvik_daq.so").is_file()), None)
    if build is None:
        sys.exit(f"events_overhead: no libhalvik_daq.so in {', '.join(map(str, builds))}")
    os.environ["HALVIK_DAQ_LIBRARY"] = str(build / "src" / "libhalvik_daq.so")
    sys.path.insert(0, str(ROOT / "bindings" / "python" / "src"))
    import halvik_daq

    print(f"events.load_average_before {loadavg()}")
    results = {form: [] for form in FORMS}
    with emulator(build / "tools" / "vx3600-emu" / "vx3600-emu") as port, halvik_daq.Device.open(port) as dev:
        if dev.sample_rate != RATE:
            dev.sample_rate = RATE
        for _ in range(args.rounds):
            for form, run in FORMS.items():
                shares, delivered, stats = run(dev, args.every, args.seconds)
                results[form].append(shares)
                if stats.samples_dropped:
                    print(f"events.{form}.samples_dropped {stats.samples_dropped}", file=sys.stderr)
                print(f"  {form}: {', '.join(f'{k} {v:.2f} %' for k, v in shares.items())}; "
                      f"{delivered} samples", file=sys.stderr)
    print(f"events.load_average_after {loadavg()}")
    print(f"events.rate_hz {RATE:g}")
    print(f"events.every {args.every}")
    print(f"events.seconds_per_round {args.seconds:g}")
    print(f"events.rounds {args.rounds}")
    for form, rounds in results.items():
        for name in rounds[0]:
            median = statistics.median(r[name] for r in rounds)
            print(f"events.{form}.{name}_cpu_percent {median:.2f}")


if __name__ == "__main__":
    main()
