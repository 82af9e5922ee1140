#!/usr/bin/env bash
# Runs every fault of vx3600-emu against the C interface and prints the fault matrix: one row per
# fault with the status and text the caller gets, the seconds until it gets them, whether the
# session recovers (stop/start or close/open), the samples the faulty run lost, and the file
# descriptors and threads left behind. Exits non-zero unless every row is green.
#
# It takes about 40 s of real time (a 5 s stall watchdog, a 2.5 s unplug, a 2 s command time-out,
# a 4 s commit poll), and its timings depend on the machine's load, so it is a measurement run
# beside scripts/bench.sh, not part of scripts/test.sh. The faults' statuses and texts that must
# never change are also covered by the end-to-end tests of the driver suite.
#
# Usage: scripts/fault-matrix.sh [FAULT]       (FAULT: one row's name, e.g. "port busy")
# Environment: HALVIK_BENCH_BUILD  build folder (default build/bench)
#              HALVIK_BENCH_JOBS   build jobs (default 2)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${HALVIK_BENCH_BUILD:-$root/build/bench}
jobs=${HALVIK_BENCH_JOBS:-2}

cd "$root"
cmake --preset bench -B "$build" >/dev/null
cmake --build "$build" -j"$jobs" --target halvik_fault_matrix vx3600-emu vx3600-maint >/dev/null
only=()
[ $# -gt 0 ] && only=(--only "$1")
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores" >&2
exec "$build/bench/halvik_fault_matrix" --emulator "$build/tools/vx3600-emu/vx3600-emu" \
  --maint "$build/tools/vx3600-maint/vx3600-maint" "${only[@]}"
