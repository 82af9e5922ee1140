#!/usr/bin/env bash
# Builds the benchmarks (bench preset) and prints one table. Every micro-benchmark figure is a
# ratio of two benchmarks run side by side in the same process (interleaved repetitions, medians),
# so it holds on a loaded machine; the streaming figures come from one run against vx3600-emu.
#
# Then the sample-time regularity table of scripts/timing-report.sh, STREAM_SECONDS per rate.
#
# Usage: scripts/bench.sh [STREAM_SECONDS]      (default 20 s for each of the two callers, after a 3 s
#                                               warm-up)
# Environment: HALVIK_BENCH_BUILD  build folder (default build/bench)
#              HALVIK_BENCH_JOBS   build jobs (default 2)
set -euo pipefail

stream_seconds=${1:-20}
if [[ ! "$stream_seconds" =~ ^[0-9]+$ || "$stream_seconds" -eq 0 ]]; then
  echo "usage: $0 [STREAM_SECONDS]" >&2
  exit 2
fi
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${HALVIK_BENCH_BUILD:-$root/build/bench}
jobs=${HALVIK_BENCH_JOBS:-2}
out="$build/results"

cd "$root"
command -v python3 >/dev/null || { echo "bench.sh needs python3 for the table" >&2; exit 1; }
cmake --preset bench -B "$build" >/dev/null
cmake --build "$build" -j"$jobs" --target bench_decoder bench_session bench_scale halvik_stream_bench vx3600-emu >/dev/null
mkdir -p "$out"

# Repetitions are interleaved at random, so a burst of load hits both sides of a pair alike.
gbench=(--benchmark_repetitions=7 --benchmark_enable_random_interleaving=true --benchmark_min_time=0.1
        --benchmark_out_format=json)
for b in bench_decoder bench_session bench_scale; do
  echo "running $b ..." >&2
  "$build/bench/$b" "${gbench[@]}" --benchmark_out="$out/$b.json" >"$out/$b.log" 2>&1
done
echo "streaming 38400 Hz from vx3600-emu, ${stream_seconds} s per caller ..." >&2
stream_rc=0
"$build/bench/halvik_stream_bench" --emulator "$build/tools/vx3600-emu/vx3600-emu" --seconds "$stream_seconds" \
  >"$out/stream.txt" 2>"$out/stream.err" || stream_rc=$?

python3 - "$out" "$stream_rc" <<'EOF'
import json, sys, os

out, stream_rc = sys.argv[1], int(sys.argv[2])

def medians(name):
    with open(os.path.join(out, name + ".json")) as f:
        data = json.load(f)
    result = {}
    for b in data["benchmarks"]:
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") == "median":
            result[b["run_name"]] = b
    return result

rows = []
def row(figure, subject, reference, ratio, target=""):
    rows.append((figure, subject, reference, ratio, target))

dec = medians("bench_decoder")
for chunk in ("64", "512", "4096"):
    d = dec.get("BM_DecodeSampleStream/" + chunk)
    m = dec.get("BM_MemcpySampleStream/" + chunk)
    if d and m:
        dr, mr = d["bytes_per_second"], m["bytes_per_second"]
        row(f"frame decoder + decodeSamples, {chunk} B reads", f"{dr/1e6:.0f} MB/s", f"memcpy {mr/1e6:.0f} MB/s",
            f"{mr/dr:.1f}x memcpy's time")

def per_item(res, subject, reference, figure, target=""):
    s, r = res.get(subject), res.get(reference)
    if not (s and r):
        row(figure, "missing", "missing", "-")
        return
    sn, rn = 1e9 / s["items_per_second"], 1e9 / r["items_per_second"]
    row(figure, f"{sn:.2f} ns/sample", f"{rn:.2f} ns/sample", f"{sn/rn:.1f}x", target)

ses = medians("bench_session")
per_item(ses, "BM_StoreBatch/16", "BM_BareRingWrite/16",
         "reader store path (storeBatchLocked) vs bare ring write")
per_item(ses, "BM_ReadArrays/4096", "BM_MemcpyRecords/4096",
         "halvik_daq_read_arrays (4096) vs memcpy of the records")
sca = medians("bench_scale")
per_item(sca, "BM_ScaledValueTable11", "BM_ScaledValueLinear", "scaledValue, 11-point table vs linear")

stream = {}
try:
    with open(os.path.join(out, "stream.txt")) as f:
        for line in f:
            k, _, v = line.strip().partition(" ")
            stream[k.removeprefix("stream.")] = v
except FileNotFoundError:
    pass
def f(key):
    return float(stream[key])

