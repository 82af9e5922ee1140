#!/usr/bin/env bash
# How steady the sample times are: streams from vx3600-emu through the C interface at 38400, 4800,
# 1200 and 10 Hz and prints one table (steps between consecutive times, distance from a straight
# line, drift from the instrument's clock, load average). A measurement, not a test: it exits
# non-zero only when it cannot build or stream, never because of a figure.
#
# Usage: scripts/timing-report.sh [--seconds S] [--load] [--rates HZ,HZ,...] [--firmware X.Y.Z] [--dump DIR]
#   --seconds S  sample time per rate (default 60)
#   --load       a busy loop on every core beside the stream
#   --dump DIR   also write each rate's times as CSV (index,time_s,flags) into DIR
# Environment: HALVIK_BENCH_BUILD  build folder of the bench preset (default build/bench); when it
#                                  already holds halvik_timing_report and vx3600-emu they are brought
#                                  up to date there, else the bench preset is configured in it
#              HALVIK_BENCH_JOBS   build jobs (default 2)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${HALVIK_BENCH_BUILD:-$root/build/bench}
jobs=${HALVIK_BENCH_JOBS:-2}

cd "$root"
if [[ ! -f "$build/CMakeCache.txt" ]]; then
  cmake --preset bench -B "$build" >/dev/null
fi
cmake --build "$build" -j"$jobs" --target halvik_timing_report vx3600-emu >/dev/null
echo "load average before the run: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
exec "$build/bench/halvik_timing_report" --emulator "$build/tools/vx3600-emu/vx3600-emu" "$@"
