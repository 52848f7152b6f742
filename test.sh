#!/usr/bin/env bash
# Installs what is missing, then builds and runs the whole test suite twice:
# a normal build and an AddressSanitizer + UndefinedBehaviorSanitizer build.
# Then the Windows build (mingw-w64) with its tests under Wine, and a fuzz
# smoke run: every libFuzzer target briefly on its seed corpus.
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps.sh

jobs=${JOBS:-2}
status=0
run_build() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DNETCAM_WERROR=ON "$@" >/dev/null || return 1
  cmake --build "$dir" -j"$jobs" || return 1
  (cd "$dir" && QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j"$jobs" --timeout 300)
}

times=()
stage() {
  local name=$1; shift
  echo "== $name"
  local start=$SECONDS
  "$@" || status=1
  times+=("$(printf '%-40s %4d s' "$name" $((SECONDS - start)))")
}

stage "normal build" run_build build/test -DCMAKE_BUILD_TYPE=RelWithDebInfo
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  stage "sanitizer build (ASan + UBSan)" \
  run_build build/asan -DCMAKE_BUILD_TYPE=Debug -DNETCAM_SANITIZE=ON -DNETCAM_BENCH=OFF
# The tests run under Wine in a prefix inside build/windows; recorder.exe
# records from the camera simulator of the normal build.
stage "Windows build under Wine" \
  run_build build/windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=Release \
  -DNETCAM_BENCH=OFF -DNETCAM_LINUX_CAMSIM="$PWD/build/test/tools/camsim/camsim"
stage "fuzz smoke (clang, libFuzzer)" bench/fuzz.sh "${FUZZ_SECONDS:-15}"
echo "== time per stage"
printf '%s\n' "${times[@]}"
exit $status
