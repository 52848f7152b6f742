#!/usr/bin/env bash
# Installs what is missing, then builds and runs the whole test suite twice:
# a normal build and an AddressSanitizer + UndefinedBehaviorSanitizer build.
# Then a fuzz smoke run: every libFuzzer target briefly on its seed corpus.
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps.sh

jobs=${JOBS:-2}
status=0
run_build() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DNETCAM_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
  (cd "$dir" && QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j"$jobs" --timeout 300) || status=1
}

echo "== normal build"
run_build build/test -DCMAKE_BUILD_TYPE=RelWithDebInfo
echo "== sanitizer build (ASan + UBSan)"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_build build/asan -DCMAKE_BUILD_TYPE=Debug -DNETCAM_SANITIZE=ON -DNETCAM_BENCH=OFF
echo "== fuzz smoke (clang, libFuzzer)"
bench/fuzz.sh "${FUZZ_SECONDS:-15}" || status=1
exit $status
