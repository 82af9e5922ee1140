#!/usr/bin/env bash
# SIGINT, SIGTERM and SIGHUP sent to `halvik-daq stream` while it writes a file: each ends the
# capture cleanly. The file ends with a complete row, holds exactly the rows the summary counts,
# the metadata beside it says so too, and the tool exits with 128 + the signal's number.
# Usage: stop_signals.sh TOOL WORK_FOLDER
set -u
tool=$1
work=$2
mkdir -p "$work"
# Job control, so that the background tool does not start with SIGINT ignored.
set -m
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

for sig in INT TERM HUP; do
  csv="$work/stop_$sig.csv"
  err="$work/stop_$sig.err"
  rm -f "$csv" "$csv.json" "$err"
  "$tool" stream --simulator --out "$csv" 2>"$err" &
  pid=$!
  # Mid-stream: wait (bounded) until rows have reached the file.
  for _ in $(seq 1 600); do
    [ -s "$csv" ] && [ "$(wc -l <"$csv")" -ge 100 ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  if [ ! -s "$csv" ]; then fail "SIG$sig: no rows reached $csv within 30 s"; fi
  kill -s "$sig" "$pid"
  wait "$pid"
  rc=$?
  expected=$((128 + $(kill -l "$sig")))
  [ "$rc" -eq "$expected" ] || fail "SIG$sig: exit status $rc, expected $expected"

  [ "$(head -n 1 "$csv")" = "time_s,value,raw,flags" ] || fail "SIG$sig: the first line is not the header"
  [ "$(tail -c 1 "$csv" | od -An -c | tr -d ' ')" = '\n' ] || fail "SIG$sig: the file does not end with a line end"
  bad=$(tail -n +2 "$csv" | grep -cvE '^[0-9]+\.[0-9]{9},[-0-9.e+]+,-?[0-9]+,[0-9]+$')
  [ "$bad" -eq 0 ] || fail "SIG$sig: $bad incomplete or malformed rows"
  rows=$(($(wc -l <"$csv") - 1))
  grep -qx "written: $rows samples (N)" "$err" || fail "SIG$sig: the summary does not count the $rows rows in the file"
  grep -qx "stopped by SIG$sig" "$err" || fail "SIG$sig: the summary does not name the signal"
  grep -q "\"samples_written\": $rows," "$csv.json" || fail "SIG$sig: the metadata does not count the $rows rows"
  grep -q "\"ended_by\": \"SIG$sig\"" "$csv.json" || fail "SIG$sig: the metadata does not name the signal"
  echo "SIG$sig: exit $rc, $rows complete rows"
  if [ "$failures" -ne 0 ]; then cat "$err"; fi
done

[ "$failures" -eq 0 ]
