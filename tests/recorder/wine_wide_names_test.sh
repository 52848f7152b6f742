#!/usr/bin/env bash
# recorder.exe and httpget.exe under Wine with names outside the ANSI code
# page, against the camera simulator of a Linux build: a drive C in a Chinese
# and accented folder gets the store, the announcement names it, and httpget
# writes its output file under a Chinese name; the metrics file keeps its
# Chinese name.
#   wine_wide_names_test.sh CAMSIM RECORDER_EXE HTTPGET_EXE WINE
# Needs root, like the other recorder tests: the camera is on port 80.
set -euo pipefail
camsim=$1 recorder=$2 httpget=$3 wine=$4

. "$(dirname "$0")/wine_lib.sh"
use_own_prefix
"$wine" wineboot >/dev/null 2>&1 </dev/null
start_camsim "$camsim" 80

drive="$work/相機 café"
mkdir "$drive"
windows_drive="Z:${drive//\//\\}"
"$wine" "$recorder" --headless --drive-c "$windows_drive" --metrics "$windows_drive\\指標.prom" \
  "$address" >"$work/out" 2>"$work/err" &
recorder_pid=$!
for _ in $(seq 1 300); do
  [ -n "$( (find "$drive" -name '*.jpg' 2>/dev/null || true) | head -1)" ] && break
  kill -0 "$recorder_pid" 2>/dev/null || fail "recorder.exe ended early: $(cat "$work/err")"
  sleep 0.1
done
kill -INT "$recorder_pid"
wait "$recorder_pid" || fail "recorder.exe ended with status $?"
recorder_pid=
[ -n "$(find "$drive/Tavistromellevar" -name '*.jpg')" ] || fail "no snapshot in the folder: $(cat "$work/err")"
# The store's page and latest.jpg live there too.
[ -s "$drive/Tavistromellevar/index.html" ] && [ -s "$drive/Tavistromellevar/latest.jpg" ] ||
  fail "no page or latest.jpg in the store: $(ls "$drive/Tavistromellevar") $(cat "$work/err")"
# The metrics file too, written under its own name at the end.
grep -q '^netcam_recorder_snapshots_total' "$drive/指標.prom" 2>/dev/null ||
  fail "no metrics file under its own name: $(ls "$drive") $(cat "$work/err")"
grep -qF "go to $windows_drive\\Tavistromellevar\\yyyymmdd\\hhnnss.jpg" "$work/out" ||
  fail "the store was announced as: $(cat "$work/out")"

(cd "$work" && "$wine" "$httpget" -o 相片.jpg "http://$address/axis-cgi/jpg/image.cgi?resolution=4CIF") ||
  fail "httpget.exe failed"
[ "$(head -c 2 "$work/相片.jpg" | od -An -tx1 | tr -d ' \n')" = ffd8 ] || fail "no JPEG in 相片.jpg"
# A program of such a name calls itself by it.
cp "$recorder" "$work/錄影.exe"
# Read whole first: grep -q leaving early would break the pipe under pipefail.
help=$("$wine" "$work/錄影.exe" --help 2>&1 | tr -d '\r')
grep -q '^usage: 錄影 ' <<<"$help" || fail "錄影.exe does not call itself by its name: ${help%%$'\n'*}"
echo "a store, a file and a program under Chinese and accented names"
