#!/usr/bin/env bash
# The HTTP client against curl/libcurl in one run, on a loopback nginx with its
# own config: throughput of a 1 GiB GET (by length and chunked; into /dev/null,
# a file on disk and a file on tmpfs) beside the loopback limit from iperf3,
# the snapshot rate (sequential GETs of a 60 KB file, a new connection each),
# and the peak memory of a 1 GiB download to a file. A plain receive loop
# (bench_plain_get) fetches the same file to the same output with no parsing:
# the most any client can get from this server and output. nginx's chunked
# answers and any output but /dev/null keep it below iperf3's figure.
#
#   bench/http/run.sh [BUILD_DIR]      (default build/release; nothing is built here)
#
# Both sides of every comparison run alternately, RUNS times, the side that goes
# first switching every round; medians and ratios are printed at the end.
# Environment: RUNS (5), BIG_MIB (1024), SNAP_BYTES (60000), SNAP_COUNT (2000),
# IPERF_SECONDS (3), DISK_DIR (a folder on a disk, default ${TMPDIR:-/tmp}),
# SHM_DIR (a tmpfs folder, default /dev/shm), KEEP_RAW (a file for the raw figures).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-build/release}
case $build in /*) ;; *) build=$root/$build ;; esac

runs=${RUNS:-5}
big_mib=${BIG_MIB:-1024}
big_bytes=$((big_mib * 1024 * 1024))
snap_bytes=${SNAP_BYTES:-60000}
snap_count=${SNAP_COUNT:-2000}
iperf_seconds=${IPERF_SECONDS:-3}
disk_dir=${DISK_DIR:-${TMPDIR:-/tmp}}
shm_dir=${SHM_DIR:-/dev/shm}

httpget=$build/tools/httpget/httpget
snap_ours=$build/bench/http/bench_snapshot_idhttp
snap_curl=$build/bench/http/bench_snapshot_curl
plain=$build/bench/http/bench_plain_get
for program in "$httpget" "$snap_ours" "$snap_curl" "$plain"; do
  if [ ! -x "$program" ]; then
    echo "run.sh: $program is missing; build the targets httpget, bench_snapshot_idhttp," \
      "bench_snapshot_curl and bench_plain_get in $build first (bench/README.md)" >&2
    exit 2
  fi
done
for tool in curl iperf3 awk; do
  command -v "$tool" >/dev/null || {
    echo "run.sh: $tool is not installed" >&2
    exit 2
  }
done
[ -x /usr/bin/time ] || {
  echo "run.sh: /usr/bin/time is not installed" >&2
  exit 2
}

# shellcheck source=bench/nginx/start-nginx.sh
source "$root/bench/nginx/start-nginx.sh"

work_shm=
work_disk=
iperf_pid=
cleanup() {
  if [ -n "$iperf_pid" ]; then
    kill "$iperf_pid" 2>/dev/null || true
    wait "$iperf_pid" 2>/dev/null || true
  fi
  nginx_stop
  [ -z "$work_shm" ] || rm -rf "$work_shm"
  [ -z "$work_disk" ] || rm -rf "$work_disk"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

work_shm=$(mktemp -d "$shm_dir/bench-http.XXXXXX")
work_disk=$(mktemp -d "$disk_dir/bench-http.XXXXXX")
served=$work_shm/served
mkdir -p "$served" "$work_shm/snaps"
raw=$work_shm/raw.tsv
: >"$raw"

loadavg() { cut -d' ' -f1-3 /proc/loadavg; }

echo "making the files (${big_mib} MiB and ${snap_bytes} bytes)..." >&2
head -c "$big_bytes" /dev/urandom >"$served/big.bin"
head -c "$snap_bytes" /dev/urandom >"$served/snap.jpg"
nginx_start "$served"
base=http://127.0.0.1:$NGINX_PORT

# A port for iperf3 that no socket uses, below the range the kernel hands out
# to connecting sockets (the snapshot runs leave thousands of those waiting).
free_port() {
  local port hex low
  read -r low _ </proc/sys/net/ipv4/ip_local_port_range
  while :; do
    port=$((10000 + RANDOM % (low > 11000 ? low - 10000 : 1000)))
    printf -v hex '%04X' "$port"
    grep -q "^ *[0-9]*: [0-9A-F]*:$hex " /proc/net/tcp || {
      echo "$port"
      return 0
    }
  done
}

# Bytes per second of one bounded iperf3 run over 127.0.0.1.
loopback_limit() {
  local port hex i
  port=$(free_port)
  printf -v hex '%04X' "$port"
  iperf3 -s -1 -B 127.0.0.1 -p "$port" >/dev/null 2>&1 &
  iperf_pid=$!
  for ((i = 0; i < 500; i++)); do
    grep -q "^ *[0-9]*: 0100007F:$hex 00000000:0000 0A " /proc/net/tcp && break
    sleep 0.01
  done
  iperf3 -c 127.0.0.1 -p "$port" -t "$iperf_seconds" -f m |
    awk '/receiver$/ { for (i = 1; i < NF; i++) if ($(i + 1) == "Mbits/sec") print $i * 1e6 / 8 }'
  wait "$iperf_pid" 2>/dev/null || true
  iperf_pid=
}

# One timed download: NAME SIDE OUTPUT URL. Records wall seconds and peak RSS.
download() {
  local name=$1 side=$2 output=$3 url=$4 t0 t1 rss
  [ "$output" = /dev/null ] || rm -f "$output"
  # Dirty pages of the previous run would be written back during this one.
  case $output in "$work_disk"/*) sync ;; esac
  t0=$(date +%s%N)
  if [ "$side" = curl ]; then
    /usr/bin/time -f %M -o "$work_shm/rss" curl -s -f -o "$output" "$url"
  elif [ "$side" = plain ]; then
    /usr/bin/time -f %M -o "$work_shm/rss" "$plain" "$NGINX_PORT" "${url#"$base"}" "$output" >/dev/null
  else
    /usr/bin/time -f %M -o "$work_shm/rss" "$httpget" -o "$output" "$url"
  fi
  t1=$(date +%s%N)
  rss=$(tail -n 1 "$work_shm/rss")
  # The plain receiver keeps the header block and the chunk framing.
  if [ "$output" != /dev/null ] && [ "$side" != plain ]; then
    local got
    got=$(stat -c %s "$output")
    [ "$got" = "$big_bytes" ] || {
      echo "run.sh: $side wrote $got bytes for $name, not $big_bytes" >&2
      exit 1
    }
  fi
  printf '%s\t%s\twall\t%s\n' "$name" "$side" "$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f", (b - a) / 1e9 }')" >>"$raw"
  printf '%s\t%s\trss_kib\t%s\n' "$name" "$side" "$rss" >>"$raw"
}

# One snapshot-rate run: SIDE.
snapshots() {
  local side=$1 program line
  program=$snap_ours
  [ "$side" = curl ] && program=$snap_curl
  rm -rf "$work_shm/snaps" && mkdir "$work_shm/snaps"
  line=$("$program" "$base/snap.jpg" "$snap_count" "$work_shm/snaps")
  echo "$line" | awk -v side="$side" '{
    for (i = 1; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
    printf "snap\t%s\trate\t%.3f\n", side, v["fetches"] / v["wall_s"]
    printf "snap\t%s\tcpu_ms\t%.6f\n", side, v["cpu_s"] * 1000 / v["fetches"]
  }' >>"$raw"
}

# Both sides, in the order of the round: curl first in odd rounds. The plain
# receiver of a download goes last.
both() {
  local round=$1 fn=$2
  shift 2
  if ((round % 2)); then
    "$fn" "$@" curl
    "$fn" "$@" ours
  else
    "$fn" "$@" ours
    "$fn" "$@" curl
  fi
  [ "$fn" != dl ] || "$fn" "$@" plain
}
dl() { download "$1" "$4" "$2" "$3"; }

cases=(
  "length-null /dev/null $base/big.bin"
  "length-disk $work_disk/out.bin $base/big.bin"
  "length-tmpfs $work_shm/out.bin $base/big.bin"
  "chunked-null /dev/null $base/chunked/big.bin"
  "chunked-disk $work_disk/out.bin $base/chunked/big.bin"
  "chunked-tmpfs $work_shm/out.bin $base/chunked/big.bin"
)

load_start=$(loadavg)
# The served file into the page cache and nginx's first worker awake.
curl -s -f -o /dev/null "$base/big.bin"

# The bytes themselves, once per side and framing.
for url in "$base/big.bin" "$base/chunked/big.bin"; do
  "$httpget" -o "$work_shm/check.bin" "$url"
  cmp "$served/big.bin" "$work_shm/check.bin" || {
    echo "run.sh: httpget's copy of $url differs" >&2
    exit 1
  }
done
rm -f "$work_shm/check.bin"

for ((round = 1; round <= runs; round++)); do
  echo "round $round/$runs (load $(loadavg))" >&2
  printf 'loopback\tiperf3\tbytes_s\t%s\n' "$(loopback_limit)" >>"$raw"
  for c in "${cases[@]}"; do
    # shellcheck disable=SC2086 # a case is three words
    both "$round" dl $c
  done
  rm -f "$work_disk/out.bin" "$work_shm/out.bin"
  both "$round" snapshots
  # Each snapshot run leaves SNAP_COUNT closed connections waiting on this
  # machine's connecting ports for a minute; say so when they pile up.
  waiting=$(awk '$4 == "06"' /proc/net/tcp | wc -l)
  if ((waiting > 15000)); then
    echo "  $waiting connections in TIME_WAIT: the snapshot figures pay for finding free ports" >&2
  fi
done
load_end=$(loadavg)
[ -z "${KEEP_RAW:-}" ] || cp "$raw" "$KEEP_RAW"

# ---------------------------------------------------------------- the table

median() { # NAME SIDE METRIC
  awk -F'\t' -v n="$1" -v s="$2" -v m="$3" '$1 == n && $2 == s && $3 == m { print $4 }' "$raw" |
    sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "nan"; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
calc() { awk "BEGIN { printf \"$1\", $2 }"; }
verdict() { awk "BEGIN { print ($1) ? \"met\" : \"MISSED\" }"; }

loop=$(median loopback iperf3 bytes_s)
echo
echo "HTTP client vs curl/libcurl, medians of $runs alternating runs"
echo "build: $build"
echo "load average: start $load_start, end $load_end"
echo "loopback limit (iperf3, ${iperf_seconds} s, 1 stream): $(calc %.3f "$loop / 1e9") GB/s"
echo
echo "Throughput, ${big_mib} MiB GET (GB/s = 10^9 bytes/s)"
printf '%-14s %8s %8s %8s %8s %10s %10s %10s  %s\n' case curl httpget plain time-ratio \
  curl/loop ours/loop plain/loop goals
for c in "${cases[@]}"; do
  name=${c%% *}
  tc=$(median "$name" curl wall)
  to=$(median "$name" ours wall)
  tp=$(median "$name" plain wall)
  ratio=$(calc %.3f "$to / $tc")
  share=$(calc %.3f "$big_bytes / $to / $loop")
  pg=- pl=-
  if [ "$tp" != nan ]; then
    pg=$(calc %.3f "$big_bytes / $tp / 1e9")
    pl=$(calc %.3f "$big_bytes / $tp / $loop")
  fi
  printf '%-14s %8s %8s %8s %8s %10s %10s %10s  %s, %s\n' "$name" \
    "$(calc %.3f "$big_bytes / $tc / 1e9")" "$(calc %.3f "$big_bytes / $to / 1e9")" "$pg" "$ratio" \
    "$(calc %.3f "$big_bytes / $tc / $loop")" "$share" "$pl" \
    "ratio<=1.0 $(verdict "$ratio <= 1.0")" ">=95% $(verdict "$share >= 0.95")"
done
echo
echo "Snapshot rate: $snap_count sequential GETs of $snap_bytes bytes, a new connection each, files to tmpfs"
rc=$(median snap curl rate)
ro=$(median snap ours rate)
cc=$(median snap curl cpu_ms)
co=$(median snap ours cpu_ms)
printf '%-20s %12s %12s %8s  %s\n' "" libcurl TIdHTTP ratio goal
printf '%-20s %12.0f %12.0f %8.3f  >=1.2 %s\n' "fetches/s" "$rc" "$ro" "$(calc %.6f "$ro / $rc")" \
  "$(verdict "$ro / $rc >= 1.2")"
printf '%-20s %12.4f %12.4f %8.3f  <=0.8 %s\n' "CPU ms/fetch" "$cc" "$co" "$(calc %.6f "$co / $cc")" \
  "$(verdict "$co / $cc <= 0.8")"
echo
echo "Peak memory (maximum resident set size), ${big_mib} MiB download"
printf '%-14s %10s %10s %8s  %s\n' case "curl KiB" "ours KiB" ratio goal
for name in length-disk chunked-disk length-tmpfs chunked-tmpfs; do
  mc=$(median "$name" curl rss_kib)
  mo=$(median "$name" ours rss_kib)
  goal=
  [ "$name" = length-disk ] && goal="<=0.5 $(verdict "$mo / $mc <= 0.5")"
  printf '%-14s %10s %10s %8s  %s\n' "$name" "$mc" "$mo" "$(calc %.3f "$mo / $mc")" "$goal"
done
