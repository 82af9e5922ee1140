#!/usr/bin/env bash
# Builds halvik_daq.dll with the mingw-w64 cross compiler and proves it on this Linux machine:
#  1. the DLL exports exactly the C functions of include/halvik_daq.h, by name, and imports
#     only system DLLs (the C++ runtime, libgcc and winpthreads are linked in);
#  2. the C interface, core, protocol and serial-rule test programs and the DLL test program
#     run as Windows programs under wine, in a wine prefix of their own;
#  3. an emulated instrument (vx3600-emu on a pseudo-terminal, linked as COM5 of that prefix)
#     is opened through halvik_daq_open, identified and streamed from over the Windows serial
#     transport.
# Prints "N passed, N failed" last and exits non-zero on any failure.
# Usage: scripts/windows-test.sh
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build="$root/build/windows"
jobs=$(nproc 2>/dev/null || echo 2)

"$root/scripts/install-deps.sh" build test windows || exit 1

objdump=x86_64-w64-mingw32-objdump
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
export WINEPREFIX="$build/wineprefix"
export WINEDEBUG=-all

passed=0
failed=0
failures=()
pass() { passed=$((passed + $1)); }
fail() { failed=$((failed + 1)); failures+=("$1"); echo "FAIL: $1"; }
section() { printf '\n----- %s -----\n' "$*"; }
finish() {
  section "summary"
  [ ${#failures[@]} -ne 0 ] && printf 'failed: %s\n' "${failures[@]}"
  echo "$passed passed, $failed failed"
  [ "$failed" -eq 0 ]
  exit
}

# --- build -------------------------------------------------------------------------------
section "configure + build: windows"
mkdir -p "$root/build"
log="$root/build/windows.log"
if ! cmake --preset windows >"$log" 2>&1; then
  cat "$log"; fail "configure"; finish
fi
test_programs=(halvik_core_tests halvik_protocol_tests halvik_transport_tests halvik_capi_tests halvik_windows_tests)
targets=(halvik_daq halvik-daq stream_csv tare_latest "${test_programs[@]}")
# The maintenance tool joins the build once it exists.
if cmake --build "$build" --target help 2>/dev/null | grep -qw 'vx3600-maint'; then
  targets+=(vx3600-maint)
fi
if ! cmake --build "$build" -j "$jobs" --target "${targets[@]}" >>"$log" 2>&1; then
  tail -n 60 "$log"; fail "build"; finish
fi
dll="$build/src/halvik_daq.dll"
echo "built $dll"

# --- export and import tables ------------------------------------------------------------
section "export and import tables"
# The names the header declares.
declared=$(tr '\n' ' ' <include/halvik_daq.h | grep -oE 'HALVIK_DAQ_CALL[[:space:]]+halvik_daq_[a-z_0-9]+[[:space:]]*\(' |
  grep -oE 'halvik_daq_[a-z_0-9]+' | sort)
declared_count=$(grep -c . <<<"$declared")
# Every name of the export name table, whatever its prefix.
exported=$("$objdump" -p "$dll" | sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' |
  sed -nE 's/^[[:space:]]*\[ *[0-9]+\] +([^ ]+)$/\1/p' | sort)
exported_count=$(grep -c . <<<"$exported")
def_names=$(sed -nE 's/^[[:space:]]+([A-Za-z_][A-Za-z_0-9]*)( .*)?$/\1/p' "$build/src/halvik_daq.def" | sort)

if [ "$declared_count" -ne 31 ]; then
  fail "include/halvik_daq.h declares $declared_count functions, expected 31"
fi
missing=$(comm -23 <(echo "$declared") <(echo "$exported"))
extra=$(comm -13 <(echo "$declared") <(echo "$exported"))
if [ -n "$missing" ] || [ -n "$extra" ]; then
  [ -n "$missing" ] && printf 'not exported: %s\n' $missing
  [ -n "$extra" ] && printf 'exported but not declared: %s\n' $extra
  fail "export table: $exported_count names, expected exactly the $declared_count declared functions"
else
  echo "exports: exactly the $exported_count declared functions, by name"; pass 1
fi
if [ "$def_names" != "$exported" ]; then
  fail "halvik_daq.def does not list the exported names"
else
  echo "halvik_daq.def: the same $exported_count names"; pass 1
fi

# System DLLs of every supported Windows version; anything else (libstdc++-6.dll,
# libgcc_s_seh-1.dll, libwinpthread-1.dll ...) would have to be shipped with the DLL.
system_dlls='^(kernel32|msvcrt|setupapi|advapi32|user32|ntdll|cfgmgr32|ucrtbase|ws2_32|api-ms-win-[a-z0-9-]+)\.dll$'
check_imports() { # <binary> <extra allowed name or "">
  local binary=$1 allowed=$2 names bad
  names=$("$objdump" -p "$binary" | sed -nE 's/^[[:space:]]*DLL Name: (.*)$/\1/p')
  bad=$(tr 'A-Z' 'a-z' <<<"$names" | grep -vE "$system_dlls" | grep -vxF "${allowed:-//}")
  if [ -n "$bad" ]; then
    fail "$(basename "$binary") imports non-system DLLs: $(echo $bad)"
  else
    echo "$(basename "$binary") imports: $(echo $names)"; pass 1
  fi
}
check_imports "$dll" ""
# The waits that hang in this libstdc++ (see below) must stay out of the library.
if grep -rnE 'std::(latch|barrier|counting_semaphore|binary_semaphore)|<(latch|barrier|semaphore)>' src; then
  fail "the library uses std::latch/barrier/semaphore, whose waits can hang on Windows with this runtime"
else
  pass 1
fi
check_imports "$build/tools/halvik-daq/halvik-daq.exe" halvik_daq.dll
check_imports "$build/examples/c/stream_csv.exe" halvik_daq.dll

# --- wine --------------------------------------------------------------------------------
section "wine prefix"
emulator_pid=""
cleanup() {
  if [ -n "$emulator_pid" ]; then
    kill "$emulator_pid" 2>/dev/null
    wait "$emulator_pid" 2>/dev/null
  fi
  rm -f "$WINEPREFIX/dosdevices/com5"
  "$wineserver" -k 2>/dev/null
}
trap cleanup EXIT
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "creating $WINEPREFIX"
  if ! timeout 300 "$wine" wineboot -i >"$build/wineboot.log" 2>&1; then
    cat "$build/wineboot.log"; fail "wineboot"; finish
  fi
fi
echo "using $WINEPREFIX"

# Runs one gtest program under wine; adds its passed and failed counts. A program that
# fails without a gtest verdict (crash, time-out) counts as one failure.
run_gtest() { # <label> <program.exe> [args...]
  local label=$1 exe=$2 out rc npass nfail nskip
  shift 2
  out="$build/$label.wine.log"
  # Windows programs end their lines with CR LF.
  (cd "$(dirname "$exe")" && timeout -k 10 300 "$wine" "$exe" "$@") 2>&1 | tr -d '\r' >"$out"
  rc=${PIPESTATUS[0]}
  npass=$(sed -nE 's/^\[  PASSED  \] ([0-9]+) tests?\.$/\1/p' "$out" | tail -n 1)
  nfail=$(sed -nE 's/^\[  FAILED  \] ([0-9]+) tests?, listed below:$/\1/p' "$out" | tail -n 1)
  nskip=$(sed -nE 's/^\[  SKIPPED \] ([0-9]+) tests?, listed below:$/\1/p' "$out" | tail -n 1)
  pass "${npass:-0}"
  if [ -n "$nfail" ]; then
    failed=$((failed + nfail - 1))
    grep -E '^\[  FAILED  \] [A-Za-z]' "$out" | sort -u
  fi
  if [ "$rc" -ne 0 ] || [ -n "$nfail" ] || [ -z "$npass" ]; then
    [ -z "$nfail" ] && tail -n 30 "$out"
    fail "$label (exit $rc, log $out)"
  fi
  printf '%-28s %s passed, %s failed, %s skipped\n' "$label" "${npass:-0}" "${nfail:-0}" "${nskip:-0}"
  [ -n "$nskip" ] && grep -A1 ': Skipped$' "$out" | grep -vE ': Skipped$|^--$' | sort -u | sed 's/^/  skipped: /'
  [ "$rc" -eq 0 ] && [ -z "$nfail" ] && [ -n "$npass" ]
}

# Tests whose own synchronisation uses std::latch, std::barrier or a std::*_semaphore (all
# built on std::atomic<>::wait) cannot run here: in the libstdc++ of this mingw-w64 (GCC 12.2), which has
# no futex to wait on, such a wait can miss its wake-up and hang for ever (a ten-line program
# with one std::latch shows it). The library itself uses none of them. These tests run in every
# Linux build; they run here as soon as their synchronisation uses a mutex and a
# condition variable (std::promise/std::future do).
atomic_wait_tests() { # <test folder>
  awk '/^TEST(_F)?\(/ { t = $0; sub(/^TEST(_F)?\( */, "", t); sub(/ *\).*$/, "", t); sub(/ *, */, ".", t) }
       /std::(latch|barrier|counting_semaphore|binary_semaphore)/ {
         if (t != "" && !(t in seen)) { seen[t] = 1; print t } }' "$1"/*.cpp
}

section "test programs under wine"
# The DLL's folder on the search path for the programs that import it.
export WINEPATH="$(dirname "$dll")"
for program in "${test_programs[@]}"; do
  exe=$(find "$build" -name "$program.exe" -not -path '*/CMakeFiles/*' -print -quit)
  if [ -z "$exe" ]; then fail "$program.exe was not built"; continue; fi
  filter=""
  case "$program" in
    halvik_windows_tests)
      # The instrument test runs in its own step below, with the emulator.
      filter="OpenTest.InstrumentOnComPortStreamsWithoutLoss" ;;
    halvik_*_tests)
      folder=${program#halvik_}; folder=${folder%_tests}
      excluded=$(atomic_wait_tests "tests/$folder" | tr '\n' ':' | sed 's/:$//')
      if [ -n "$excluded" ]; then
        echo "$program: not run under mingw (std::latch/atomic wait in the test itself): ${excluded//:/ }"
        filter="$excluded"
      fi ;;
  esac
  if [ -n "$filter" ]; then
    run_gtest "$program" "$exe" "--gtest_filter=-$filter"
  else
    run_gtest "$program" "$exe"
  fi
done

# The command-line tool, bound to the DLL through its import library.
tool_out=$(timeout -k 10 120 "$wine" "$build/tools/halvik-daq/halvik-daq.exe" version 2>&1 | tr -d '\r')
# The version the build read from the header.
sdk_version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
if [ -n "$sdk_version" ] && [ "$tool_out" = "SDK version: $sdk_version"$'\nInterface version: 1' ]; then
  echo "halvik-daq.exe version: ok"; pass 1
else
  printf '%s\n' "$tool_out"; fail "halvik-daq.exe version"
fi

# Discovery through the tool: no instrument under wine, which is not an error.
tool_out=$(timeout -k 10 120 "$wine" "$build/tools/halvik-daq/halvik-daq.exe" list 2>/dev/null | tr -d '\r')
tool_rc=${PIPESTATUS[0]}
if [ "$tool_rc" -eq 0 ] && [ -z "$tool_out" ]; then
  echo "halvik-daq.exe list: no instrument, exit 0"; pass 1
else
  printf '%s\n' "$tool_out"; fail "halvik-daq.exe list (exit $tool_rc)"
fi

# The command-line conventions hold in the Windows build too.
tool_out=$(timeout -k 10 120 "$wine" "$build/tools/halvik-daq/halvik-daq.exe" stream --help 2>&1 | tr -d '\r')
tool_rc=${PIPESTATUS[0]}
if [ "$tool_rc" -eq 0 ] && grep -q '^Usage: halvik-daq stream \[options\]$' <<<"$tool_out"; then
  echo "halvik-daq.exe stream --help: ok"; pass 1
else
  printf '%s\n' "$tool_out"; fail "halvik-daq.exe stream --help (exit $tool_rc)"
fi
tool_out=$(timeout -k 10 120 "$wine" "$build/tools/halvik-daq/halvik-daq.exe" info --port COM9 2>&1 | tr -d '\r')
tool_rc=${PIPESTATUS[0]}
if [ "$tool_rc" -eq 1 ] && grep -q '^  meaning: no such port (Windows error 2, ERROR_FILE_NOT_FOUND)\. ' <<<"$tool_out"; then
  echo "halvik-daq.exe info --port COM9: no such port, exit 1"; pass 1
else
  printf '%s\n' "$tool_out"; fail "halvik-daq.exe info --port COM9 (exit $tool_rc)"
fi

# Ctrl-C (wine turns SIGINT into the console's Ctrl-C event) ends a capture cleanly: the last row
# complete, the summary printed, exit status 130.
ctrl_c_test() {
  local dir csv pid rc rows
  dir="$build/tools/halvik-daq"
  csv="ctrl_c_capture.csv"
  rm -f "$dir/$csv" "$dir/$csv.json"
  set -m  # the capture must not start with SIGINT ignored, as background jobs of scripts do
  (cd "$dir" && exec "$wine" ./halvik-daq.exe stream --simulator --out "$csv") 2>"$build/ctrl_c.err" &
  pid=$!
  set +m
  for _ in $(seq 1 600); do
    [ -s "$dir/$csv" ] && [ "$(wc -l <"$dir/$csv")" -ge 100 ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -INT "$pid" 2>/dev/null
  for _ in $(seq 1 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null
  wait "$pid"
  rc=$?
  rows=$(($(wc -l <"$dir/$csv") - 1))
  if [ "$rc" -eq 130 ] && [ "$(tail -c 1 "$dir/$csv" | od -An -c | tr -d ' ')" = '\n' ] &&
     tr -d '\r' <"$build/ctrl_c.err" | grep -qx "written: $rows samples (N)" &&
     tr -d '\r' <"$build/ctrl_c.err" | grep -qx "stopped by Ctrl-C" &&
     grep -q '"ended_by": "Ctrl-C"' "$dir/$csv.json"; then
    echo "halvik-daq.exe stream, Ctrl-C: exit 130, $rows complete rows"; pass 1
  else
    cat "$build/ctrl_c.err"; fail "halvik-daq.exe stream ended by Ctrl-C (exit $rc, $rows rows)"
  fi
}
ctrl_c_test

# The C examples, built for Windows, on the simulator.
example_out=$(cd "$build/examples/c" && timeout -k 10 120 "$wine" ./stream_csv.exe example.csv 0.2 sim 2>&1 | tr -d '\r')
example_rc=${PIPESTATUS[0]}
if [ "$example_rc" -eq 0 ] && grep -qx 'samples: 960 (4800 Hz, N)' <<<"$example_out" &&
   [ "$(wc -l <"$build/examples/c/example.csv")" -eq 961 ]; then
  echo "stream_csv.exe: ok"; pass 1
else
  printf '%s\n' "$example_out"; fail "stream_csv.exe (exit $example_rc)"
fi
example_out=$(cd "$build/examples/c" && timeout -k 10 120 "$wine" ./tare_latest.exe sim 2>&1 | tr -d '\r')
example_rc=${PIPESTATUS[0]}
if [ "$example_rc" -eq 0 ] && [ "$(grep -c '^t = ' <<<"$example_out")" -eq 5 ]; then
  echo "tare_latest.exe: ok"; pass 1
else
  printf '%s\n' "$example_out"; fail "tare_latest.exe (exit $example_rc)"
fi

# Without HDF5 for Windows, `record` is listed as not in this build and says why.
tool_out=$(timeout -k 10 120 "$wine" "$build/tools/halvik-daq/halvik-daq.exe" record --simulator 2>&1 | tr -d '\r')
tool_rc=${PIPESTATUS[0]}
if [ "$tool_rc" -eq 1 ] && grep -q '^halvik-daq record: this build of halvik-daq has no HDF5 support' <<<"$tool_out"; then
  echo "halvik-daq.exe record: not in this build, exit 1"; pass 1
else
  printf '%s\n' "$tool_out"; fail "halvik-daq.exe record (exit $tool_rc)"
fi

# --- instrument on a COM port ------------------------------------------------------------
section "emulated instrument on COM5"
if ! grep -qx halvik_daq_open <<<"$exported"; then
  echo "SKIPPED: halvik_daq_open is not exported by this build of halvik_daq.dll yet;"
  echo "         the COM5 streaming test runs as soon as it is."
else
  emu="$root/build/default/tools/vx3600-emu/vx3600-emu"
  if [ ! -x "$emu" ]; then
    echo "building vx3600-emu in build/default"
    cmake --preset default -DHALVIK_BUILD_TOOLS=ON >>"$log" 2>&1 &&
      cmake --build "$root/build/default" -j "$jobs" --target vx3600-emu >>"$log" 2>&1
  fi
  if [ ! -x "$emu" ]; then
    fail "vx3600-emu is not built ($emu)"
  else
    serial="WINE-E2E-0001"
    emu_out="$build/vx3600-emu.out"
    : >"$emu_out"
    "$emu" --rate 1200 --device-serial "$serial" >"$emu_out" 2>"$build/vx3600-emu.err" &
    emulator_pid=$!
    pty=""
    for _ in $(seq 1 100); do
      pty=$(head -n 1 "$emu_out")
      [ -n "$pty" ] && break
      kill -0 "$emulator_pid" 2>/dev/null || break
      sleep 0.1
    done
    if [ -z "$pty" ]; then
      cat "$build/vx3600-emu.err"; fail "vx3600-emu printed no port"
    else
      device=$(readlink -f "$pty")
      ln -sfn "$device" "$WINEPREFIX/dosdevices/com5"
      echo "COM5 -> $device (vx3600-emu, pid $emulator_pid)"
      exe=$(find "$build" -name halvik_windows_tests.exe -not -path '*/CMakeFiles/*' -print -quit)
      HALVIK_WINDOWS_TEST_PORT=COM5 HALVIK_WINDOWS_TEST_SERIAL="$serial" HALVIK_WINDOWS_TEST_SECONDS=3 \
        run_gtest instrument_COM5 "$exe" --gtest_filter=OpenTest.InstrumentOnComPortStreamsWithoutLoss
      grep -h '^streamed ' "$build/instrument_COM5.wine.log" 2>/dev/null
      # Under the emulator the test must run: a skip here is a fault of the set-up.
      if grep -q '^\[  SKIPPED \]' "$build/instrument_COM5.wine.log"; then
        fail "instrument test skipped although halvik_daq_open is exported"
      fi
      # The same port through the command-line tool and the import library.
      tool_out=$(timeout -k 10 120 "$wine" "$build/tools/halvik-daq/halvik-daq.exe" info --port COM5 2>&1 | tr -d '\r')
      tool_rc=${PIPESTATUS[0]}
      if [ "$tool_rc" -eq 0 ] && grep -qx 'resource: COM5' <<<"$tool_out" &&
         grep -qx "serial: $serial" <<<"$tool_out" && grep -qx 'simulated: no' <<<"$tool_out"; then
        echo "halvik-daq.exe info --port COM5: ok"; pass 1
      else
        printf '%s\n' "$tool_out"; fail "halvik-daq.exe info --port COM5 (exit $tool_rc)"
      fi
    fi
  fi
fi

finish