if "every10ms.reader_share_of_core" in stream:
    def window(name, label, caller_key):
        floor = f(f"{name}.floor_share_of_core") * 100
        reader = f(f"{name}.reader_share_of_core") * 100
        caller = f(f"{name}.{caller_key}") * 100
        sdk = reader + caller
        ratio = sdk / max(floor, 1e-6)
        return floor, reader, caller, sdk, ratio

    load = stream.get("load_average_1min", "?")
    row("floor: bare reader of the same stream (serial transport, bytes dropped)",
        f"{f('every10ms.floor_share_of_core') * 100:.2f}% / {f('blocking.floor_share_of_core') * 100:.2f}% of one core",
        "in the 10 ms / blocking caller's window", f"{f('every10ms.floor_wakeups_per_s'):.0f} wake-ups/s")
    fl, rd, cl, sdk, ratio = window("every10ms", "", "caller_in_calls_share_of_core")
    row(f"SDK CPU, caller reading every 10 ms ({float(stream['rate_hz']):.0f} Hz, fw {stream['firmware']})",
        f"{sdk:.2f}% of one core", f"floor {fl:.2f}%", f"{ratio:.2f}x floor",
        ("<= 1% " + ("ok" if sdk <= 1 else "MISSED")) + ", " + ("<= 1.5x " + ("ok" if ratio <= 1.5 else "MISSED")))
    row("  reader thread / inside the 10 ms caller's reads", f"{rd:.2f}% / {cl:.3f}%",
        f"reader {f('every10ms.reader_wakeups_per_s'):.0f} wake-ups/s",
        f"caller thread with its sleeps {f('every10ms.caller_thread_share_of_core') * 100:.2f}%")
    fl, rd, cl, sdk, ratio = window("blocking", "", "caller_thread_share_of_core")
    row("SDK CPU, caller blocking in halvik_daq_read per batch", f"{sdk:.2f}% of one core", f"floor {fl:.2f}%",
        f"{ratio:.2f}x floor")
    row("  reader thread / calling thread", f"{rd:.2f}% / {cl:.2f}%",
        f"reader {f('blocking.reader_wakeups_per_s'):.0f} wake-ups/s",
        f"caller {f('blocking.caller_wakeups_per_s'):.0f} wake-ups/s")
    p99, probe99 = f("delay_p99_ms"), f("pty_probe_p99_ms")
    row("delay frame sent -> readable (p50 / p99 / max)",
        f"{stream['delay_p50_ms']} / {stream['delay_p99_ms']} / {stream['delay_max_ms']} ms",
        f"bare pty {stream['pty_probe_p50_ms']} / {stream['pty_probe_p99_ms']} / {stream['pty_probe_max_ms']} ms",
        f"p99 {p99 - probe99:+.2f} ms", "<= bare p99 + 2 ms" + (" ok" if p99 <= probe99 + 2 else " MISSED"))
    lost = int(stream["samples_dropped"]) + int(stream["gap_flags"]) + int(stream["frames_unread"]) + \
        int(stream["join_mismatches"])
    row("stream integrity (every frame sent read once, in order)", f"{stream['samples_read']} samples read",
        f"{stream['frames_checked']} frames checked, {stream['samples_dropped']} dropped, "
        f"{stream['gap_flags']} gap flags, {stream['frames_unread']} unread, {stream['join_mismatches']} mismatches",
        f"load average {load}", "0 lost" + (" ok" if lost == 0 else " MISSED"))
else:
    row("streaming from vx3600-emu", "failed", f"exit {stream_rc}", "see stream.err")

headers = ("figure", "measured", "reference (same run)", "ratio", "target")
widths = [max(len(str(r[i])) for r in rows + [headers]) for i in range(5)]
line = "+".join("-" * (w + 2) for w in widths)
fmt = lambda r: "| " + " | ".join(str(c).ljust(w) for c, w in zip(r, widths)) + " |"
print("+" + line + "+")
print(fmt(headers))
print("+" + line + "+")
for r in rows:
    print(fmt(r))
print("+" + line + "+")
EOF
echo "sample-time regularity, ${stream_seconds} s per rate ..." >&2
timing_rc=0
HALVIK_BENCH_BUILD="$build" HALVIK_BENCH_JOBS="$jobs" "$root/scripts/timing-report.sh" --seconds "$stream_seconds" \
  2>"$out/timing.err" || timing_rc=$?
[[ $timing_rc -eq 0 ]] || echo "timing report failed (exit $timing_rc), see $out/timing.err" >&2
exit $((stream_rc != 0 ? stream_rc : timing_rc))
