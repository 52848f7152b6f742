#!/usr/bin/env bash
# httpget.exe under Wine with the trust options, against the nginx of the TLS
# peers: each case gives the status, the start of standard error and (on
# success) the body, as the Linux build does.
#   httpget_tls_test.sh WINE HTTPGET_EXE PEERS_DIR
set -euo pipefail
wine=$1 httpget=$2 peers=$3
# shellcheck disable=SC1091
. "$peers/peers.env"
named=https://localhost:$NAMED_PORT/small.txt
address=https://127.0.0.1:$NAMED_PORT/small.txt
small="hello over TLS"
# Nothing listens there: an unreadable CA file is no news before the connect.
closed=https://127.0.0.1:$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')/x
failures=0
errors=$(mktemp)
trap 'rm -f "$errors"' EXIT

# status|start of standard error|arguments (tab-separated)
cases=(
  "0||--cacert	$CA_FILE	$named"
  "0||--capath	$CA_FOLDER	$named"
  "0||--pinnedpubkey	$SERVER_PIN	$address"
  "0|Warning: the TLS certificate of 127.0.0.1 is not checked (insecure mode)|-k	$address"
  "4|httpget: TLS certificate of localhost is not trusted: |$named"
  "4|httpget: TLS certificate does not match the host name 127.0.0.1|--cacert	$CA_FILE	$address"
  "4|httpget: TLS public key of 127.0.0.1 does not match the pinned key|--pinnedpubkey	$OTHER_PIN	$address"
  "2|httpget: Pinned public key is not sha256//BASE64: sha256//nope|--pinnedpubkey	sha256//nope	$address"
  "4|httpget: Trusted CAs cannot be loaded from Z:/nowhere/ca.pem|--cacert	Z:/nowhere/ca.pem	$named"
  "4|httpget: Socket Error # 10061 Connection refused.|--cacert	Z:/nowhere/ca.pem	$closed"
)
for c in "${cases[@]}"; do
  IFS='|' read -r want_status want_err args <<<"$c"
  IFS=$'\t' read -r -a argv <<<"$args"
  status=0
  out=$("$wine" "$httpget" "${argv[@]}" 2>"$errors") || status=$?
  err=$(cat "$errors")
  want_out=
  [ "$want_status" = 0 ] && want_out=$small
  if [ "$status" != "$want_status" ] || [ "${err:0:${#want_err}}" != "$want_err" ] ||
    [ "$out" != "$want_out" ] || { [ -z "$want_err" ] && [ -n "$err" ]; }; then
    echo "FAIL: ${argv[*]}: status $status (wanted $want_status), stderr: $err, out: $out" >&2
    failures=$((failures + 1))
  fi
done
[ "$failures" = 0 ] || exit 1
echo "${#cases[@]} cases"
