#!/usr/bin/env bash
# bench/recorder/coverage.sh [MINUTES]
#
# Runs the recorder headless against camsim (port 80 of a loopback address)
# for MINUTES minutes (default 10) and reports:
#   - coverage: the share of wall-clock seconds of the run that got a file
#     (goal: at least 99.9 %),
#   - CPU time per snapshot (user + system of the recorder process),
#   - the recorder's peak resident memory (VmHWM).
# Needs root, or a system that allows `unshare -rn` (it then runs itself in a
# private network namespace). Uses the release build in build/release (made
# when missing, as ./run.sh makes it); BUILD_DIR overrides.
set -euo pipefail

minutes=${1:-10}
duration=$(awk -v m="$minutes" 'BEGIN { printf "%d", m * 60 }')
here=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$here/build/release}
recorder=$build/recorder/recorder
camsim=$build/tools/camsim/camsim
address=127.0.0.77

if [ "${NETCAM_BENCH_IN_NETNS:-}" != 1 ]; then
  if [ ! -x "$recorder" ] || [ ! -x "$camsim" ]; then
    cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DNETCAM_TESTS=OFF -DNETCAM_BENCH=OFF >/dev/null
    cmake --build "$build" -j2 --target recorder camsim
  fi
  if [ "$(id -u)" -ne 0 ]; then
    if unshare -rn true 2>/dev/null; then
      NETCAM_BENCH_IN_NETNS=1 BUILD_DIR=$build exec unshare -rn "$0" "$@"
    fi
    echo "coverage.sh: needs root or unshare -rn to listen on port 80" >&2
    exit 1
  fi
else
  ip link set lo up
fi

work=$(mktemp -d)
cleanup() {
  [ -n "${rec_pid:-}" ] && kill "$rec_pid" 2>/dev/null || true
  [ -n "${cam_pid:-}" ] && kill "$cam_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

"$camsim" --bind "$address" --port 80 >"$work/camsim.out" 2>"$work/camsim.err" &
cam_pid=$!
for _ in $(seq 200); do
  grep -q '^camsim listening' "$work/camsim.out" && break
  kill -0 "$cam_pid" 2>/dev/null || { cat "$work/camsim.err" >&2; exit 1; }
  sleep 0.05
done

"$recorder" --headless --drive-c "$work" "$address" >"$work/recorder.out" 2>"$work/recorder.err" &
rec_pid=$!
start=$(date +%s)
sleep "$duration"
# Read before the end: once the process is gone its counters are too.
read -r -a stat < <(sed 's/^.*) //' "/proc/$rec_pid/stat")
hwm_kb=$(awk '/^VmHWM:/ {print $2}' "/proc/$rec_pid/status")
end=$(date +%s)
kill -TERM "$rec_pid"
status=0
wait "$rec_pid" || status=$?
rec_pid=

# Fields 14 and 15 of /proc/PID/stat (12 and 13 after the name is cut off).
ticks=$(( stat[11] + stat[12] ))
hz=$(getconf CLK_TCK)

# The first and the last second of the run may be partial: not counted.
first=$((start + 1))
last=$((end - 1))
seconds=$((last - first + 1))
( cd "$work/Tavistromellevar" && find . -name '*.jpg' | sed 's|^\./||' | sort ) >"$work/files"
got=0
missing=()
for ((s = first; s <= last; s++)); do
  name=$(date -d "@$s" +%Y%m%d/%H%M%S.jpg)
  if grep -qx "$name" "$work/files"; then
    got=$((got + 1))
  else
    missing+=("$name")
  fi
done
files=$(wc -l <"$work/files")
failures=$(wc -l <"$work/recorder.err")

awk -v got="$got" -v seconds="$seconds" -v ticks="$ticks" -v hz="$hz" -v files="$files" \
  -v hwm="$hwm_kb" -v minutes="$minutes" -v status="$status" -v failures="$failures" 'BEGIN {
  printf "recorder against camsim for %s min (%d whole seconds)\n", minutes, seconds
  printf "coverage:          %d of %d seconds got a file = %.3f %% (goal >= 99.9 %%)\n", got, seconds, 100 * got / seconds
  printf "files:             %d\n", files
  printf "CPU per snapshot:  %.3f ms (user+system %.2f s over %d files)\n", 1000 * ticks / hz / files, ticks / hz, files
  printf "peak memory:       %.1f MiB (VmHWM)\n", hwm / 1024
  printf "report lines:      %d on standard error\n", failures
  printf "exit status:       %d after SIGTERM\n", status
}'
if [ ${#missing[@]} -gt 0 ]; then
  echo "seconds without a file (first 20): ${missing[*]:0:20}"
fi
