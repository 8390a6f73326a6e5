#!/usr/bin/env bash
# CTest netlab_smoke: brings up an emulated 1 Gbit/s, 20 ms link between two
# fresh namespaces, checks that ping (IPv4 and IPv6), a TCP stream and UDP
# datagrams cross it through the emulator, and that taking the lab down leaves
# nothing behind. Exits 77 (skipped) without root, network namespaces or TUN.
# Usage: smoke.sh LAB_SH LINKEMU_BINARY
set -euo pipefail
lab=$1
export ZOF_LINKEMU=$2

skip() { echo "netlab_smoke: skipped: $*"; exit 77; }
fail() { echo "netlab_smoke: FAILED: $*" >&2; exit 1; }

[[ $(id -u) -eq 0 ]] || skip "needs root"
command -v ip >/dev/null || skip "no ip command (iproute2)"
[[ -c /dev/net/tun ]] || skip "no /dev/net/tun"
probe="zofprobe$$"
ip netns add "$probe" 2>/dev/null || skip "cannot create network namespaces"
ip netns del "$probe"
for tool in ping iperf3 jq; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/setup.sh installs it)"
done

name="zofsmoke$$"
export ZOF_LAB="$name"
server_pid=""
ok=0
cleanup() {
  [[ -z "$server_pid" ]] || kill "$server_pid" 2>/dev/null || true
  local log="${ZOF_LAB_STATE:-/run/zoflab}/$name/emu.log"
  if [[ "$ok" != 1 && -f "$log" ]]; then
    echo "netlab_smoke: emulator log:" >&2
    cat "$log" >&2
  fi
  "$lab" down "$name" >/dev/null 2>&1 || true
}
trap cleanup EXIT

"$lab" up gig20 "$name" || fail "the lab did not come up"
emu_pid=$(cat "${ZOF_LAB_STATE:-/run/zoflab}/$name/emu.pid")

"$lab" exec a ping -q -c 3 -i 0.2 -W 2 10.77.0.2 >/dev/null || fail "no IPv4 ping across"
"$lab" exec a ping -q -6 -c 3 -i 0.2 -W 2 fd77::2 >/dev/null || fail "no IPv6 ping across"

# iperf3 for one second a -> b; prints its JSON report.
iperf() {
  "$lab" exec b iperf3 -s -1 -B 10.77.0.2 >/dev/null 2>&1 &
  server_pid=$!
  for _ in $(seq 50); do
    "$lab" exec b ss -Hltn 'sport = :5201' | grep -q . && break
    sleep 0.1
  done
  timeout 20 "$lab" exec a iperf3 -c 10.77.0.2 -t 1 -J "$@" || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=""
}

tcp_bytes=$(iperf | jq '.end.sum_received.bytes // 0')
((tcp_bytes > 0)) || fail "no TCP data crossed the link"
udp_received=$(iperf -u -b 20M -l 1200 | jq '(.end.sum.packets // 0) - (.end.sum.lost_packets // 0)')
((udp_received > 0)) || fail "no UDP datagram crossed the link"

# The data went through the emulator, not around it.
stats=$("$lab" stats "$name")
forwarded=$(sed -nE 's/.*linkemu a->b: .* out ([0-9]+) packets.*/\1/p' <<<"$stats")
if [[ -z "$forwarded" ]] || ((forwarded < 1000)); then
  fail "the emulator forwarded too little: $stats"
fi

ok=1
"$lab" down "$name" >/dev/null 2>&1 || fail "taking the lab down failed"
state=$(cat "/proc/$emu_pid/stat" 2>/dev/null || echo "x) Z")
[[ "${state##*) }" == Z* ]] || fail "the emulator (pid $emu_pid) still runs after down"
! ip netns list | grep -q "^$name-" || fail "namespaces left after down"
"$lab" down "$name" >/dev/null 2>&1 || fail "a second down failed"
echo "netlab_smoke: TCP $tcp_bytes bytes and $udp_received UDP datagrams crossed; $forwarded packets a->b"
