#!/usr/bin/env bash
# Runs every GoogleTest program of the default build under valgrind's memcheck
# (--error-exitcode=1 --leak-check=full), built at -O1 -g so that the reports have usable stacks.
# scripts/valgrind.supp silences only GoogleTest's printing of parameter padding.
# The end-to-end streaming test runs its ordinary 10 s, as in ctest; the one-minute variant (label
# "long") is not run. Exits non-zero when any program reports an error, a leak or a failed test.
#
# Usage: scripts/valgrind.sh [--skip-e2e-stream] [PROGRAM-NAME...]
#   --skip-e2e-stream   also leave out EndToEndStreaming.* (it streams in real time, which valgrind
#                       may be too slow for on a loaded machine)
#   PROGRAM-NAME        only these programs, e.g. halvik_capi_tests
# Environment: HALVIK_VALGRIND_BUILD  build folder (default build/valgrind)
#              HALVIK_VALGRIND_JOBS   build jobs (default 2)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${HALVIK_VALGRIND_BUILD:-$root/build/valgrind}
jobs=${HALVIK_VALGRIND_JOBS:-2}
skip_stream=0
only=()
for arg in "$@"; do
  case "$arg" in
    --skip-e2e-stream) skip_stream=1 ;;
    -*) echo "usage: $0 [--skip-e2e-stream] [PROGRAM-NAME...]" >&2; exit 2 ;;
    *) only+=("$arg") ;;
  esac
done

"$root/scripts/install-deps.sh" build test valgrind
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g" >/dev/null
# Only the test programs and the emulator program that the end-to-end tests start.
mapfile -t targets < <(cmake --build "$build" --target help | sed -nE 's/^\.\.\. (halvik_[a-z]+_tests|vx3600-emu)( .*)?$/\1/p')
failed=()
for target in "${targets[@]}"; do
  if [[ ${#only[@]} -gt 0 && $target != vx3600-emu && ! " ${only[*]} " =~ " $target " ]]; then continue; fi
  if ! cmake --build "$build" -j"$jobs" --target "$target" >"$build/build-$target.log" 2>&1; then
    echo "$target: build failed, see $build/build-$target.log" >&2
    failed+=("$target (build)")
  fi
done

if [[ ${#only[@]} -gt 0 ]]; then
  programs=()
  for name in "${only[@]}"; do programs+=("$build/tests/$name"); done
else
  programs=()
  for target in "${targets[@]}"; do
    if [[ -x "$build/tests/$target" && " ${failed[*]} " != *" $target "* ]]; then programs+=("$build/tests/$target"); fi
  done
fi
[[ ${#programs[@]} -gt 0 ]] || { echo "no test programs in $build/tests" >&2; exit 1; }

logs="$build/valgrind-logs"
mkdir -p "$logs"
export HALVIK_E2E_STREAM_SECONDS=10
for program in "${programs[@]}"; do
  name=$(basename "$program")
  filter=()
  if [[ $skip_stream -eq 1 && $name == halvik_driver_tests ]]; then filter=(--gtest_filter=-EndToEndStreaming.*); fi
  echo "== $name"
  start=$(date +%s)
  set +e
  valgrind --error-exitcode=1 --leak-check=full --track-origins=yes --num-callers=30 \
    --suppressions="$root/scripts/valgrind.supp" \
    --log-file="$logs/$name.valgrind" "$program" "${filter[@]}" >"$logs/$name.out" 2>&1
  rc=$?
  set -e
  summary=$(grep -E 'ERROR SUMMARY' "$logs/$name.valgrind" | tail -n 1 | sed 's/^==[0-9]*== //')
  tests=$(grep -E '^\[  PASSED  \]|^\[  FAILED  \]' "$logs/$name.out" | head -n 2 | tr '\n' ' ')
  echo "   $tests| $summary | $(( $(date +%s) - start )) s"
  if [[ $rc -ne 0 ]]; then
    failed+=("$name")
    echo "   FAILED (exit $rc): $logs/$name.valgrind, $logs/$name.out" >&2
  fi
done
if [[ ${#failed[@]} -gt 0 ]]; then
  echo "valgrind: failures in ${failed[*]}" >&2
  exit 1
fi
echo "valgrind: every program clean"
