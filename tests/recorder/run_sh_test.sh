#!/usr/bin/env bash
# run.sh's demo, with every outside program replaced by a stub: the camera
# simulator cannot listen (port 80 taken), so run.sh as root tries again in a
# private network namespace. Its scratch folder must not stay behind.
set -euo pipefail

source_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/repo/scripts" "$work/repo/build/release/tools/camsim" \
  "$work/repo/build/release/recorder" "$work/bin" "$work/tmp"
cp "$source_dir/run.sh" "$work/repo/run.sh"
stub() { printf '#!/bin/sh\n%s\n' "$2" >"$1"; chmod +x "$1"; }
stub "$work/repo/scripts/install-deps.sh" 'exit 0'
stub "$work/repo/build/release/tools/camsim/camsim" 'echo "camsim: port 80 is in use" >&2; exit 1'
stub "$work/repo/build/release/recorder/recorder" 'exit 0'
stub "$work/bin/cmake" 'exit 0'
stub "$work/bin/id" 'echo 0'
stub "$work/bin/unshare" "echo \"\$@\" >\"$work/unshare-args\"; exit 0"

status=0
PATH="$work/bin:$PATH" TMPDIR="$work/tmp" "$work/repo/run.sh" >"$work/out" 2>"$work/err" || status=$?

fail() { echo "FAIL: $*" >&2; cat "$work/out" "$work/err" >&2; exit 1; }
[ "$status" -eq 0 ] || fail "run.sh ended with status $status"
grep -q 'run.sh' "$work/unshare-args" || fail "no second attempt in a network namespace"
leftovers=$(ls -A "$work/tmp")
[ -z "$leftovers" ] || fail "scratch left behind: $leftovers"
echo "ok"
