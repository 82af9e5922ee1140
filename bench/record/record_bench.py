#!/usr/bin/env python3
"""Recording benchmark: `halvik-daq record` of several vx3600-emu instruments into one HDF5 file.

Reports, for one run:
  - samples written and lost (the recorder's summary), and whether every sample each emulator
    sent is in the file once (its --send-log: each frame's first code at its sample index);
  - the recorder process's CPU (user + system, from wait4) per instrument, as a share of one core;
  - beside it, in the same run: `halvik-daq stream` of the same instruments to CSV (standard
    output, thrown away),
    one process per instrument at once, the tool's existing way of recording;
  - the file's size against the same samples written as CSV in `stream`'s format, and the time
    to read each back (h5py; pandas.read_csv when pandas is there);
  - the load average before and after;
  - waiting for a trigger against recording, side by side: rounds of `record` and of
    `record --trigger` with a level the load never reaches, alternating, on the same instruments;
    per mode the median CPU per instrument, the bytes of the file, the blocks the process wrote
    (wait4's ru_oublock, 512 bytes each, where the file system counts them) and the samples the
    trigger examined.

Usage: record_bench.py --tool HALVIK_DAQ --emulator VX3600_EMU [--instruments 4] [--seconds 60]
                       [--rate 38400] [--reference-seconds 20] [--trigger-rounds 3]
                       [--trigger-seconds 20] [--work DIR]
"""

import argparse
import os
import re
import selectors
import shutil
import subprocess
import sys
import tempfile
import time
from contextlib import ExitStack, contextmanager
from pathlib import Path

import numpy as np

SUMMARY = re.compile(
    r"^(?P<name>\S+): written (?P<written>\d+)  received (?P<received>\d+)  dropped (?P<dropped>\d+)  "
    r"invalid (?P<invalid>\d+)  lost by the recorder (?P<lost>\d+)  after the end (?P<after_end>\d+)  "
    r"gaps (?P<gaps>\d+)$",
    re.M,
)


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


