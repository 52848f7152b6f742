#!/usr/bin/env bash
# HTTPS against curl/libcurl in one run, on a loopback nginx with TLS and a
# certificate made here (a CA of our own signs it; both sides verify the chain
# and the name 127.0.0.1 against that CA). Two figures:
#   - a 1 GiB GET into /dev/null: wall time, httpget beside curl;
#   - fresh connections: SNAP_COUNT sequential GETs of SNAP_BYTES, a full
#     handshake each (nginx keeps no session cache and sends no tickets, and
#     neither client offers a session), bench_snapshot_idhttp beside
#     bench_snapshot_curl: fetches per second and CPU per fetch.
#
#   bench/https/run.sh [BUILD_DIR]     (default build/release; nothing is built here)
#
# Both sides run alternately, RUNS times, the side that goes first switching
# every round; medians and ratios are printed at the end.
# Environment: RUNS (5), BIG_MIB (1024), SNAP_BYTES (60000), SNAP_COUNT (2000),
# KEEP_RAW (a file for the raw figures).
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

httpget=$build/tools/httpget/httpget
snap_ours=$build/bench/http/bench_snapshot_idhttp
snap_curl=$build/bench/http/bench_snapshot_curl
for program in "$httpget" "$snap_ours" "$snap_curl"; do
  if [ ! -x "$program" ]; then
    echo "run.sh: $program is missing; build the targets httpget, bench_snapshot_idhttp" \
      "and bench_snapshot_curl in $build first (bench/README.md)" >&2
    exit 2
  fi
done
for tool in curl openssl awk; do
  command -v "$tool" >/dev/null || {
    echo "run.sh: $tool is not installed" >&2
    exit 2
  }
done

# shellcheck source=bench/nginx/start-nginx.sh
source "$root/bench/nginx/start-nginx.sh"

work=
cleanup() {
  nginx_stop
  [ -z "$work" ] || rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

work=$(mktemp -d "${SHM_DIR:-/dev/shm}/bench-https.XXXXXX")
served=$work/served
mkdir -p "$served" "$work/snaps"
raw=$work/raw.tsv
: >"$raw"
loadavg() { cut -d' ' -f1-3 /proc/loadavg; }

echo "making the certificates and files (${big_mib} MiB and ${snap_bytes} bytes)..." >&2
(
  cd "$work"
  key="-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
  # shellcheck disable=SC2086 # $key is several words
  openssl req -x509 $key -keyout ca.key -out ca.pem -days 2 -subj '/CN=Bench CA' 2>/dev/null
  # shellcheck disable=SC2086
  openssl req $key -keyout server.key -out server.csr -subj '/CN=127.0.0.1' 2>/dev/null
  echo 'subjectAltName=IP:127.0.0.1' >server.ext
  openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem \
    -days 2 -extfile server.ext 2>/dev/null
)
ca=$work/ca.pem
head -c "$big_bytes" /dev/urandom >"$served/big.bin"
head -c "$snap_bytes" /dev/urandom >"$served/snap.jpg"
NGINX_TLS_CERT=$work/server.pem NGINX_TLS_KEY=$work/server.key nginx_start "$served"
base=https://127.0.0.1:$NGINX_PORT

# The bytes themselves, and the served file into the page cache.
"$httpget" --cacert "$ca" -o "$work/check.bin" "$base/big.bin"
cmp "$served/big.bin" "$work/check.bin" || {
  echo "run.sh: httpget's copy differs" >&2
  exit 1
}
rm -f "$work/check.bin"

# One timed 1 GiB download into /dev/null: SIDE.
download() {
  local side=$1 t0 t1
  t0=$(date +%s%N)
  if [ "$side" = curl ]; then
    curl -s -f --cacert "$ca" -o /dev/null "$base/big.bin"
  else
    "$httpget" --cacert "$ca" -o /dev/null "$base/big.bin"
  fi
  t1=$(date +%s%N)
  printf 'big\t%s\twall\t%s\n' "$side" \
    "$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f", (b - a) / 1e9 }')" >>"$raw"
}

# One fresh-connection run: SIDE.
snapshots() {
  local side=$1 program line
  program=$snap_ours
  [ "$side" = curl ] && program=$snap_curl
  rm -rf "$work/snaps" && mkdir "$work/snaps"
  line=$(BENCH_CAFILE=$ca "$program" "$base/snap.jpg" "$snap_count")
  echo "$line" | awk -v side="$side" '{
    for (i = 1; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
    printf "snap\t%s\trate\t%.3f\n", side, v["fetches"] / v["wall_s"]
    printf "snap\t%s\tcpu_ms\t%.6f\n", side, v["cpu_s"] * 1000 / v["fetches"]
  }' >>"$raw"
}

both() {
  local round=$1 fn=$2
  if ((round % 2)); then
    "$fn" curl
    "$fn" ours
  else
    "$fn" ours
    "$fn" curl
  fi
}

load_start=$(loadavg)
for ((round = 1; round <= runs; round++)); do
  echo "round $round/$runs (load $(loadavg))" >&2
  both "$round" download
  both "$round" snapshots
done
load_end=$(loadavg)
[ -z "${KEEP_RAW:-}" ] || cp "$raw" "$KEEP_RAW"

median() { # NAME SIDE METRIC
  awk -F'\t' -v n="$1" -v s="$2" -v m="$3" '$1 == n && $2 == s && $3 == m { print $4 }' "$raw" |
    sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "nan"; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
calc() { awk "BEGIN { printf \"$1\", $2 }"; }
verdict() { awk "BEGIN { print ($1) ? \"met\" : \"MISSED\" }"; }

tc=$(median big curl wall)
to=$(median big ours wall)
rc=$(median snap curl rate)
ro=$(median snap ours rate)
cc=$(median snap curl cpu_ms)
co=$(median snap ours cpu_ms)
echo
echo "HTTPS client vs curl/libcurl ($(openssl version)), medians of $runs alternating runs"
echo "build: $build"
echo "load average: start $load_start, end $load_end"
echo
printf '%-34s %12s %12s %8s  %s\n' "" curl/libcurl ours ratio goal
printf '%-34s %12.3f %12.3f %8.3f  <=1.0 %s\n' "${big_mib} MiB GET to /dev/null, wall s" \
  "$tc" "$to" "$(calc %.6f "$to / $tc")" "$(verdict "$to / $tc <= 1.0")"
printf '%-34s %12.0f %12.0f %8.3f  >=1.0 %s\n' "fresh connections, fetches/s" \
  "$rc" "$ro" "$(calc %.6f "$ro / $rc")" "$(verdict "$ro / $rc >= 1.0")"
printf '%-34s %12.4f %12.4f %8.3f  <=1.0 %s\n' "fresh connections, CPU ms/fetch" \
  "$cc" "$co" "$(calc %.6f "$co / $cc")" "$(verdict "$co / $cc <= 1.0")"
