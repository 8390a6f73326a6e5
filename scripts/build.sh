#!/usr/bin/env bash
# Configures and builds one build tree.
# Usage: scripts/build.sh DIR [cmake options...] [--target NAME...] [--configure-only]
# A tree remembers the options it was configured with; asked for other
# options, it is configured afresh (objects are kept, so only what the
# change touches is rebuilt), never silently left as it was.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$root/build}
shift || true
options=()
targets=()
configure_only=0
while (($#)); do
  case "$1" in
    --target) targets+=("$2"); shift 2 ;;
    --configure-only) configure_only=1; shift ;;
    -*) options+=("$1"); shift ;;
    # A bare word after a target was once taken for a CMake option and
    # silently dropped: that target was never built.
    *) echo "build: unexpected argument '$1' (each target needs its own --target)" >&2; exit 2 ;;
  esac
done

stamp=$dir/zof-options.txt
wanted="${options[*]:-}"
if [[ ! -f "$dir/build.ninja" || ! -f "$stamp" ]]; then
  cmake -S "$root" -B "$dir" -G Ninja --fresh "${options[@]}"
elif [[ "$(cat "$stamp")" != "$wanted" ]]; then
  echo "build: $dir was configured with '$(cat "$stamp")', now '$wanted': configuring afresh"
  cmake -S "$root" -B "$dir" -G Ninja --fresh "${options[@]}"
fi
printf '%s' "$wanted" >"$stamp"
((configure_only)) && exit 0
if ((${#targets[@]})); then
  cmake --build "$dir" --target "${targets[@]}"
else
  cmake --build "$dir"
fi
