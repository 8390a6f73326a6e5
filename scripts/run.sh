#!/usr/bin/env bash
# Builds the programs as users get them (build/, never with test hooks) and
# starts zof with the given arguments.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh" >&2
"$root/scripts/build.sh" "$root/build" --target zof --target zof-relay >&2
exec "$root/build/src/cli/zof" "$@"
