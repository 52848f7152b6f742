#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz with clang (build/fuzz) and runs
# each for SECONDS (default 60), one after the other, on a scratch copy of its
# seed corpus. Prints executions and coverage per target; exits non-zero when
# a target crashed (the input that did it is kept and named).
#
#   bench/fuzz.sh [SECONDS] [TARGET...]
#   KEEP_GOING=1 bench/fuzz.sh 600 fuzz_coders  # past crashes (libFuzzer fork mode)
#   MERGE=1 bench/fuzz.sh 300                   # new interesting inputs into the seeds
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift || true
jobs=${JOBS:-2}
build=build/fuzz
run=$build/run

CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DNETCAM_WERROR=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNETCAM_FUZZ=ON -DNETCAM_TESTS=OFF \
  -DNETCAM_BENCH=OFF -DNETCAM_GUI=OFF >/dev/null
cmake --build "$build" -j"$jobs" --target fuzz_all

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for dir in tests/fuzz/corpus/*/; do targets+=("$(basename "$dir")"); done
fi

# A hostile length must show as a crash, not as a machine out of memory.
options=(-max_total_time="$seconds" -timeout=10 -max_len=4096 -malloc_limit_mb=1024
         -rss_limit_mb=2048 -print_final_stats=1)
if [ "${KEEP_GOING:-0}" = 1 ]; then
  options+=(-fork=1 -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1)
fi

status=0
results=()
for t in "${targets[@]}"; do
  bin=$build/tests/fuzz/$t
  seeds=tests/fuzz/corpus/$t
  work=$run/$t
  rm -rf "$work"
  mkdir -p "$work/corpus" "$work/crashes"
  cp "$seeds"/* "$work/corpus/"
  echo "== $t: ${seconds}s"
  rc=0
  (cd "$work" && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
     "$OLDPWD/$bin" "${options[@]}" -artifact_prefix=crashes/ corpus >log 2>&1) || rc=$?
  # The last progress line holds the final coverage; executions come from the
  # final statistics (fork mode only prints the progress lines).
  last=$(grep -E '(DONE|#[0-9]+:?) .*cov: ' "$work/log" | tail -1 || true)
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log" | tail -1)
  [ -n "$execs" ] || execs=$(sed -n 's/^#\([0-9]*\):\{0,1\} .*/\1/p' <<<"$last")
  cov=$(sed -n 's/.*cov: \([0-9]*\).*/\1/p' <<<"$last")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
  crashes=$(find "$work/crashes" -type f | wc -l)
  verdict=ok
  if [ "$rc" -ne 0 ] || [ "$crashes" -gt 0 ]; then
    verdict="CRASH ($crashes inputs in $work/crashes, log $work/log)"
    # What each saved input does, once more on its own (fork mode keeps no
    # child output in the log).
    find "$work/crashes" -type f | head -10 | while read -r input; do
      why=$(timeout 60 "$bin" -malloc_limit_mb=1024 -rss_limit_mb=2048 "$input" 2>&1 |
        grep -m1 -E 'fuzz check failed|SUMMARY: ' || true)
      echo "   $(basename "$input"): ${why:-no longer fails}"
    done
    status=1
  fi
  results+=("$(printf '%-18s execs %-10s cov %-6s ft %-6s %s' "$t" "${execs:-?}" "${cov:-?}" \
    "${ft:-?}" "$verdict")")
  if [ "${MERGE:-0}" = 1 ]; then
    "$bin" -merge=1 -max_len=4096 "$seeds" "$work/corpus" >"$work/merge.log" 2>&1 || true
  fi
done

echo "== fuzz results (${seconds}s per target)"
printf '%s\n' "${results[@]}"
exit $status
