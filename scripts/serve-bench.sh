#!/usr/bin/env bash
# Benchmark of `halvik-daq serve` (bench/serve/serve_bench.mjs): one instrument (vx3600-emu) at
# 38400 Hz served to two Chromium pages, beside the same stream read to nothing and a server with
# no page, all in one run: CPU share of each process and the pages' redraw rate.
# Usage: scripts/serve-bench.sh [SECONDS [RATE]]      (default 20 s at 38400 Hz, after 3 s warm-up)
# Environment: HALVIK_BENCH_BUILD  build folder (default build/bench; another needs HALVIK_BUILD_BENCH=ON)
#              HALVIK_BENCH_JOBS   build jobs (default 2)
set -euo pipefail

seconds=${1:-20}
rate=${2:-38400}
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${HALVIK_BENCH_BUILD:-$root/build/bench}
jobs=${HALVIK_BENCH_JOBS:-2}

cd "$root"
"$root/scripts/install-deps.sh" build browser
[ -f "$build/CMakeCache.txt" ] || cmake --preset bench -B "$build" >/dev/null
cmake --build "$build" -j"$jobs" --target halvik-daq vx3600-emu halvik_serve_floor >/dev/null
exec node "$root/bench/serve/serve_bench.mjs" --tool "$build/tools/halvik-daq/halvik-daq" \
  --emulator "$build/tools/vx3600-emu/vx3600-emu" --floor "$build/bench/halvik_serve_floor" \
  --seconds "$seconds" --rate "$rate"
