#!/usr/bin/env bash
# bench/recorder/fleet.sh [--config] N MINUTES
#
# N headless recorders on one machine, each against a camera of its own on its
# own loopback address (one camsim process serves them all: 127.1.0.1 and the
# N-1 addresses after it, port 80), all writing to one store disk. Reports:
#   - coverage: whole seconds of the run with a file, over all cameras
#     (goal: at least 99.9 %),
#   - CPU time per snapshot: user + system of all recorders from WARMUP
#     seconds after their start (default 5; start-up is not a snapshot's cost)
#     to the end, over the files stored meanwhile,
#   - memory per recorder as PSS (the libraries are shared, so RSS would count
#     them N times) and its largest RSS for comparison,
#   - the load average, and camsim's own CPU.
# Runs in a private network namespace (unshare -n as root, unshare -rn
# otherwise), so port 80 and the addresses are its own. Uses the release build
# in build/release (made when missing); BUILD_DIR overrides. The store goes to
# a new directory under STORE_PARENT (default /var/tmp, a disk; /tmp may be
# memory) and is removed at the end unless KEEP_STORE=1.
#
# --config: one recorder for all N cameras, from a configuration file with a
# [camera camN] section each (store = the work folder), instead of N
# recorders; the figures are then for that one process.
#
# FLEET_MODE picks how the cameras are reached:
#   host    (default) the built-in request to CAMERA_HOST
#   url     --url to a snapshot at a path of its own, with a Digest login
#           (--user, the password from the environment)
#   stream  --url to an MJPEG stream of FLEET_FPS frames a second (default 5)
set -euo pipefail

config_mode=0
if [ "${1:-}" = --config ]; then
  config_mode=1
  shift
fi
if [ $# -lt 2 ]; then
  echo "usage: $0 [--config] N MINUTES" >&2
  exit 2
fi
count=$1
minutes=$2
duration=$(awk -v m="$minutes" 'BEGIN { printf "%d", m * 60 }')
here=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$here/build/release}
recorder=$build/recorder/recorder
camsim=$build/tools/camsim/camsim
first_address=127.1.0.1

if [ "${NETCAM_BENCH_IN_NETNS:-}" != 1 ]; then
  if [ ! -x "$recorder" ] || [ ! -x "$camsim" ]; then
    cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_CXX_FLAGS=-Wno-restrict -DNETCAM_TESTS=OFF -DNETCAM_BENCH=OFF >/dev/null
    cmake --build "$build" -j2 --target recorder camsim
  fi
  ns=(unshare -n)
  [ "$(id -u)" -ne 0 ] && ns=(unshare -rn)
  if ! "${ns[@]}" true 2>/dev/null; then
    echo "fleet.sh: needs a private network namespace (${ns[*]})" >&2
    exit 1
  fi
  [ "$config_mode" = 1 ] && set -- --config "$@"
  NETCAM_BENCH_IN_NETNS=1 BUILD_DIR=$build exec "${ns[@]}" "$0" "$@"
fi
ip link set lo up
# Each recorder connects once a second; its closed connections wait in
# TIME_WAIT for a minute on ports of the namespace's own range.
sysctl -q -w net.ipv4.ip_local_port_range="10000 60999" 2>/dev/null || true
ulimit -n 65536 2>/dev/null || true

work=$(mktemp -d "${STORE_PARENT:-/var/tmp}/netcam-fleet.XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -n "${cam_pid:-}" ] && kill "$cam_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  [ "${KEEP_STORE:-}" = 1 ] && echo "store kept in $work" || rm -rf "$work"
}
trap cleanup EXIT

mode=${FLEET_MODE:-host}
camsim_args=()
case $mode in
  host) ;;
  url) camsim_args=(--path /cgi-bin/snapshot.cgi --auth digest-sha256 --user admin
                    --password fleet-bench) ;;
  stream) camsim_args=(--mjpeg "${FLEET_FPS:-5}") ;;
  *) echo "fleet.sh: FLEET_MODE is host, url or stream" >&2; exit 2 ;;
esac
"$camsim" --bind "$first_address" --bind-count "$count" --port 80 "${camsim_args[@]}" \
  >"$work/camsim.out" 2>"$work/camsim.err" &
cam_pid=$!
for _ in $(seq 400); do
  [ "$(grep -c '^camsim listening' "$work/camsim.out")" -ge "$count" ] && break
  kill -0 "$cam_pid" 2>/dev/null || { cat "$work/camsim.err" >&2; exit 1; }
  sleep 0.05
done
mapfile -t addresses < <(sed -n 's/^camsim listening on \(.*\):80$/\1/p' "$work/camsim.out")

if [ "$config_mode" = 1 ]; then
  conf=$work/cameras.conf
  printf '[defaults]\nstore = %s/store\n' "$work" >"$conf"
  [ "$mode" = url ] && printf 'user = admin\n' >>"$conf"
  for ((i = 0; i < count; i++)); do
    case $mode in
      host) printf '[camera cam%d]\nhost = %s\n' "$i" "${addresses[$i]}" ;;
      url) printf '[camera cam%d]\nurl = http://%s/cgi-bin/snapshot.cgi?channel=1\n' "$i" "${addresses[$i]}" ;;
      stream) printf '[camera cam%d]\nurl = http://%s/mjpg/video.mjpg\n' "$i" "${addresses[$i]}" ;;
    esac
  done >>"$conf"
  CAMERA_PASSWORD=fleet-bench "$recorder" --config "$conf" >"$work/fleet.out" 2>"$work/fleet.err" &
  pids+=($!)
