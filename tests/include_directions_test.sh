#!/usr/bin/env bash
# Every include of the library points down its layers (platform, stack,
# transport, http, ssl): an exception class lives in the lowest layer that
# raises it, and a layer never reaches up for anything else. The few arrows
# that still run up are listed here, so that no new one comes in unnoticed.
#   include_directions_test.sh SOURCE_DIR
set -euo pipefail
cd "$1"
rank() {
  case $1 in
    platform) echo 0 ;; stack) echo 1 ;; transport) echo 2 ;; http) echo 3 ;; ssl) echo 4 ;;
    *) echo 9 ;;
  esac
}
known=(
  # The exception root is shared by every layer from the stack up.
  "stack/IdStack.h transport/IdException.h"
  # The socket handle's long waits let the anti-freeze work between slices.
  "stack/IdSocketHandle.cpp transport/IdAntiFreezeBase.h"
  "transport/IdAntiFreezeBase.cpp http/IdGlobal.h"
)
failures=0
while IFS=: read -r file _ line; do
  target=$(sed -n 's/^#include "\([^"]*\)".*/\1/p' <<<"$line")
  [ -n "$target" ] || continue
  from=${file%%/*} to=${target%%/*}
  [ "$(rank "$to")" -le "$(rank "$from")" ] && continue
  [[ " ${known[*]/%/|} " == *" $file $target|"* ]] && continue
  echo "FAIL: $file includes $target, a layer above it" >&2
  failures=$((failures + 1))
done < <(grep -rn '^#include "' platform stack transport http ssl)
[ "$failures" = 0 ]
