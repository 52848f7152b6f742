#!/usr/bin/env bash
# recorder.exe under Wine against the camera simulator of a Linux build: every
# second gives one whole JPEG, none missing and none twice, a store deleted
# while the program runs is made again with its lock (a second recorder.exe
# is turned away; drive paths keep their backslashes on Windows), a drive C
# where no store can be made is refused at start, the metrics stay true at
# a forced end, and an interrupt ends the program with status 0 and no
# partial file.
#   wine_record_test.sh CAMSIM RECORDER_EXE WINE
# Needs root, like the other recorder tests: the camera is on port 80 of a
# loopback address of its own.
set -euo pipefail
camsim=$1 recorder=$2 wine=$3
wanted=4

. "$(dirname "$0")/wine_lib.sh"
# A prefix of its own: the store is the real C:\Tavistromellevar of the
# prefix's drive C, with no other recorder on it.
use_own_prefix
start_camsim "$camsim" 80

"$wine" "$recorder" --headless "$address" >"$work/out" 2>"$work/err" &
recorder_pid=$!
store=$WINEPREFIX/drive_c/Tavistromellevar
# The first start of a prefix takes Wine a while.
for _ in $(seq 1 600); do
  [ -n "$( (find "$store" -mindepth 2 -name '*.jpg' 2>/dev/null || true) | head -1)" ] && break
  kill -0 "$recorder_pid" 2>/dev/null || fail "recorder.exe ended early: $(cat "$work/err")"
  sleep 0.1
done
# The viewer's page comes with the store.
for _ in $(seq 1 50); do
  [ -s "$store/index.html" ] && break
  sleep 0.1
done
[ -s "$store/index.html" ] || fail "no viewer page index.html in the store"
rm -rf "$store"
# Then one file a second, in the store made again.
for _ in $(seq 1 100); do
  count=$( (find "$store" -mindepth 2 -name '*.jpg' 2>/dev/null || true) | wc -l)
  [ "$count" -ge "$wanted" ] && break
  kill -0 "$recorder_pid" 2>/dev/null || fail "recorder.exe ended early: $(cat "$work/err")"
  sleep 0.1
done
[ "$count" -ge "$wanted" ] || fail "only $count snapshots: $(cat "$work/err")"
# The store made again holds its lock again: a second recorder is turned away.
[ -e "$store/.recorder.lock" ] || fail "the store made again has no lock"
status=0
"$wine" "$recorder" --headless "$address" >/dev/null 2>"$work/err2" || status=$?
[ "$status" -eq 2 ] || fail "a second recorder.exe ended with $status: $(cat "$work/err2")"
grep -qF 'is in use by another recorder' "$work/err2" || fail "second recorder: $(cat "$work/err2")"
grep -qF 'was removed; it is made again, with its lock' "$work/err" ||
  fail "the store made again was not said: $(cat "$work/err")"
kill -INT "$recorder_pid"
status=0
wait "$recorder_pid" || status=$?
recorder_pid=
[ "$status" -eq 0 ] || fail "recorder.exe ended with status $status after SIGINT"

mapfile -t files < <(find "$store" -mindepth 2 -name '*.jpg' | sort)
previous=
for f in "${files[@]}"; do
  name=$(basename "$f" .jpg)
  [[ $name =~ ^[0-9]{6}$ ]] || fail "unexpected name $name"
  day=$(date -u -d "$(basename "$(dirname "$f")")" +%s)
  seconds=$((day + 10#${name:0:2} * 3600 + 10#${name:2:2} * 60 + 10#${name:4:2}))
  if [ -n "$previous" ] && [ "$seconds" -ne $((previous + 1)) ]; then
    fail "a second is missing or repeated before $name"
  fi
  previous=$seconds
  # Whole and untouched: text-mode writing would have changed its bytes.
  [ "$(head -c 2 "$f" | od -An -tx1 | tr -d ' \n')" = ffd8 ] || fail "$name does not start a JPEG"
  [ "$(tail -c 2 "$f" | od -An -tx1 | tr -d ' \n')" = ffd9 ] || fail "$name does not end a JPEG"
done
[ -z "$(find "$store" -name '*.tmp')" ] || fail "a partial file was left behind"
# latest.jpg holds the newest picture.
cmp -s "$store/latest.jpg" "${files[-1]}" || fail "latest.jpg is not the newest picture"
# The index written at the end names the day and the hour of the last picture.
day=$(basename "$(dirname "${files[-1]}")") hour=$(basename "${files[-1]}" | cut -c1-2)
grep -qF "\"$day\":" "$store/index/open.js" || fail "the index does not name day $day"
grep -qF "netcamIndex.hour(\"$day\",$((10#$hour))," "$store/index/$day-$hour.js" ||
  fail "the index has no hour $hour of day $day"
grep -qF 'C:\Tavistromellevar\yyyymmdd\hhnnss.jpg' "$work/out" || fail "the store was not announced"

# A transfer stopped at its deadline counts as a time-out, and a cycle too
# stuck to be waited for at the end leaves the metrics file as it stood
# after the last cycle.
mkdir -p "$work/m"
"$wine" "$recorder" --headless --drive-c "Z:$work/m" --metrics "Z:$work/m/recorder.prom" \
  "$address" >/dev/null 2>"$work/err4" &
recorder_pid=$!
for _ in $(seq 1 300); do
  [ "$( (find "$work/m" -mindepth 3 -name '*.jpg' 2>/dev/null || true) | wc -l)" -ge 2 ] && break
  kill -0 "$recorder_pid" 2>/dev/null || fail "recorder.exe ended early: $(cat "$work/err4")"
  sleep 0.1
done
exec 3<>"/dev/tcp/$address/80"
printf 'GET /control/fault?mode=trickle=2000&count=100 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n' >&3
head -c 12 <&3 | grep -q '200' || fail "camsim refused the fault"
exec 3<&-
# Past the 10 s deadline of one transfer (a time-out), into the next one.
sleep 11.5
kill -INT "$recorder_pid"
status=0
wait "$recorder_pid" || status=$?
recorder_pid=
[ "$status" -eq 0 ] || fail "recorder.exe ended with status $status at a stuck cycle"
stored=$(find "$work/m" -mindepth 3 -name '*.jpg' | wc -l)
counted=$(sed -n 's/^netcam_recorder_snapshots_total{[^}]*} //p' "$work/m/recorder.prom")
[ "$counted" = "$stored" ] || fail "the metrics say $counted snapshots, the disk holds $stored"
grep -q '^netcam_recorder_failures_total{[^}]*kind="timeout"} [1-9]' "$work/m/recorder.prom" ||
  fail "the stopped transfer was not counted as a time-out: $(grep failures "$work/m/recorder.prom")"

# A drive C where the store cannot be made is refused at start, with the reason.
mkdir -p "$work/bad"
: >"$work/bad/Tavistromellevar"
status=0
"$wine" "$recorder" --headless --drive-c "Z:$work/bad" "$address" >/dev/null 2>"$work/err3" ||
  status=$?
[ "$status" -eq 2 ] || fail "an unwritable drive C gave status $status: $(cat "$work/err3")"
grep -q 'cannot write to the store .*: .' "$work/err3" || fail "no reason given: $(cat "$work/err3")"
echo "${#files[@]} snapshots, one a second"
