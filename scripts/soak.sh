#!/usr/bin/env bash
# Soak test: streams 38400 Hz from vx3600-emu for MINUTES while two threads read, a third changes
# the scaling mode and takes tares, and the emulator is made to stall or disappear now and then
# (each followed by stop/start or close/open). Prints the report of bench/soak/soak.cpp and exits
# non-zero when samples were lost outside the injected faults or memory grew after warm-up.
#
# Usage: scripts/soak.sh MINUTES [FAULT_EVERY_SECONDS]   (default: a fault every 60 s)
# Environment: HALVIK_BENCH_BUILD  build folder (default build/bench, the bench preset's)
#              HALVIK_BENCH_JOBS   build jobs (default 2)
set -euo pipefail

if [[ $# -lt 1 || ! "$1" =~ ^[0-9]+$ || "$1" -eq 0 ]]; then
  echo "usage: $0 MINUTES [FAULT_EVERY_SECONDS]" >&2
  exit 2
fi
minutes=$1
every=${2:-60}
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${HALVIK_BENCH_BUILD:-$root/build/bench}
jobs=${HALVIK_BENCH_JOBS:-2}

cd "$root"
cmake --preset bench -B "$build" >/dev/null
cmake --build "$build" -j"$jobs" --target halvik_soak vx3600-emu >/dev/null
mkdir -p "$build/results"
report="$build/results/soak-${minutes}min.txt"
echo "soak: ${minutes} min, a fault every ${every} s; report also in $report" >&2
set +e
"$build/bench/halvik_soak" --emulator "$build/tools/vx3600-emu/vx3600-emu" --minutes "$minutes" \
  --fault-every "$every" | tee "$report"
rc=${PIPESTATUS[0]}
exit "$rc"
