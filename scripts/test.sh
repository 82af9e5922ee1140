#!/usr/bin/env bash
# Builds and runs every test suite: the default build, the AddressSanitizer/UBSan build and the
# ThreadSanitizer build, then the fuzz smoke runs, the Windows DLL checks, the Python package and
# the .NET binding when their scripts exist, the live view in Chromium and the documentation site.
# Exits non-zero on any failure.
# Usage: scripts/test.sh [--quick]   (--quick: default build only)
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
quick=0
[ "${1:-}" = "--quick" ] && quick=1
jobs=$(nproc 2>/dev/null || echo 2)

"$root/scripts/install-deps.sh" build test fuzz python tools-test docs dotnet browser || exit 1

failed=()
section() { printf '\n===== %s =====\n' "$*"; }

# run_preset PRESET [CTEST_ARGS TARGET...]: configure, build (all, or only the named targets)
# and run the preset's tests (CTEST_ARGS, e.g. a label filter, is split on spaces).
run_preset() {
  local preset=$1 ctest_extra=${2:-}
  shift $(( $# > 1 ? 2 : 1 ))
  local targets=("$@")
  section "configure + build: $preset"
  if ! cmake --preset "$preset" >"build/$preset.log" 2>&1; then
    cat "build/$preset.log"; failed+=("$preset: configure"); return
  fi
  local build_args=(--build --preset "$preset" -j "$jobs")
  [ ${#targets[@]} -gt 0 ] && build_args+=(--target "${targets[@]}")
  if ! cmake "${build_args[@]}" >>"build/$preset.log" 2>&1; then
    tail -n 80 "build/$preset.log"; failed+=("$preset: build"); return
  fi
  section "ctest: $preset"
  local test_args=(--preset "$preset" -j "$jobs" --timeout 600)
  # shellcheck disable=SC2206
  [ -n "$ctest_extra" ] && test_args+=($ctest_extra)
  if ! ctest "${test_args[@]}"; then
    failed+=("$preset: tests")
  fi
}

mkdir -p build
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

run_preset default
if [ $quick -eq 0 ]; then
  # The minute-long streaming run (label "long") runs once, in the default build.
  run_preset asan "-LE long"
  # ThreadSanitizer where threads meet: sessions, the reader, the simulator, the driver, the emulator,
  # the C++ wrapper's callback thread.
  run_preset tsan "-L ^(capi|sim|driver|emulator|cpp)$ -LE long" \
    halvik_capi_tests halvik_sim_tests halvik_driver_tests halvik_emulator_tests halvik_cpp17_tests halvik_cpp20_tests
  if [ -x scripts/fuzz.sh ] && command -v clang++ >/dev/null 2>&1; then
    section "fuzz smoke (10 s per harness)"
    ./scripts/fuzz.sh 10 || failed+=("fuzz smoke")
  fi
  if [ -x scripts/windows-test.sh ]; then
    section "Windows DLL"
    ./scripts/windows-test.sh || failed+=("windows")
  fi
  if [ -x scripts/browser-test.sh ]; then
    section "browser: the live view of halvik-daq serve in Chromium"
    ./scripts/browser-test.sh || failed+=("browser")
  fi
  if [ -x scripts/python-test.sh ]; then
    section "Python package"
    ./scripts/python-test.sh || failed+=("python")
  fi
  if [ -x scripts/dotnet-test.sh ]; then
    section ".NET binding (Mono)"
    ./scripts/dotnet-test.sh || failed+=("dotnet")
  fi
  # The guide's snippets ran in the default build's tests (label docs); here the site is built,
  # and any warning fails it.
  section "docs: the site"
  ./scripts/docs.sh || failed+=("docs")
fi

section "summary"
if [ ${#failed[@]} -ne 0 ]; then
  printf 'FAILED: %s\n' "${failed[@]}"
  exit 1
fi
echo "all suites passed"
