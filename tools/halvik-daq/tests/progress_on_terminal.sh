#!/usr/bin/env bash
# The progress line of `halvik-daq stream` goes to a terminal on stderr, and never to the
# terminal that receives the data: run under `script`, which gives the tool a pseudo-terminal
# for both stdout and stderr.
# Usage: progress_on_terminal.sh TOOL WORK_FOLDER
set -u
tool=$1
work=$2
mkdir -p "$work"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# CSV to the terminal: rows and the summary, but no progress line (it would land among the rows).
script -qec "'$tool' stream --simulator --seconds 1" /dev/null >"$work/to_terminal.txt" </dev/null
rc=$?
[ "$rc" -eq 0 ] || fail "stream to the terminal exited $rc"
grep -q $'^0.000000000,' "$work/to_terminal.txt" || fail "no rows reached the terminal"
if grep -qE ' samples, [0-9.]+ s' "$work/to_terminal.txt"; then fail "the progress line went into the data"; fi

# CSV to a file: the terminal shows the progress.
rm -f "$work/capture.csv"
script -qec "'$tool' stream --simulator --seconds 1 --out '$work/capture.csv'" /dev/null >"$work/to_file.txt" </dev/null
rc=$?
[ "$rc" -eq 0 ] || fail "stream to a file exited $rc"
grep -qE $'\r[0-9]+ samples, [0-9.]+ s' "$work/to_file.txt" || fail "no progress on the terminal while writing a file"
if grep -qE 'samples, [0-9.]+ s' "$work/capture.csv"; then fail "the progress line went into the file"; fi

[ "$failures" -eq 0 ] && echo "progress: only on a terminal that does not receive the data"
[ "$failures" -eq 0 ]
