#!/usr/bin/env bash
# CTest netlab_topologies: the routed profiles behave as their names promise.
#   nat            a reaches b through r; b sees r's address and a's own
#                  source port (the mapping keeps it when it can)
#   nat-symmetric  as nat, but the source port is replaced
#   proxyonly      a reaches b only through the HTTP proxy on r; its UDP is
#                  dropped and direct TCP gets nowhere
# Exits 77 (skipped) without root, network namespaces or iptables.
# Usage: topologies.sh LAB_SH
set -euo pipefail
lab=$1

skip() { echo "netlab_topologies: skipped: $*"; exit 77; }
fail() { echo "netlab_topologies: FAILED: $*" >&2; exit 1; }

[[ $(id -u) -eq 0 ]] || skip "needs root"
command -v ip >/dev/null || skip "no ip command (iproute2)"
command -v iptables >/dev/null || skip "no iptables"
probe="zofprobe$$"
ip netns add "$probe" 2>/dev/null || skip "cannot create network namespaces"
ip netns del "$probe"
for tool in ping iperf3 jq tinyproxy; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/setup.sh installs it)"
done

name="zoftopo$$"
export ZOF_LAB="$name"
server_pid=""
cleanup() {
  [[ -z "$server_pid" ]] || kill "$server_pid" 2>/dev/null || true
  "$lab" down "$name" >/dev/null 2>&1 || true
}
trap cleanup EXIT

start_server() {
  "$lab" exec b iperf3 -s -1 -B 10.77.0.2 -J >"$1" 2>&1 &
  server_pid=$!
  for _ in $(seq 50); do
    "$lab" exec b ss -Hltn 'sport = :5201' | grep -q . && return 0
    sleep 0.1
  done
  fail "iperf3 server did not start"
}

# A short UDP stream from a, source port 40000; prints "address port" of
# the stream as b saw it.
udp_seen_from() {
  local report
  report=$(mktemp)
  start_server "$report"
  timeout 20 "$lab" exec a iperf3 -c 10.77.0.2 -u -b 1M -l 200 -k 20 --cport 40000 >/dev/null 2>&1 ||
    fail "UDP test from a failed"
  wait "$server_pid" || true
  server_pid=""
  jq -r '.start.connected[0] | "\(.remote_host) \(.remote_port)"' "$report"
  rm -f "$report"
}

for profile in nat nat-symmetric; do
  "$lab" up "$profile" "$name" >/dev/null || fail "$profile did not come up"
  "$lab" exec a ping -q -c 2 -i 0.2 -W 2 10.77.0.2 >/dev/null || fail "$profile: no ping from a to b"
  ! "$lab" exec b ping -q -c 1 -W 1 10.78.0.2 >/dev/null 2>&1 || fail "$profile: b reached a's private address"
  read -r seen_host seen_port <<<"$(udp_seen_from)"
  [[ "$seen_host" == 10.77.0.1 ]] || fail "$profile: b saw the stream from $seen_host, not the router"
  if [[ "$profile" == nat ]]; then
    [[ "$seen_port" == 40000 ]] || fail "nat: source port 40000 became $seen_port"
  else
    [[ "$seen_port" != 40000 ]] || fail "nat-symmetric: source port 40000 was kept"
  fi
  echo "netlab_topologies: $profile: b saw a's port 40000 as $seen_host:$seen_port"
done

"$lab" up proxyonly "$name" >/dev/null || fail "proxyonly did not come up"
report=$(mktemp)
start_server "$report"
# Through the proxy: CONNECT to b's iperf3 port is answered 200.
answer=$("$lab" exec a timeout 5 bash -c '
  exec 3<>/dev/tcp/10.78.0.1/8888
  printf "CONNECT 10.77.0.2:5201 HTTP/1.1\r\nHost: 10.77.0.2:5201\r\n\r\n" >&3
  head -n1 <&3' || true)
[[ "$answer" == *" 200 "* ]] || fail "proxyonly: CONNECT through the proxy answered \"$answer\""
kill "$server_pid" 2>/dev/null || true
wait "$server_pid" 2>/dev/null || true
server_pid=""
rm -f "$report"
! "$lab" exec a timeout 2 bash -c 'exec 3<>/dev/tcp/10.77.0.2/5201' 2>/dev/null ||
  fail "proxyonly: direct TCP from a reached b"
! "$lab" exec a bash -c 'echo x >/dev/udp/10.78.0.1/9' 2>/dev/null || fail "proxyonly: UDP left a"
"$lab" exec a bash -c 'echo x >/dev/udp/127.0.0.1/9' || fail "proxyonly: UDP on loopback is blocked"
echo "netlab_topologies: proxyonly: only the proxy reaches b; UDP is dropped"
