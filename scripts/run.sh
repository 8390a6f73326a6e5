#!/usr/bin/env bash
# Builds zof and starts it with the given arguments.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh" "$root/build" >&2
exec "$root/build/src/cli/zof" "$@"
