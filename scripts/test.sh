#!/usr/bin/env bash
# Builds and runs every test: the unit and integration tests through CTest,
# then (in full mode, the default) the same tests under AddressSanitizer and
# UndefinedBehaviorSanitizer and a short bounded run of every fuzz target,
# both from one clang tree.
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
step "tests (the window tests among them: ctest -L window)"
(cd "$root/build-test" && ctest --output-on-failure -j "$jobs" --timeout 600)

[[ "$mode" == "--quick" ]] && exit 0

# The sanitizer tree (scripts/sanitizer_tree.sh): every test but the window
# tests under ASan + UBSan, then the fuzz targets built in the same tree. The
# shell's parts that read outside input (bridge messages, the single-instance
# hand-over, mimeapps.list) need no GTK and are built and tested here too.
# shellcheck source=sanitizer_tree.sh
source "$root/scripts/sanitizer_tree.sh"
step "build with AddressSanitizer + UndefinedBehaviorSanitizer (clang; the fuzz targets too)"
"$root/scripts/build.sh" "$sanitizer_dir" "${sanitizer_options[@]}"
step "tests under sanitizers"
symbolizer=/usr/lib/llvm-16/bin/llvm-symbolizer
if [[ -x "$symbolizer" ]]; then export ASAN_SYMBOLIZER_PATH=$symbolizer; fi
(cd "$sanitizer_dir" && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --output-on-failure -j "$jobs" --timeout 1200)

step "fuzz targets"
"$root/scripts/fuzz.sh" --seconds "${ZOF_FUZZ_SECONDS:-8}"
