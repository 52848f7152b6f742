#!/usr/bin/env bash
# recorder.exe under Wine against a camera simulator of a Linux build that
# speaks HTTPS only and wants a Digest login: the pinned key is trusted, the
# login goes through the channel, the pictures arrive whole and an interrupt
# ends the program with status 0.
#   wine_https_record_test.sh CAMSIM RECORDER_EXE WINE PEERS_DIR
# PEERS_DIR is the folder of the TLS peers (certificate, key, peers.env).
# Needs root, like the other recorder tests: the camera is on port 443 of a
# loopback address of its own.
set -euo pipefail
camsim=$1 recorder=$2 wine=$3 peers=$4
wanted=2

# The shared prefix of the test run, named by the caller.
. "$(dirname "$0")/wine_lib.sh"

# shellcheck disable=SC1091
. "$peers/peers.env"
password=cam-secret-$RANDOM

start_camsim "$camsim" 443 --tls "$peers/server.pem" "$peers/server.key" \
  --auth digest-sha256 --user cam --password "$password" --log "$work/requests"

mkdir "$work/drive"
CAMERA_PASSWORD=$password "$wine" "$recorder" --headless --drive-c "Z:$work/drive" --https \
  --pinnedpubkey "$SERVER_PIN" --user cam "$address" >"$work/out" 2>"$work/err" &
recorder_pid=$!
store=$work/drive/Tavistromellevar
for _ in $(seq 1 300); do
  count=$( (find "$store" -name '*.jpg' 2>/dev/null || true) | wc -l)
  [ "$count" -ge "$wanted" ] && break
  kill -0 "$recorder_pid" 2>/dev/null || fail "recorder.exe ended early: $(cat "$work/err")"
  sleep 0.1
done
[ "$count" -ge "$wanted" ] || fail "only $count snapshots: $(cat "$work/err")"
kill -INT "$recorder_pid"
status=0
wait "$recorder_pid" || status=$?
recorder_pid=
[ "$status" -eq 0 ] || fail "recorder.exe ended with status $status after SIGINT"

for f in $(find "$store" -name '*.jpg'); do
  [ "$(head -c 2 "$f" | od -An -tx1 | tr -d ' \n')" = ffd8 ] || fail "$f does not start a JPEG"
  [ "$(tail -c 2 "$f" | od -An -tx1 | tr -d ' \n')" = ffd9 ] || fail "$f does not end a JPEG"
done
grep -qF "Snapshots of https://$address go to" "$work/out" || fail "no https announced: $(cat "$work/out")"
grep -q '^Authorization: Digest username="cam"' "$work/requests" || fail "no Digest login sent"
[ ! -s "$work/err" ] || fail "standard error: $(cat "$work/err")"
! grep -qF "$password" "$work/out" "$work/err" || fail "the password was shown"
echo "$count snapshots over HTTPS with a login"
