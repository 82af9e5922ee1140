#!/usr/bin/env bash
# Builds the halvik_daq Python wheel, with the shared library inside it, offline.
# Usage: scripts/wheel.sh [BUILD_DIR [OUT_DIR]]
#   BUILD_DIR  CMake build folder holding src/libhalvik_daq.so (default build/default;
#              configured with the default preset and built when the library is missing)
#   OUT_DIR    where the wheel goes (default BUILD_DIR/python/dist)
# Prints the wheel's path on the last line.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/default}
case "$build" in /*) ;; *) build=$PWD/$build ;; esac
out=${2:-$build/python/dist}
python=${PYTHON:-/usr/bin/python3}

if [ ! -f "$build/CMakeCache.txt" ]; then
  if [ "$build" = "$root/build/default" ]; then
    (cd "$root" && cmake --preset default >/dev/null)
  else
    echo "wheel.sh: $build is not a CMake build folder" >&2
    exit 1
  fi
fi
# Incremental: does nothing when the library is up to date.
cmake --build "$build" --target halvik_daq -j "$(nproc 2>/dev/null || echo 2)" >&2

lib=$(readlink -f "$build/src/libhalvik_daq.so")
[ -f "$lib" ] || { echo "wheel.sh: no library at $build/src/libhalvik_daq.so" >&2; exit 1; }

# Ship the library without its debug sections (a fifth of the size); the
# build folder keeps the full one for debugging.
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
cp "$lib" "$stage/libhalvik_daq.so"
if command -v strip >/dev/null 2>&1; then
  strip --strip-debug "$stage/libhalvik_daq.so"
fi

# The builder loads the library to check its version; a sanitizer build needs
# its runtime loaded first.
preload=
deps=$(ldd "$lib" 2>/dev/null || true)
if [[ $deps == *libasan* ]]; then
  preload=$(awk '/libasan/ {a=$3} /libstdc\+\+/ {c=$3} END {print a, c}' <<<"$deps")
fi

rm -f "$out"/halvik_daq-*.whl
LD_PRELOAD=$preload ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 \
  "$python" "$root/bindings/python/build_wheel.py" --library "$stage/libhalvik_daq.so" --out "$out"
