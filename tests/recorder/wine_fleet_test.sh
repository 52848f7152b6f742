#!/usr/bin/env bash
# recorder.exe --config under Wine: two cameras of one file recorded by one
# process, each into its own folder under the file's store, one whole JPEG a
# second each, one metrics file naming both, and an interrupt that ends it
# with status 0 and no partial file.
#   wine_fleet_test.sh CAMSIM RECORDER_EXE WINE
# Needs root, like the other recorder tests: the cameras are on port 80 of
# loopback addresses of their own.
set -euo pipefail
camsim=$1 recorder=$2 wine=$3
wanted=3

. "$(dirname "$0")/wine_lib.sh"
use_own_prefix
start_camsim "$camsim" 80
first=$address helper_pid=$camsim_pid
start_camsim "$camsim" 80
second=$address

# Drive Z: of a Wine prefix is the Linux root.
windows_path() { printf 'Z:%s' "${1//\//\\}"; }
cat >"$work/cameras.conf" <<CONF
; Two cameras, one store beside this file.
[defaults]
store = store
metrics = $(windows_path "$work/recorder.prom")

[camera front-door]
host = $first

[camera yard]
url = http://$second/axis-cgi/jpg/image.cgi?resolution=4CIF&pwd=hunter2
CONF

"$wine" "$recorder" --config "$(windows_path "$work/cameras.conf")" >"$work/out" 2>"$work/err" &
recorder_pid=$!
store=$work/store
count_of() { (find "$store/$1" -mindepth 2 -name '*.jpg' 2>/dev/null || true) | wc -l; }
# The first start of a prefix takes Wine a while.
for _ in $(seq 1 900); do
  [ "$(count_of front-door)" -ge "$wanted" ] && [ "$(count_of yard)" -ge "$wanted" ] && break
  kill -0 "$recorder_pid" 2>/dev/null || fail "recorder.exe ended early: $(cat "$work/err")"
  sleep 0.1
done
for camera in front-door yard; do
  [ "$(count_of $camera)" -ge "$wanted" ] || fail "only $(count_of $camera) snapshots of $camera: $(cat "$work/err")"
done
kill -INT "$recorder_pid"
status=0
wait "$recorder_pid" || status=$?
recorder_pid=
[ "$status" -eq 0 ] || fail "recorder.exe ended with status $status after SIGINT: $(cat "$work/err")"

for camera in front-door yard; do
  mapfile -t files < <(find "$store/$camera" -mindepth 2 -name '*.jpg' | sort)
  previous=
  for f in "${files[@]}"; do
    name=$(basename "$f" .jpg)
    [[ $name =~ ^[0-9]{6}$ ]] || fail "unexpected name $camera/$name"
    day=$(date -u -d "$(basename "$(dirname "$f")")" +%s)
    seconds=$((day + 10#${name:0:2} * 3600 + 10#${name:2:2} * 60 + 10#${name:4:2}))
    if [ -n "$previous" ] && [ "$seconds" -ne $((previous + 1)) ]; then
      fail "$camera: a second is missing or repeated before $name"
    fi
    previous=$seconds
    [ "$(head -c 2 "$f" | od -An -tx1 | tr -d ' \n')" = ffd8 ] || fail "$camera/$name does not start a JPEG"
    [ "$(tail -c 2 "$f" | od -An -tx1 | tr -d ' \n')" = ffd9 ] || fail "$camera/$name does not end a JPEG"
  done
  [ -s "$store/$camera/index.html" ] || fail "no viewer page for $camera"
  grep -q "netcam_recorder_snapshots_total{camera=\"$camera\"} [1-9]" "$work/recorder.prom" ||
    fail "the metrics do not count $camera: $(cat "$work/recorder.prom")"
done
[ -z "$(find "$store" -name '*.tmp')" ] || fail "a partial file was left behind"
grep -qF 'front-door: snapshots of http://'"$first" "$work/out" || fail "no start line: $(cat "$work/out")"
grep -qF 'pwd=***' "$work/out" || fail "the URL's secret is not hidden: $(cat "$work/out")"
! grep -qF hunter2 "$work/out" "$work/err" || fail "the URL's secret was shown"
echo ok