else
  for ((i = 0; i < count; i++)); do
    mkdir -p "$work/cam$i"
    case $mode in
      host) camera=("${addresses[$i]}") ;;
      url) camera=(--user admin --url "http://${addresses[$i]}/cgi-bin/snapshot.cgi?channel=1") ;;
      stream) camera=(--url "http://${addresses[$i]}/mjpg/video.mjpg") ;;
    esac
    CAMERA_PASSWORD=fleet-bench "$recorder" --headless --drive-c "$work/cam$i" "${camera[@]}" \
      >"$work/cam$i.out" 2>"$work/cam$i.err" &
    pids+=($!)
  done
fi
nprocs=${#pids[@]}
start=$(date +%s)

# CPU in nanoseconds (the first field of schedstat), summed over the recorders.
cpu_ns() {
  local total=0 p
  # Every thread of each process: one recorder may run all cameras.
  for p in "${pids[@]}"; do
    for t in /proc/"$p"/task/*/schedstat; do total=$((total + $(cut -d' ' -f1 "$t"))); done
  done
  echo "$total"
}
stored() { find "$work" -name '*.jpg' | wc -l; }
warmup=${WARMUP:-5}
sleep "$warmup"
cpu0=$(cpu_ns)
files0=$(stored)
sleep "$(awk -v d="$duration" -v w="$warmup" 'BEGIN { print (d > w ? d - w : 1) }')"

# Read before the end: once the processes are gone their counters are too.
cpu1=$(cpu_ns)
files1=$(stored)
ticks=0
pss_total=0
pss_max=0
rss_max=0
for p in "${pids[@]}"; do
  read -r -a stat < <(sed 's/^.*) //' "/proc/$p/stat")
  ticks=$((ticks + stat[11] + stat[12]))
  pss=$(awk '/^Pss:/ {print $2}' "/proc/$p/smaps_rollup")
  rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$p/status")
  pss_total=$((pss_total + pss))
  [ "$pss" -gt "$pss_max" ] && pss_max=$pss
  [ "$rss" -gt "$rss_max" ] && rss_max=$rss
done
read -r -a cam_stat < <(sed 's/^.*) //' "/proc/$cam_pid/stat")
cam_ticks=$((cam_stat[11] + cam_stat[12]))
read -r load1 load5 _ < /proc/loadavg
end=$(date +%s)
for p in "${pids[@]}"; do kill -TERM "$p"; done
bad_exit=0
for p in "${pids[@]}"; do wait "$p" || bad_exit=$((bad_exit + 1)); done
pids=()

# The first and the last second of the run may be partial: not counted.
first=$((start + 1))
last=$((end - 1))
seconds=$((last - first + 1))
for ((s = first; s <= last; s++)); do date -d "@$s" +%Y%m%d/%H%M%S.jpg; done | sort >"$work/expected"
got=0
files=0
worst=$((seconds + 1))
worst_cam=
for ((i = 0; i < count; i++)); do
  dir=$work/cam$i/Tavistromellevar
  [ "$config_mode" = 1 ] && dir=$work/store/cam$i
  (cd "$dir" && find . -name '*.jpg' | sed 's|^\./||' | sort) >"$work/files"
  n=$(comm -12 "$work/expected" "$work/files" | wc -l)
  got=$((got + n))
  files=$((files + $(wc -l <"$work/files")))
  if [ "$n" -lt "$worst" ]; then worst=$n; worst_cam=${addresses[$i]}; fi
done
report_lines=$( { cat "$work"/cam[0-9]*.err "$work"/fleet.err 2>/dev/null || true; } | wc -l)
hz=$(getconf CLK_TCK)

awk -v n="$count" -v got="$got" -v seconds="$seconds" -v ticks="$ticks" -v hz="$hz" \
  -v files="$files" -v pss_total="$pss_total" -v pss_max="$pss_max" -v rss_max="$rss_max" \
  -v load1="$load1" -v load5="$load5" -v cam_ticks="$cam_ticks" -v minutes="$minutes" \
  -v worst="$worst" -v worst_cam="$worst_cam" -v bad_exit="$bad_exit" \
  -v report_lines="$report_lines" -v procs="$nprocs" -v cores="$(nproc)" -v cpu_ns=$((cpu1 - cpu0)) \
  -v counted=$((files1 - files0)) -v warmup="$warmup" -v mode="$mode" 'BEGIN {
  printf "%d cameras in %d recorder processes (%s) against camsim for %s min (%d whole seconds), %d cores\n", n, procs, mode, minutes, seconds, cores
  printf "coverage:          %d of %d camera-seconds got a file = %.3f %% (goal >= 99.9 %%)\n", got, n * seconds, 100 * got / (n * seconds)
  printf "worst camera:      %d of %d seconds (%s)\n", worst, seconds, worst_cam
  printf "files:             %d\n", files
  printf "CPU per snapshot:  %.3f ms after the first %d s (%.2f s over %d files); with start-up %.3f ms\n", cpu_ns / 1e6 / counted, warmup, cpu_ns / 1e9, counted, 1000 * ticks / hz / files
  printf "camsim CPU:        %.3f ms per snapshot served\n", 1000 * cam_ticks / hz / files
  printf "memory (PSS):      %.1f MiB in all, %.2f MiB per camera; per process %.2f MiB mean, %.2f MiB max (largest RSS %.1f MiB)\n", pss_total / 1024, pss_total / n / 1024, pss_total / procs / 1024, pss_max / 1024, rss_max / 1024
  printf "load average:      %s (1 min), %s (5 min) at the end\n", load1, load5
  printf "report lines:      %d on standard error; %d recorders did not exit 0\n", report_lines, bad_exit
}'
