#!/usr/bin/env bash
# Builds and runs every test: the unit and integration tests through CTest,
# then (in full mode, the default) the same tests under AddressSanitizer and
# UndefinedBehaviorSanitizer and a short bounded run of every fuzz target.
# Usage: scripts/test.sh [--quick]   (--quick: the plain build's tests only)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
mode=${1:-full}
jobs=$(nproc)

if [[ "$mode" == "--quick" ]]; then
  "$root/scripts/setup.sh"
else
  "$root/scripts/setup.sh" --fuzz
fi

step() { echo; echo "==== $*"; }

step "build with the test hooks (warnings are errors)"
"$root/scripts/build.sh" "$root/build-test" -DZOF_WERROR=ON -DZOF_TEST_HOOKS=ON
step "tests"
(cd "$root/build-test" && ctest --output-on-failure -j "$jobs" --timeout 600)

[[ "$mode" == "--quick" ]] && exit 0

step "build with AddressSanitizer + UndefinedBehaviorSanitizer"
"$root/scripts/build.sh" "$root/build-asan" -DZOF_WERROR=ON -DZOF_TEST_HOOKS=ON -DZOF_SANITIZE=ON \
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-O1
step "tests under sanitizers"
(cd "$root/build-asan" && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --output-on-failure -j "$jobs" --timeout 1200)

step "fuzz targets"
"$root/scripts/fuzz.sh" --seconds "${ZOF_FUZZ_SECONDS:-8}"
