#!/usr/bin/env bash
# Builds every libFuzzer target with clang 16 (+ AddressSanitizer and UBSan,
# in the sanitizer tree of scripts/sanitizer_tree.sh) and runs each for a
# bounded time. Any crash fails the script.
# Usage: scripts/fuzz.sh [--seconds N] [target...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=8
targets=()
while (($#)); do
  case "$1" in
    --seconds) seconds=$2; shift 2 ;;
    *) targets+=("$1"); shift ;;
  esac
done

# The fuzz targets live in the sanitizer tree that test.sh also uses; run on
# their own, only they are built there.
# shellcheck source=sanitizer_tree.sh
source "$root/scripts/sanitizer_tree.sh"
dir=$sanitizer_dir
options=("${sanitizer_options[@]}")
"$root/scripts/build.sh" "$dir" "${options[@]}" --configure-only >/dev/null
all=$(cat "$dir/fuzz_targets.txt")
((${#targets[@]})) || read -r -a targets <<<"$all"
target_args=()
for t in "${targets[@]}"; do target_args+=(--target "$t"); done
"$root/scripts/build.sh" "$dir" "${options[@]}" "${target_args[@]}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for t in "${targets[@]}"; do
  corpus=$work/$t
  mkdir -p "$corpus"
  seeds=()
  [[ -d "$root/fuzz/corpus/$t" ]] && seeds=("$root/fuzz/corpus/$t")
  echo "fuzz: $t for ${seconds}s"
  (cd "$work" && "$dir/$t" -max_total_time="$seconds" -max_len=65536 -rss_limit_mb=2048 \
    -print_final_stats=0 "$corpus" "${seeds[@]}" 2>"$work/$t.log") || {
    tail -50 "$work/$t.log"
    echo "fuzz: $t FAILED"
    exit 1
  }
  grep -E '^#[0-9]+.*DONE' "$work/$t.log" | tail -1 || true
done
