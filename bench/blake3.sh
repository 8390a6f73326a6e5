#!/usr/bin/env bash
# Our BLAKE3 against b3sum, in one run:
#  - a 2 GiB file of random data in the page cache, hashed by b3sum
#    (--no-mmap, --no-mmap on one thread, and its default mmap mode) and by
#    our file hashing (one thread and all threads, with and without outboard),
#    the tools taking turns, three rounds;
#  - a 1 GiB buffer in memory (blake3_bench memory): hashing and outboard on
#    one and all threads, and the decoder's verification rate.
# Prints each figure (GB/s, median of 3; also GB per CPU-second, which stays
# meaningful when other work shares the machine) and the ratios.
# Usage: bench/blake3.sh [--keep] [--build DIR]
#   --keep       keep the 2 GiB file (/tmp/zof-blake3-bench.bin) for next time
#   --build DIR  build tree to use (default: build/)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build
keep=0
while (($#)); do
  case "$1" in
    --keep) keep=1; shift ;;
    --build) build=$2; shift 2 ;;
    *) echo "usage: bench/blake3.sh [--keep] [--build DIR]" >&2; exit 2 ;;
  esac
done

command -v b3sum >/dev/null || { echo "blake3.sh: b3sum is missing (scripts/setup.sh installs it)" >&2; exit 1; }
[[ -f "$build/build.ninja" ]] || cmake -S "$root" -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target blake3_bench >/dev/null
bench=$build/bench/blake3_bench

file=/tmp/zof-blake3-bench.bin
size=$((2 << 30))
work=$(mktemp -d)
cleanup() {
  rm -rf "$work"
  ((keep)) || rm -f "$file"
}
trap cleanup EXIT
if [[ ! -f "$file" || $(stat -c %s "$file") -ne $size ]]; then
  echo "creating $file (2 GiB of random data)"
  head -c $size /dev/urandom >"$file"
fi
cat "$file" >/dev/null  # into the page cache

tools=(
  "b3sum_nommap|b3sum --no-mmap $file"
  "b3sum_nommap_1t|b3sum --no-mmap --num-threads 1 $file"
  "b3sum_mmap|b3sum $file"
  "ours_1t|$bench file $file --threads 1"
  "ours_all|$bench file $file --threads 0"
  "ours_1t_outboard|$bench file $file --threads 1 --outboard"
  "ours_all_outboard|$bench file $file --threads 0 --outboard"
)
TIMEFORMAT='%R %U %S'
for round in 1 2 3; do
  for t in "${tools[@]}"; do
    name=${t%%|*}
    read -r -a cmd <<<"${t#*|}"
    { time "${cmd[@]}" >"$work/$name.out"; } 2>>"$work/$name.times"
    cut -d' ' -f1 "$work/$name.out" >>"$work/hashes"
  done
done
if [[ $(sort -u "$work/hashes" | wc -l) -ne 1 ]]; then
  echo "blake3.sh: the tools disagree on the hash:" >&2
  sort "$work/hashes" | uniq -c >&2
  exit 1
fi

# Median of the three rounds by elapsed time: "wall user sys".
median() { sort -n "$work/$1.times" | sed -n 2p; }
echo "2 GiB file in the page cache (hash $(head -1 "$work/hashes")):"
printf '  %-20s %8s %12s\n' tool "GB/s" "GB/cpu-s"
for t in "${tools[@]}"; do
  name=${t%%|*}
  read -r w u s <<<"$(median "$name")"
  awk -v n="$name" -v w="$w" -v c="$(awk -v u="$u" -v s="$s" 'BEGIN{print u+s}')" -v b="$size" \
    'BEGIN{printf "  %-20s %8.2f %12.2f\n", n, b/w/1e9, b/c/1e9}'
  eval "wall_$name=$w cpu_$name=$(awk -v u="$u" -v s="$s" 'BEGIN{print u+s}')"
done

echo
echo "1 GiB in memory:"
"$bench" memory --size $((1 << 30)) | tee "$work/memory" | sed 's/^/  /'
mem() { awk -v k="$1" -v f="$2" '$1==k{print $f}' "$work/memory"; }

ratio() { awk -v a="$1" -v b="$2" 'BEGIN{printf "%.2f", a/b}'; }
echo
echo "Ratios (elapsed time; by CPU time in brackets):"
echo "  ours 1 thread / b3sum --no-mmap:              $(ratio "$wall_b3sum_nommap" "$wall_ours_1t") ($(ratio "$cpu_b3sum_nommap" "$cpu_ours_1t"))   target >= 0.9"
echo "  ours 1 thread / b3sum --no-mmap, 1 thread:    $(ratio "$wall_b3sum_nommap_1t" "$wall_ours_1t") ($(ratio "$cpu_b3sum_nommap_1t" "$cpu_ours_1t"))"
echo "  ours all threads / b3sum --no-mmap:           $(ratio "$wall_b3sum_nommap" "$wall_ours_all")   target >= 1.0"
echo "  ours all threads / b3sum (mmap, all threads): $(ratio "$wall_b3sum_mmap" "$wall_ours_all")"
echo "  outboard cost, file, 1 thread:    $(awk -v a="$wall_ours_1t_outboard" -v b="$wall_ours_1t" 'BEGIN{printf "%+.1f%%", (a/b-1)*100}') ($(awk -v a="$cpu_ours_1t_outboard" -v b="$cpu_ours_1t" 'BEGIN{printf "%+.1f%%", (a/b-1)*100}'))   target <= 5%"
echo "  outboard cost, file, all threads: $(awk -v a="$wall_ours_all_outboard" -v b="$wall_ours_all" 'BEGIN{printf "%+.1f%%", (a/b-1)*100}')"
echo "  outboard cost, memory, 1 thread:  $(awk -v a="$(mem tree_hash_1t 2)" -v b="$(mem outboard_1t 2)" 'BEGIN{printf "%+.1f%%", (a/b-1)*100}') ($(awk -v a="$(mem tree_hash_1t 3)" -v b="$(mem outboard_1t 3)" 'BEGIN{printf "%+.1f%%", (a/b-1)*100}'))"
echo "  decoder (64 KiB reads) / hashing, 1 thread:   $(ratio "$(mem decode_64k 2)" "$(mem tree_hash_1t 2)") ($(ratio "$(mem decode_64k 3)" "$(mem tree_hash_1t 3)"))   target >= 0.8"
