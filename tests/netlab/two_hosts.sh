#!/usr/bin/env bash
# CTest netlab_two_hosts: a full ticket between two computers with default
# settings on both sides. Two namespaces (each with its own loopback) joined
# by a 1 Gbit/s link with 20 ms of round trip (on an unshaped link the real
# sender can answer before anything local and hide faults), a zof-relay on
# the sender's side, `zof send --full` in b and `zof receive` in a, both on
# the default UDP port. The ticket must name only addresses that mean
# something to the other computer, the file must arrive bit-identical, and
# the connection must go direct.
# Exits 77 (skipped) without root, network namespaces or TUN.
# Usage: two_hosts.sh LAB_SH LINKEMU_BINARY ZOF_BINARY ZOF_RELAY_BINARY
set -euo pipefail
lab=$1
export ZOF_LINKEMU=$2
zof=$3
relay=$4

skip() { echo "netlab_two_hosts: skipped: $*"; exit 77; }
fail() { echo "netlab_two_hosts: FAILED: $*" >&2; exit 1; }

[[ $(id -u) -eq 0 ]] || skip "needs root"
command -v ip >/dev/null || skip "no ip command (iproute2)"
[[ -c /dev/net/tun ]] || skip "no /dev/net/tun"
probe="zofprobe$$"
ip netns add "$probe" 2>/dev/null || skip "cannot create network namespaces"
ip netns del "$probe"
command -v openssl >/dev/null || fail "openssl is missing (scripts/setup.sh installs it)"

name="zof2h$$"
export ZOF_LAB="$name"
work=$(mktemp -d)
pids=()
ok=0
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  if [[ "$ok" != 1 ]]; then
    for f in relay.err send.out send.err recv.out recv.err; do
      [[ -f "$work/$f" ]] && { echo "--- $f" >&2; tail -n 40 "$work/$f" >&2; }
    done
  fi
  "$lab" down "$name" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

"$lab" up gig20 "$name" >/dev/null || fail "the lab did not come up"
in_a() { ip netns exec "$name-a" "$@"; }
in_b() { ip netns exec "$name-b" "$@"; }

# A throwaway certificate authority that only these processes trust.
(
  cd "$work"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj '/CN=zof lab CA' \
    -keyout ca.key -out ca.pem 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj '/CN=relay' \
    -keyout relay.key -out relay.csr 2>/dev/null
  printf 'subjectAltName=IP:10.77.0.2\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' >relay.ext
  openssl x509 -req -days 1 -in relay.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out relay.pem \
    -extfile relay.ext 2>/dev/null
)

in_b "$relay" --listen 10.77.0.2:443 --cert "$work/relay.pem" --key "$work/relay.key" 2>"$work/relay.err" &
pids+=($!)
for _ in $(seq 100); do grep -q "listening on" "$work/relay.err" && break; sleep 0.1; done
grep -q "listening on" "$work/relay.err" || fail "zof-relay did not start"

# Each computer has its own home; neither sets ZOF_PORT, so both use 7823.
side_env() {
  local home=$work/home-$1
  mkdir -p "$home/tmp"
  echo "HOME=$home XDG_DATA_HOME=$home/data TMPDIR=$home/tmp SSL_CERT_FILE=$work/ca.pem ZOF_RELAY_URL=https://10.77.0.2"
}
mkdir -p "$work/out"
head -c $((3 * 1024 * 1024 + 12345)) /dev/urandom >"$work/data.bin"

# shellcheck disable=SC2046 # side_env prints NAME=VALUE words without spaces
in_b env -u ZOF_PORT $(side_env b) "$zof" send "$work/data.bin" --full >"$work/send.out" 2>"$work/send.err" &
pids+=($!)
ticket=""
for _ in $(seq 300); do
  ticket=$(grep -m1 '^blob' "$work/send.out" || true)
  [[ -n "$ticket" ]] && break
  sleep 0.1
done
[[ -n "$ticket" ]] || fail "no ticket from zof send"

# shellcheck disable=SC2046
in_a env -u ZOF_PORT $(side_env a) timeout 120 "$zof" receive "$ticket" --dir "$work/out" \
  >"$work/recv.out" 2>"$work/recv.err" || fail "zof receive failed"
# Only addresses another computer can use, and the sender's on the default port.
# shellcheck disable=SC2046
addresses=$(in_a env $(side_env a) "$zof" inspect "$ticket" | jq -r '.addrs[]')
[[ -n "$addresses" ]] || fail "the full ticket names no direct address"
if grep -Eq '^(127\.|\[::1\]|\[fe80|169\.254\.)' <<<"$addresses"; then
  fail "the ticket names loopback or link-local addresses: $(tr '\n' ' ' <<<"$addresses")"
fi
grep -qx '10.77.0.2:7823' <<<"$addresses" || fail "the ticket lacks 10.77.0.2:7823: $(tr '\n' ' ' <<<"$addresses")"

cmp -s "$work/data.bin" "$work/out/data.bin" || fail "the received file differs"

# The sender reports every path its receiver uses; the last must be direct.
for _ in $(seq 50); do grep -q '^Connection: ' "$work/send.out" && break; sleep 0.1; done
last_path=$(grep '^Connection: ' "$work/send.out" | tail -n1 | cut -d' ' -f2)
[[ "$last_path" == direct ]] || fail "the connection went '${last_path:-nowhere}', not direct"
for _ in $(seq 100); do grep -q '^Sharing ended' "$work/send.out" && break; sleep 0.1; done
grep -q '^Sharing ended' "$work/send.out" || fail "the share did not end after its one download"

ok=1
echo "netlab_two_hosts: $(stat -c %s "$work/data.bin") bytes arrived bit-identical, direct; ticket addresses: $(tr '\n' ' ' <<<"$addresses")"
