#!/usr/bin/env bash
# The store's page with a full day (86,400 pictures) in headless chromium:
# opening it, seeking, and the recorder's start scan of the day. Figures in
# bench/README.md.
#   bench/viewer/run.sh                      the measurements
#   bench/viewer/run.sh --screenshot FILE    a picture of the page (docs/viewer.png)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build/bench}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
nice -n 5 cmake --build "$build" -j2 --target bench_viewer >/dev/null
bench=$build/bench/viewer/bench_viewer

if [ "${1:-}" = --screenshot ]; then
  out=$(realpath -m "${2:?--screenshot needs a file}")
  demo=$(mktemp -d)
  profile=$(mktemp -d)
  trap 'rm -rf "$demo" "$profile"' EXIT
  "$bench" --demo "$demo"
  sandbox=
  [ "$(id -u)" -ne 0 ] || sandbox=--no-sandbox
  # The virtual time lets the page load its index before the picture is taken.
  chromium --headless $sandbox --disable-gpu --hide-scrollbars --user-data-dir="$profile" \
    --window-size=1100,760 --virtual-time-budget=3000 --screenshot="$out" \
    "file://$demo/Tavistromellevar/index.html#20261215/143200" 2>/dev/null
  echo "screenshot: $out"
  exit 0
fi
echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg), $(chromium --version 2>/dev/null | tail -1)"
"$bench" "$@"
