#!/usr/bin/env bash
# Builds the libFuzzer harnesses (clang, fuzz preset, build/fuzz) and runs each
# fuzz_* harness for SECONDS with its seed corpus. New inputs go to
# build/fuzz/corpus/<harness>/, so the checked-in seeds stay as they are.
# Exits non-zero when a harness crashes, leaks, times out or fails to build.
set -euo pipefail

if [[ $# -ne 1 || ! "$1" =~ ^[0-9]+$ || "$1" -eq 0 ]]; then
  echo "usage: $0 SECONDS" >&2
  exit 2
fi
seconds=$1
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$root/build/fuzz"
jobs=${FUZZ_BUILD_JOBS:-2}

cd "$root"
mapfile -t sources < <(find "$root/fuzz" -maxdepth 1 -name 'fuzz_*.cpp' | sort)
if [[ ${#sources[@]} -eq 0 ]]; then
  echo "no fuzz_*.cpp harness found" >&2
  exit 1
fi
targets=()
for source in "${sources[@]}"; do targets+=("$(basename "$source" .cpp)"); done

# Only the harnesses and what they link, not the whole tree.
cmake --preset fuzz >/dev/null
cmake --build "$build" -j"$jobs" --target "${targets[@]}"

status=0
for source in "${sources[@]}"; do
  name=$(basename "$source" .cpp)
  binary="$build/fuzz/$name"
  if [[ ! -x "$binary" ]]; then
    echo "$name: not built" >&2
    status=1
    continue
  fi
  seeds="$root/fuzz/corpus/$name"
  work="$build/corpus/$name"
  artifacts="$build/artifacts/$name/"
  log="$build/logs/$name.log"
  mkdir -p "$seeds" "$work" "$artifacts" "$(dirname "$log")"

  echo "== $name: ${seconds}s"
  set +e
  "$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$artifacts" "$work" "$seeds" >"$log" 2>&1
  rc=$?
  set -e

  # libFuzzer's last status line carries the execution count and coverage.
  last=$(grep -E '^#[0-9]+' "$log" | tail -n 1 || true)
  runs=$(grep -E '^Done [0-9]+ runs' "$log" | tail -n 1 || true)
  execs=$(grep -E 'stat::number_of_executed_units' "$log" | awk '{print $2}' || true)
  cov=$(sed -nE 's/.* cov: ([0-9]+) ft: ([0-9]+).*/cov \1, features \2/p' <<<"$last")
  echo "   executions: ${execs:-?}  coverage: ${cov:-?}"
  [[ -n "$runs" ]] && echo "   $runs"
  if [[ $rc -ne 0 ]]; then
    echo "   FAILED (exit $rc); log: $log" >&2
    grep -E 'ERROR:|SUMMARY:|Test unit written' "$log" | head -n 5 >&2 || true
    status=1
  fi
done
exit $status
