#!/usr/bin/env bash
# ./run.sh [CAMERA_HOST]
#
# Installs what is missing, builds the release binaries and runs the recorder
# against CAMERA_HOST. Without a host it runs the demo: the camera simulator
# (camsim) on 127.0.0.1 port 80 and the recorder pointed at it; Ctrl-C ends
# both. Snapshots go to ./Tavistromellevar/yyyymmdd/hhnnss.jpg under the
# current directory. Without a display the recorder runs headless.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$here/build/release
recorder=$build/recorder/recorder
camsim=$build/tools/camsim/camsim

# Stops camsim and removes the demo's scratch folder; safe to call twice.
demo_cleanup() {
  if [ -n "${camsim_pid:-}" ]; then
    kill "$camsim_pid" 2>/dev/null || true
    wait "$camsim_pid" 2>/dev/null || true
    camsim_pid=
  fi
  if [ -n "${demo_dir:-}" ]; then
    rm -rf "$demo_dir"
    demo_dir=
  fi
}

# Runs camsim on 127.0.0.1:80 and the recorder against it until the recorder
# ends (Ctrl-C); camsim is stopped on every way out. Returns the recorder's
# status, or 100 when camsim could not listen (cleaned up already: the caller
# may exec a second attempt, and an exec runs no exit trap).
demo() {
  local status=0
  demo_dir=$(mktemp -d)
  "$camsim" --bind 127.0.0.1 --port 80 >"$demo_dir/out" 2>"$demo_dir/err" &
  camsim_pid=$!
  trap demo_cleanup EXIT
  for _ in $(seq 200); do
    grep -q '^camsim listening' "$demo_dir/out" && break
    if ! kill -0 "$camsim_pid" 2>/dev/null; then
      cat "$demo_dir/err" >&2
      demo_cleanup
      return 100
    fi
    sleep 0.05
  done
  echo "run.sh: demo camera (camsim) listening on 127.0.0.1:80; Ctrl-C ends the demo"
  "$recorder" 127.0.0.1 || status=$?
  return $status
}

# Inside the private network namespace made below: loopback up, then the demo.
if [ "${NETCAM_DEMO_IN_NETNS:-}" = 1 ]; then
  ip link set lo up
  demo
  exit $?
fi

"$here/scripts/install-deps.sh"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DNETCAM_TESTS=OFF -DNETCAM_BENCH=OFF >/dev/null
cmake --build "$build" -j2 --target recorder camsim

if [ $# -gt 0 ]; then
  exec "$recorder" "$@"
fi

if [ "$(id -u)" -eq 0 ]; then
  # Port 80 of this machine's loopback may be taken; a namespace of our own
  # has a loopback of its own.
  status=0
  demo || status=$?
  if [ $status -ne 100 ]; then exit $status; fi
  echo "run.sh: trying again in a private network namespace" >&2
  NETCAM_DEMO_IN_NETNS=1 exec unshare -n "$here/run.sh"
fi
if unshare -rn true 2>/dev/null; then
  # As a normal user: root of a private user and network namespace, where
  # binding port 80 is allowed.
  NETCAM_DEMO_IN_NETNS=1 exec unshare -rn "$here/run.sh"
fi
cat >&2 <<'MSG'
run.sh: the demo camera must listen on 127.0.0.1 port 80, which needs root or a
private network namespace, and this system allows neither for this user
(unshare -rn was refused). Run the demo as root (sudo ./run.sh), or record a
real camera: ./run.sh CAMERA_HOST
MSG
exit 1
