#!/usr/bin/env bash
# Tests the Python package as users get it: builds the shared library (when
# needed) and the wheel, installs the wheel into a fresh virtual environment
# and runs pytest there against the installed package, not the source tree.
# Usage: scripts/python-test.sh [BUILD_DIR] [pytest arguments...]
#   BUILD_DIR defaults to build/default. The emulator test uses
#   BUILD_DIR/tools/vx3600-emu/vx3600-emu, the CSV and recording tests
#   BUILD_DIR/tools/halvik-daq/halvik-daq, when they are built (they are built
#   here too when the build folder has those targets).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/default}
[ $# -gt 0 ] && shift
case "$build" in /*) ;; *) build=$PWD/$build ;; esac
python=/usr/bin/python3

if ! "$python" -c 'import numpy, pytest' 2>/dev/null; then
  echo "python-test.sh: $python lacks NumPy or pytest; run: scripts/install-deps.sh python" >&2
  exit 1
fi

wheel=$("$root/scripts/wheel.sh" "$build" | tail -n 1)

# The emulator and the command-line tool are optional: their tests skip when the programs are
# not built.
targets=$(cmake --build "$build" --target help 2>/dev/null || true)
for program in vx3600-emu halvik-daq; do
  if [[ $targets == *"$program"* ]]; then
    cmake --build "$build" --target "$program" -j "$(nproc 2>/dev/null || echo 2)" >&2 || true
  fi
done

venv=$build/python/venv
rm -rf "$venv"
# System site packages: NumPy and pytest come from Debian, not from an index.
"$python" -m venv --system-site-packages "$venv"
"$venv/bin/python" -m pip install --no-index --disable-pip-version-check --quiet "$wheel"

# Run from an empty folder so that nothing from the source tree can shadow
# the installed package.
work=$build/python/run
rm -rf "$work"
mkdir -p "$work"
cd "$work"
export HALVIK_DAQ_TEST_SITE="$venv"
export HALVIK_DAQ_TEST_INCLUDE="$root/include"
export HALVIK_DAQ_TEST_BUILD="$build"
export HALVIK_DAQ_TEST_WHEEL="$wheel"
unset HALVIK_DAQ_LIBRARY

# A library built with AddressSanitizer needs its runtime loaded before the
# interpreter starts; Python's own allocations are not leak-checked.
deps=$(ldd "$build/src/libhalvik_daq.so" 2>/dev/null || true)
if [[ $deps == *libasan* ]]; then
  # libstdc++ too, or ASan cannot intercept the library's C++ exceptions.
  export LD_PRELOAD=$(awk '/libasan/ {a=$3} /libstdc\+\+/ {c=$3} END {print a, c}' <<<"$deps")
  export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0
fi
exec "$venv/bin/python" -m pytest -p no:cacheprovider --import-mode=importlib -ra \
  --rootdir "$root/bindings/python/tests" "$root/bindings/python/tests" "$@"
