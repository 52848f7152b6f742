# Sourced by the recorder's Wine tests (after `wine=...` is set): a work
# folder removed at exit with whatever the test started, `fail`, a prefix of
# the test's own, and camsim on a loopback address of its own.
work=$(mktemp -d)
camsim_pid= recorder_pid= helper_pid= own_prefix=
cleanup() {
  [ -n "$recorder_pid" ] && kill -KILL "$recorder_pid" 2>/dev/null
  [ -n "$camsim_pid" ] && kill "$camsim_pid" 2>/dev/null
  [ -n "$helper_pid" ] && kill "$helper_pid" 2>/dev/null
  wait 2>/dev/null
  if [ -n "$own_prefix" ]; then
    # The prefix's server ends with the prefix (it would linger a few seconds).
    local server
    server=$(dirname "$wine")/wineserver
    [ -x "$server" ] || server=$(command -v wineserver || true)
    [ -z "$server" ] || "$server" -k 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# A prefix of the test's own, with nothing on a screen: a new prefix would
# offer to install Mono and Gecko there and wait for an answer.
use_own_prefix() {
  export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  unset DISPLAY WAYLAND_DISPLAY
  own_prefix=1
}

# start_camsim CAMSIM PORT [OPTION...]: camsim on PORT of a free 127.0.x.y
# (127.0.0.1 is left to everything else on the machine); sets address and
# camsim_pid.
start_camsim() {
  local program=$1 port=$2
  shift 2
  for _ in $(seq 1 20); do
    address=127.0.$((RANDOM % 200 + 20)).$((RANDOM % 250 + 2))
    "$program" --bind "$address" --port "$port" "$@" >/dev/null 2>"$work/camsim.err" &
    camsim_pid=$!
    for _ in $(seq 1 50); do
      if (exec 3<>"/dev/tcp/$address/$port") 2>/dev/null; then return 0; fi
      kill -0 "$camsim_pid" 2>/dev/null || break
      sleep 0.1
    done
    kill "$camsim_pid" 2>/dev/null || true
    wait "$camsim_pid" 2>/dev/null || true
    camsim_pid=
  done
  fail "camsim did not start: $(head -1 "$work/camsim.err")"
}
