#!/usr/bin/env bash
# recorder.exe under Wine with a camera given by name whose name server drops
# every query: the cycle ends at the snapshot deadline and says so in words.
# The name server is a silent socket on a loopback address, named by a
# resolv.conf of the test's own in a private mount namespace; the machine's
# resolver is never asked.
#   wine_resolve_deadline_test.sh RECORDER_EXE WINE
# Needs root for the mount namespace (status 77, skipped, without it).
set -euo pipefail
recorder=$1 wine=$2

if [ "${NETCAM_IN_NAMESPACE:-}" != 1 ]; then
  [ "$(id -u)" -eq 0 ] || { echo "needs root for a mount namespace of its own"; exit 77; }
  NETCAM_IN_NAMESPACE=1 exec unshare -m bash "$0" "$@"
fi
mount --make-rprivate /

. "$(dirname "$0")/wine_lib.sh"

# The prefix first: making it looks names up too.
use_own_prefix
"$wine" wineboot >/dev/null 2>&1 </dev/null

name_server=127.0.53.$((RANDOM % 200 + 20))
python3 -c '
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((sys.argv[1], 53))
open(sys.argv[2], "w").close()
while True:
    s.recv(512)
' "$name_server" "$work/listening" &
helper_pid=$!
for _ in $(seq 1 50); do [ -e "$work/listening" ] && break; sleep 0.1; done
[ -e "$work/listening" ] || fail "the silent name server did not start"

# Without the deadline one lookup waits 30 s.
printf 'nameserver %s\noptions timeout:30 attempts:1\n' "$name_server" >"$work/resolv.conf"
printf '127.0.0.1 localhost\n' >"$work/hosts"
printf 'hosts: files dns\n' >"$work/nsswitch.conf"
for f in resolv.conf hosts nsswitch.conf; do mount --bind "$work/$f" "/etc/$f"; done

mkdir "$work/d"
started=$SECONDS
"$wine" "$recorder" --headless --drive-c "Z:$work/d" camera.lan >"$work/out" 2>"$work/err" &
recorder_pid=$!
said=
for _ in $(seq 1 250); do
  if grep -qF 'cannot resolve camera.lan (Socket Error # 11002)' "$work/err"; then
    said=$((SECONDS - started))
    break
  fi
  kill -0 "$recorder_pid" 2>/dev/null || fail "recorder.exe ended early: $(cat "$work/err")"
  sleep 0.1
done
[ -n "$said" ] || fail "no word of the lookup within 25 s: $(cat "$work/err")"
# The 10 s deadline, the program's start under Wine and a margin.
[ "$said" -le 18 ] || fail "the lookup was given up only after $said s"
tr -d '\r' <"$work/err" | grep -F 'cannot resolve camera.lan' | grep -q ' $' &&
  fail "a blank ends the message"
stopping=$SECONDS
kill -INT "$recorder_pid"
wait "$recorder_pid" || fail "recorder.exe ended with status $?"
recorder_pid=
echo "the lookup was given up at the deadline and said in words after $said s; ended in $((SECONDS - stopping)) s"
