#!/usr/bin/env bash
# Screenshots of the interface's main states (Send idle, sharing with the QR
# code, delivered; Receive with a preview, part-way, paused, finished; the
# diagnostics and quit dialogs), taken from the real application under Xvfb.
# Builds what it needs in build-test/ and writes build-test/screenshots/*.png.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh" >&2
"$root/scripts/build.sh" "$root/build-test" -DZOF_WERROR=ON -DZOF_TEST_HOOKS=ON \
  --target zof --target zof-relay --target zof_xtool >&2
bin=$root/build-test
ZOF_BINARY=$bin/src/cli/zof ZOF_RELAY_BINARY=$bin/src/relay/zof-relay ZOF_XTOOL=$bin/tests/window/zof_xtool \
  node "$root/tests/window/screenshots.mjs" "$bin/screenshots"
