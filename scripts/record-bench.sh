#!/usr/bin/env bash
# Recording benchmark: `halvik-daq record` of four emulated instruments at 38400 Hz for 60 s into
# one HDF5 file, with `halvik-daq stream` of the same instruments to CSV beside it in the same
# run. Prints "record.<figure> <value>" lines (see bench/record/record_bench.py); exits non-zero
# when a sample was lost or does not match what the emulator sent.
#
# Then rounds of recording and of waiting for a trigger that never comes, alternating, on the same
# instruments (the cost of waiting against that of recording).
#
# Usage: scripts/record-bench.sh [SECONDS [INSTRUMENTS]]      (default 60 s, 4 instruments)
# Environment: HALVIK_BENCH_BUILD  build folder (default build/bench)
#              HALVIK_BENCH_JOBS   build jobs (default 2)
set -euo pipefail

seconds=${1:-60}
instruments=${2:-4}
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${HALVIK_BENCH_BUILD:-$root/build/bench}
jobs=${HALVIK_BENCH_JOBS:-2}
python=/usr/bin/python3

cd "$root"
if ! "$python" -c 'import h5py, numpy' 2>/dev/null; then
  echo "record-bench.sh: $python lacks h5py or NumPy; run: scripts/install-deps.sh python" >&2
  exit 1
fi
cmake --preset bench -B "$build" >/dev/null
cmake --build "$build" -j"$jobs" --target halvik-daq vx3600-emu >/dev/null
if "$build/tools/halvik-daq/halvik-daq" help | grep -q '^  record .*not in this build'; then
  echo "record-bench.sh: halvik-daq in $build was built without HDF5 (scripts/install-deps.sh)" >&2
  exit 1
fi
exec "$python" "$root/bench/record/record_bench.py" --tool "$build/tools/halvik-daq/halvik-daq" \
  --emulator "$build/tools/vx3600-emu/vx3600-emu" --seconds "$seconds" --instruments "$instruments"
