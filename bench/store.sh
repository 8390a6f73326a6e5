#!/usr/bin/env bash
# The blob store against the reference tools, in one run, on a 2 GiB file of
# random data in the page cache:
#  - import in reference mode (one read pass that hashes and builds the
#    outboard) and in copy mode (an in-kernel copy, hashed right behind it)
#    against `b3sum --no-mmap` hashing the same file;
#  - export of the blob into a new file against `cp --reflink=auto` of the
#    blob's data file (the same bytes from the same file).
# Three rounds with the tools taking turns; medians of elapsed time, every
# run listed too. Outputs are deleted right after each run (their dirty pages
# go with them).
# Usage: bench/store.sh [--keep] [--build DIR]
#   --keep       keep the 2 GiB file (/tmp/zof-store-bench.bin) for next time
#   --build DIR  build tree to use (default: build/)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build
keep=0
while (($#)); do
  case "$1" in
    --keep) keep=1; shift ;;
    --build) build=$2; shift 2 ;;
    *) echo "usage: bench/store.sh [--keep] [--build DIR]" >&2; exit 2 ;;
  esac
done

command -v b3sum >/dev/null || { echo "store.sh: b3sum is missing (scripts/setup.sh installs it)" >&2; exit 1; }
[[ -f "$build/build.ninja" ]] || cmake -S "$root" -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target store_bench >/dev/null
bench=$build/bench/store_bench

file=/tmp/zof-store-bench.bin
size=$((2 << 30))
work=$(mktemp -d "${TMPDIR:-/tmp}/zof-store-bench-XXXXXX")
cleanup() {
  rm -rf "$work"
  ((keep)) || rm -f "$file"
}
trap cleanup EXIT
if [[ ! -f "$file" || $(stat -c %s "$file") -ne $size ]]; then
  echo "creating $file (2 GiB of random data)"
  head -c $size /dev/urandom >"$file"
fi
# Into the page cache the way a file read from disk gets there (read-ahead,
# large folios): how a file was written changes the cost of reading it from
# the cache severalfold here, so every input is dropped from the cache and
# read back first.
recache() {
  sync "$1"
  dd if="$1" iflag=nocache count=0 status=none
  cat "$1" >/dev/null
}
recache "$file"

# The blob the export runs read, imported once (untimed).
"$bench" import "$file" --store "$work/export-store" --mode copy >"$work/export.hash"
hash=$(cut -d' ' -f1 "$work/export.hash")
blob=$work/export-store/blobs/$hash.data
recache "$blob"
sync

tools=(
  "b3sum_nommap|b3sum --no-mmap $file"
  "import_copy|$bench import $file --store $work/s --mode copy"
  "import_ref|$bench import $file --store $work/s --mode ref"
  "cp_reflink|cp --reflink=auto $blob $work/out"
  "export|$bench export --store $work/export-store --hash $hash --to $work/out"
)
TIMEFORMAT='%R %U %S'
for round in 1 2 3; do
  for t in "${tools[@]}"; do
    name=${t%%|*}
    read -r -a cmd <<<"${t#*|}"
    rm -rf "$work/s" "$work/out"
    sync
    { time "${cmd[@]}" >"$work/$name.out"; } 2>>"$work/$name.times"
    case $name in
      b3sum_nommap | import_*) cut -d' ' -f1 "$work/$name.out" >>"$work/hashes" ;;
      cp_reflink | export) cmp -s "$file" "$work/out" || { echo "store.sh: $name wrote different bytes" >&2; exit 1; } ;;
    esac
  done
done
rm -rf "$work/s" "$work/out"
if [[ $(sort -u "$work/hashes" | wc -l) -ne 1 || $(head -1 "$work/hashes") != "$hash" ]]; then
  echo "store.sh: the hashes disagree:" >&2
  sort "$work/hashes" | uniq -c >&2
  exit 1
fi

# Median of the three rounds by elapsed time: "wall user sys".
median() { sort -n "$work/$1.times" | sed -n 2p; }
echo "2 GiB file in the page cache (hash $hash), medians of 3:"
printf '  %-14s %8s %8s %10s\n' tool "seconds" "GB/s" "cpu-s"
for t in "${tools[@]}"; do
  name=${t%%|*}
  read -r w u s <<<"$(median "$name")"
  awk -v n="$name" -v w="$w" -v c="$(awk -v u="$u" -v s="$s" 'BEGIN{print u+s}')" -v b="$size" \
    'BEGIN{printf "  %-14s %8.2f %8.2f %10.2f\n", n, w, b/w/1e9, c}'
  eval "wall_$name=$w cpu_$name=$(awk -v u="$u" -v s="$s" 'BEGIN{print u+s}')"
done

echo "  every run (elapsed user sys):"
for t in "${tools[@]}"; do
  name=${t%%|*}
  printf '    %-14s %s\n' "$name" "$(paste -sd'|' "$work/$name.times" | sed 's/|/  |  /g')"
done

ratio() { awk -v a="$1" -v b="$2" 'BEGIN{printf "%.2f", a/b}'; }
echo
echo "Ratios (time of the reference / time of ours, higher is better; by CPU time in brackets,"
echo "which stays meaningful when other work shares the machine):"
echo "  import, copy mode      / b3sum --no-mmap:    $(ratio "$wall_b3sum_nommap" "$wall_import_copy") ($(ratio "$cpu_b3sum_nommap" "$cpu_import_copy"))   target >= 0.8"
echo "  import, reference mode / b3sum --no-mmap:    $(ratio "$wall_b3sum_nommap" "$wall_import_ref") ($(ratio "$cpu_b3sum_nommap" "$cpu_import_ref"))   target >= 0.9"
echo "  export                 / cp --reflink=auto:  $(ratio "$wall_cp_reflink" "$wall_export") ($(ratio "$cpu_cp_reflink" "$cpu_export"))   target >= 0.9"
echo "Load average at the end: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
