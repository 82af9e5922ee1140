#!/usr/bin/env bash
# halvik-daq against an emulated instrument on a pseudo-terminal (vx3600-emu): the session's
# rates, the nameplate in a recording's metadata, a port held by another capture ("port in
# use" from the system error number), and SIGTERM ending a capture from the instrument.
# Usage: emulated_instrument.sh TOOL EMULATOR WORK_FOLDER
set -u
tool=$1
emu=$2
work=$3
mkdir -p "$work"
set -m  # background captures start with SIGINT and SIGTERM as usual
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done; }
trap cleanup EXIT

"$emu" --rate 1200 --device-serial EMU-CLI-1 --seconds 120 >"$work/emu.out" 2>"$work/emu.err" &
pids+=($!)
port=""
for _ in $(seq 1 100); do
  port=$(head -n 1 "$work/emu.out")
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { cat "$work/emu.err"; echo "FAIL: vx3600-emu printed no port"; exit 1; }

# The instrument's rates: a subset of the converter's, with the emulator's 1200 among them.
rates=$("$tool" rates --port "$port") || fail "rates --port exited $?"
grep -qx 1200 <<<"$rates" || fail "rates --port lacks 1200: $rates"
info=$("$tool" info --port "$port") || fail "info --port exited $?"
grep -qx "supported rates: $(tr '\n' ' ' <<<"$rates")Hz" <<<"$info" || fail "info does not show the session's rates: $info"
grep -qx "serial: EMU-CLI-1" <<<"$info" || fail "info does not show the emulator's serial"

# A nameplate stored in the instrument is what the recording's metadata reports.
"$tool" sensor set --unit kN --sensitivity 2 --range 5 --serial 42 --port "$port" >/dev/null ||
  fail "sensor set --port exited $?"
csv="$work/emulated.csv"
rm -f "$csv" "$csv.json"
"$tool" stream --port "$port" --samples 120 --out "$csv" 2>"$work/stream.err" || fail "stream --port exited $?"
[ "$(wc -l <"$csv")" -eq 121 ] || fail "stream --samples 120 wrote $(wc -l <"$csv") lines"
for expected in '"simulated": false' '"serial": "EMU-CLI-1"' '"sample_rate_hz": 1200' '"unit": "kN"' \
                '"sensitivity_mv_per_v": 2' '"range": 5' '"serial_number": 42' '"ended_by": "sample count"'; do
  grep -qF "$expected" "$csv.json" || fail "metadata lacks $expected"
done

# --teds scales by the sensor's TEDS (the emulator's: N, 1000 N) over the stored kN nameplate,
# for that capture only; the metadata says where the nameplate came from.
rm -f "$csv" "$csv.json"
"$tool" stream --port "$port" --teds --samples 10 --out "$csv" 2>"$work/teds.err" || fail "stream --teds exited $?"
for expected in '"unit": "N"' '"source": "TEDS"' '"scale_source": "the sensor'"'"'s TEDS nameplate"' '"range": 1000'; do
  grep -qF "$expected" "$csv.json" || fail "stream --teds metadata lacks $expected"
done
applied=$("$tool" teds --apply --port "$port" 2>"$work/apply.err") || fail "teds --apply exited $?"
grep -qx "applied: scaling nameplate (the sensor's TEDS nameplate, values in N)" <<<"$applied" ||
  fail "teds --apply does not show the scaling it gives: $applied"
grep -q "this command's session only, which ends now" "$work/apply.err" ||
  fail "teds --apply does not say that the nameplate ends with it: $(cat "$work/apply.err")"
"$tool" sensor --port "$port" | grep -qx "sensor unit: kN (code 47)" ||
  fail "the instrument's stored nameplate changed after --teds and --apply"

# A second session on the held port: the open fails, and the meaning says why.
rm -f "$csv" "$csv.json"
"$tool" stream --port "$port" --out "$csv" 2>"$work/held.err" &
holder=$!
pids+=($holder)
for _ in $(seq 1 600); do
  [ -s "$csv" ] && break
  kill -0 "$holder" 2>/dev/null || break
  sleep 0.05
done
[ -s "$csv" ] || fail "the holding capture wrote no rows within 30 s"
"$tool" info --port "$port" >/dev/null 2>"$work/second.err"
rc=$?
[ "$rc" -eq 1 ] || fail "a second open exited $rc, expected 1"
grep -qE '^  meaning: port in use \(system error (16, EBUSY|11, EAGAIN)\)\. ' "$work/second.err" ||
  fail "a second open does not say the port is in use: $(cat "$work/second.err")"

# SIGTERM ends the capture from the instrument cleanly, which then serves the next session.
kill -TERM "$holder"
wait "$holder"
rc=$?
[ "$rc" -eq 143 ] || fail "the capture ended by SIGTERM exited $rc, expected 143"
[ "$(tail -c 1 "$csv" | od -An -c | tr -d ' ')" = '\n' ] || fail "the capture's last row is incomplete"
grep -q '"ended_by": "SIGTERM"' "$csv.json" || fail "the metadata does not name SIGTERM"
"$tool" info --port "$port" >/dev/null 2>"$work/after.err" || fail "the instrument is not free after SIGTERM: $(cat "$work/after.err")"

[ "$failures" -eq 0 ] && echo "emulated instrument: all checks passed"
[ "$failures" -eq 0 ]
