#!/usr/bin/env bash
# recorder.exe under Wine without a display, as a service or a scheduled task
# runs it: no window can be made, so it says so in one line on standard error
# and goes on without its window, announcing the store as the system writes
# paths (one separator, the folder --drive-c names).
#   wine_no_display_test.sh RECORDER_EXE WINE
set -euo pipefail
recorder=$1 wine=$2

. "$(dirname "$0")/wine_lib.sh"
# A prefix of its own with the default graphics driver, and no display for it.
use_own_prefix
mkdir "$work/drive"
# The new prefix's own messages go here, not into the program's.
"$wine" wineboot >/dev/null 2>&1 </dev/null

# Nothing listens on this camera: the program keeps trying until stopped.
"$wine" "$recorder" --drive-c "Z:${work//\//\\}\\drive" 127.0.0.9 >"$work/out" 2>"$work/err" &
recorder_pid=$!
for _ in $(seq 1 600); do
  grep -q . "$work/out" 2>/dev/null && break
  kill -0 "$recorder_pid" 2>/dev/null || fail "recorder.exe ended early: $(cat "$work/err")"
  sleep 0.1
done
kill -INT "$recorder_pid"
status=0
wait "$recorder_pid" || status=$?
recorder_pid=
[ "$status" -eq 0 ] || fail "recorder.exe ended with status $status"

said=$(tr -d '\r' <"$work/err" | grep -c '^recorder: .*; running without a window$' || true)
[ "$said" -eq 1 ] || fail "said $said times that it runs without a window: $(cat "$work/err")"
expected="go to Z:${work//\//\\}\\drive\\Tavistromellevar\\yyyymmdd\\hhnnss.jpg"
grep -qF "$expected" "$work/out" || fail "the store was announced as: $(cat "$work/out")"
echo "ran without a window and said so"
