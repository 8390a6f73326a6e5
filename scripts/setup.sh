#!/usr/bin/env bash
# Installs the Debian and npm packages the build and the tests need. Idempotent:
# when everything is present it only checks and returns.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config ccache git
  libboost1.81-dev libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev libsodium-dev libssl-dev
  libzxing-dev libstb-dev libbrotli-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  nodejs npm
  b3sum qrencode openssl iproute2 iptables iputils-ping iperf3 jq tinyproxy
  libgtk-3-dev libwebkit2gtk-4.1-dev libx11-dev webkit2gtk-driver xvfb xauth xdotool xclip xdg-utils x11-utils
)
if [[ "${1:-}" == "--fuzz" ]]; then
  # llvm-16 brings the symbolizer that turns sanitizer reports into file:line.
  packages+=(clang-16 libclang-rt-16-dev lld-16 llvm-16)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# Node's own build brings npm; the Debian npm package is only needed without it.
if command -v npm >/dev/null 2>&1; then
  filtered=()
  for p in "${missing[@]}"; do [[ "$p" == npm || "$p" == nodejs ]] || filtered+=("$p"); done
  missing=("${filtered[@]}")
fi

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The interface's npm packages: `npm ci` again only when ui/package-lock.json
# changed since the last install (its hash is kept inside node_modules, so a
# removed node_modules installs afresh too).
root=$(cd "$(dirname "$0")/.." && pwd)
if [[ -f "$root/ui/package-lock.json" ]]; then
  stamp=$root/ui/node_modules/.zof-lock-sha256
  want=$(sha256sum "$root/ui/package-lock.json" | cut -d' ' -f1)
  if [[ ! -f "$stamp" || "$(cat "$stamp")" != "$want" ]]; then
    echo "setup: installing the interface's npm packages (npm ci in ui/)"
    (cd "$root/ui" && npm ci --no-audit --no-fund --loglevel=error)
    printf '%s\n' "$want" >"$stamp"
  fi
fi
