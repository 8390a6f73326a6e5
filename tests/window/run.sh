#!/usr/bin/env bash
# Runs one window test file (node:test) when the machine can: Xvfb,
# WebKitWebDriver and Node 20 or later; otherwise exits 77 (CTest: skipped).
set -euo pipefail
for tool in Xvfb WebKitWebDriver node xdotool xclip; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "skipped: $tool is not installed (scripts/setup.sh installs it)"
    exit 77
  fi
done
major=$(node -p 'process.versions.node.split(".")[0]')
if ((major < 20)); then
  echo "skipped: node $major is too old (20 or later)"
  exit 77
fi
exec node --test --test-concurrency=1 --test-reporter=spec "$@"