@contextmanager
def emulator(program, rate, serial, send_log):
    proc = subprocess.Popen([program, "--rate", str(rate), "--device-serial", serial, "--send-log", send_log,
                             "--seconds", "3600"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        sel = selectors.DefaultSelector()
        sel.register(proc.stdout, selectors.EVENT_READ)
        port = proc.stdout.readline().decode().strip() if sel.select(timeout=30) else ""
        sel.close()
        if not port:
            raise RuntimeError("vx3600-emu printed no port")
        yield port, proc
    finally:
        if proc.poll() is None:
            proc.terminate()
            proc.wait(30)


def run_measured(args, blocks=None):
    """Runs a program to its end: (exit status, stderr, wall seconds, CPU seconds); the blocks it
    wrote go into `blocks` (a list) when given."""
    start = time.monotonic()
    proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    err = proc.stderr.read().decode()
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.monotonic() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    if blocks is not None:
        blocks.append(usage.ru_oublock)
    return proc.returncode, err, wall, usage.ru_utime + usage.ru_stime


def compare_waiting(a, ports, work, h5py):
    """Alternating rounds of a plain recording and of one that waits for a trigger that never
    comes: per mode, lists of (CPU per instrument %, file bytes, blocks written, samples examined,
    samples lost or dropped)."""
    modes = {"recording": [], "waiting": []}
    never = "value>=1e12"  # no load of the emulator's reaches it
    for r in range(a.trigger_rounds):
        for mode in ("recording", "waiting"):
            path = work / f"compare-{mode}-{r}.h5"
            path.unlink(missing_ok=True)
            command = [a.tool, "record", "--seconds", f"{a.trigger_seconds:g}", "--out", str(path)]
            if mode == "waiting":
                command += ["--trigger", never]
            for port in ports:
                command += ["--port", port]
            print(f"round {r + 1}/{a.trigger_rounds}: {mode} for {a.trigger_seconds:g} s ...", file=sys.stderr)
            blocks = []
            rc, err, wall, cpu = run_measured(command, blocks)
            if rc != 0:
                sys.exit(f"record ({mode}) failed ({rc}):\n{err}")
            with h5py.File(path, "r") as f:
                groups = [f[name] for name in f.attrs["instruments"]]
                examined = sum(int(g.attrs["samples_examined" if mode == "waiting" else "samples_written"])
                               for g in groups)
                lost = sum(int(g.attrs["samples_lost_by_recorder"]) + int(g.attrs["samples_dropped"]) for g in groups)
                if mode == "waiting" and f.attrs["captures"] != 0:
                    sys.exit("the trigger fired: the comparison needs a level the load never reaches")
            modes[mode].append((cpu / wall / a.instruments * 100, path.stat().st_size, blocks[0], examined, lost))
            path.unlink()
    return modes


def run_parallel_measured(commands):
    """Runs programs at once: (exit statuses, wall seconds, CPU seconds of each)."""
    start = time.monotonic()
    procs = [subprocess.Popen(c, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) for c in commands]
    cpu, codes = [], []
    for p in procs:
        _, status, usage = os.wait4(p.pid, 0)
        codes.append(os.waitstatus_to_exitcode(status))
        cpu.append(usage.ru_utime + usage.ru_stime)
    return codes, time.monotonic() - start, cpu


def every_sample_once(raw, send_log):
    """Frames the emulator sent within the recording, and how many of them do not match."""
    sent = np.loadtxt(send_log, delimiter=",", dtype=np.int64, ndmin=2, skiprows=1)
    # The log goes on with the reference run's acquisition, whose indices start again at 0.
    restart = np.nonzero(np.diff(sent[:, 0]) < 0)[0]
    if len(restart):
        sent = sent[: restart[0] + 1]
    inside = sent[sent[:, 0] + sent[:, 1] <= len(raw)]
    mismatched = int(np.count_nonzero(raw[inside[:, 0]] != inside[:, 2]))
    return len(inside), mismatched


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--emulator", required=True)
    parser.add_argument("--instruments", type=int, default=4)
    parser.add_argument("--seconds", type=float, default=60.0)
    parser.add_argument("--rate", type=float, default=38400.0)
    parser.add_argument("--reference-seconds", type=float, default=20.0)
    parser.add_argument("--trigger-rounds", type=int, default=3)
    parser.add_argument("--trigger-seconds", type=float, default=20.0)
    parser.add_argument("--work", default=None)
    a = parser.parse_args()
    import h5py  # noqa: PLC0415 - after the arguments, so --help works without it

    work = Path(a.work or tempfile.mkdtemp(prefix="record-bench-"))
    work.mkdir(parents=True, exist_ok=True)
    path = work / "recording.h5"
    path.unlink(missing_ok=True)
    serials = [f"HV36BENCH{i}" for i in range(a.instruments)]
    logs = [work / f"sent-{i}.csv" for i in range(a.instruments)]
    rate_text = f"{a.rate:g}"
    load_before = loadavg()

    with ExitStack() as stack:
        emulators = [stack.enter_context(emulator(a.emulator, rate_text, s, str(log))) for s, log in zip(serials, logs)]
        ports = [port for port, _ in emulators]
        command = [a.tool, "record", "--seconds", f"{a.seconds:g}", "--out", str(path)]
        for port in ports:
            command += ["--port", port]
        print(f"recording {a.instruments} instruments at {rate_text} Hz for {a.seconds:g} s ...", file=sys.stderr)
        rc, err, wall, cpu = run_measured(command)
        if rc != 0:
            sys.exit(f"record failed ({rc}):\n{err}")
        summaries = {m["name"]: {k: int(v) for k, v in m.groupdict().items() if k != "name"}
                     for m in SUMMARY.finditer(err)}

        print(f"reference: stream to CSV for {a.reference_seconds:g} s ...", file=sys.stderr)
        codes, ref_wall, ref_cpu = run_parallel_measured(
            [[a.tool, "stream", "--port", p, "--seconds", f"{a.reference_seconds:g}"] for p in ports])
        if any(codes):
            sys.exit(f"stream failed: {codes}")
        compared = compare_waiting(a, ports, work, h5py) if a.trigger_rounds > 0 else None
        load_after = loadavg()
    # The emulators have ended: their send logs are written.

    t0 = time.monotonic()
    data = {}
    with h5py.File(path, "r") as f:
        for s in serials:
            g = f[s]
            data[s] = {k: g[k][:] for k in ("time_s", "value", "raw", "flags")}
    h5_read = time.monotonic() - t0
    h5_size = path.stat().st_size

    checks = []
    total = 0
    for s, log in zip(serials, logs):
        n = len(data[s]["raw"])
        total += n
        frames, bad = every_sample_once(data[s]["raw"], log)
        checks.append((s, n, frames, bad))

    # The same samples as `halvik-daq stream` would write them.
    csv_size = 0
    csv_paths = []
    for s in serials:
        csv = work / f"{s}.csv"
        d = data[s]
        with open(csv, "w") as out:
            out.write("time_s,value,raw,flags\n")
            np.savetxt(out, np.column_stack([d["time_s"], d["value"], d["raw"], d["flags"]]),
                       fmt=["%.9f", "%.9g", "%d", "%u"], delimiter=",")
        csv_size += csv.stat().st_size
        csv_paths.append(csv)
    csv_read = None
    try:
        import pandas as pd  # noqa: PLC0415

        t0 = time.monotonic()
        for csv in csv_paths:
            pd.read_csv(csv)
        csv_read = time.monotonic() - t0
    except ImportError:
        pass
    for csv in csv_paths:
        csv.unlink()

    n = a.instruments
    per_instrument = cpu / wall / n * 100
    ref_per_instrument = sum(ref_cpu) / ref_wall / n * 100
    lost = sum(v["lost"] for v in summaries.values())
    dropped = sum(v["dropped"] for v in summaries.values())
    print(f"record.instruments {n}")
    print(f"record.rate_hz {rate_text}")
    print(f"record.seconds {a.seconds:g}")
    print(f"record.load_average_before {load_before}")
    print(f"record.load_average_after {load_after}")
    print(f"record.samples_written {total}")
    print(f"record.samples_lost_by_recorder {lost}")
    print(f"record.samples_dropped_by_sdk {dropped}")
    for s, count, frames, bad in checks:
        print(f"record.every_sample_once {s} {count} samples, {frames} frames checked, {bad} mismatched")
    print(f"record.cpu_seconds {cpu:.2f} over {wall:.1f} s wall")
    print(f"record.cpu_per_instrument_percent_of_one_core {per_instrument:.2f}")
    print(f"reference.stream_csv_cpu_per_instrument_percent_of_one_core {ref_per_instrument:.2f} "
          f"({sum(ref_cpu):.2f} s CPU over {ref_wall:.1f} s wall, {n} processes)")
    print(f"record.file_bytes {h5_size} ({h5_size / total:.2f} bytes per sample)")
    print(f"reference.csv_bytes {csv_size} ({csv_size / total:.2f} bytes per sample)")
    print(f"record.size_ratio_csv_over_hdf5 {csv_size / h5_size:.2f}")
    print(f"record.read_seconds_h5py {h5_read:.2f}")
    if csv_read is not None:
        print(f"reference.read_seconds_pandas_csv {csv_read:.2f}")
    if compared:
        def median(mode, i):
            return float(np.median([round_[i] for round_ in compared[mode]]))

        for mode in ("recording", "waiting"):
            cpus = " ".join(f"{c[0]:.2f}" for c in compared[mode])
            print(f"trigger.{mode}_cpu_per_instrument_percent_of_one_core {median(mode, 0):.2f} "
                  f"(median of {a.trigger_rounds} rounds of {a.trigger_seconds:g} s: {cpus})")
            print(f"trigger.{mode}_file_bytes {median(mode, 1):.0f}")
            print(f"trigger.{mode}_blocks_written {median(mode, 2):.0f}")
            print(f"trigger.{mode}_samples_examined {median(mode, 3):.0f}")
            print(f"trigger.{mode}_samples_lost_or_dropped {sum(c[4] for c in compared[mode])}")
        print(f"trigger.cpu_ratio_waiting_over_recording {median('waiting', 0) / median('recording', 0):.2f}")
    if a.work is None:
        shutil.rmtree(work)
    ok = lost == 0 and dropped == 0 and all(bad == 0 for *_, bad in checks)
    if compared:
        ok = ok and all(c[4] == 0 for mode in compared.values() for c in mode)
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
