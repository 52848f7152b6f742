#!/usr/bin/env bash
# bench/recorder/mjpeg-cpu.sh [SECONDS]
#
# CPU of one recorder per stored picture, for the same camsim camera reached
# three ways: polled for single pictures (--url to the snapshot), and as an
# MJPEG stream of 25 and of 5 frames a second (--url to the stream; the
# recorder reads every frame and stores one a second). CPU is user + system
# from /proc/PID/schedstat over SECONDS (default 60) after a warm-up of 3 s.
# Uses the release build in build/release (made when missing); BUILD_DIR
# overrides.
set -euo pipefail
seconds=${1:-60}
here=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$here/build/release}
recorder=$build/recorder/recorder
camsim=$build/tools/camsim/camsim
if [ ! -x "$recorder" ] || [ ! -x "$camsim" ]; then
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_CXX_FLAGS=-Wno-restrict -DNETCAM_TESTS=OFF -DNETCAM_BENCH=OFF >/dev/null
  cmake --build "$build" -j2 --target recorder camsim
fi
work=$(mktemp -d)
trap 'kill ${cam:-} ${rec:-} 2>/dev/null || true; rm -rf "$work"' EXIT

run() { # NAME CAMSIM-ARGS PATH
  local name=$1 args=$2 path=$3
  # shellcheck disable=SC2086
  "$camsim" --bind 127.0.0.1 --port 0 $args >"$work/camsim.out" 2>/dev/null &
  cam=$!
  for _ in $(seq 100); do grep -q listening "$work/camsim.out" && break; sleep 0.05; done
  local port
  port=$(sed -n 's/^camsim listening on .*:\([0-9]*\)$/\1/p' "$work/camsim.out")
  mkdir -p "$work/$name"
  "$recorder" --headless --drive-c "$work/$name" --url "http://127.0.0.1:$port$path" \
    >/dev/null 2>"$work/$name.err" &
  rec=$!
  sleep 3
  local cpu0 files0 cpu1 files1
  cpu0=$(cut -d' ' -f1 "/proc/$rec/schedstat")
  files0=$(find "$work/$name" -name '*.jpg' | wc -l)
  sleep "$seconds"
  cpu1=$(cut -d' ' -f1 "/proc/$rec/schedstat")
  files1=$(find "$work/$name" -name '*.jpg' | wc -l)
  kill "$rec" "$cam"
  wait "$rec" "$cam" 2>/dev/null || true
  awk -v n="$name" -v c=$((cpu1 - cpu0)) -v f=$((files1 - files0)) \
    'BEGIN { printf "%-22s %4d pictures, %.3f ms CPU per stored picture\n", n, f, c / 1e6 / f }'
}
run polling "" "/axis-cgi/jpg/image.cgi?resolution=4CIF"
run "mjpeg 25 frames/s" "--mjpeg 25" /mjpg/video.mjpg
run "mjpeg 5 frames/s" "--mjpeg 5" /mjpg/video.mjpg
