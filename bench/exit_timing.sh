#!/usr/bin/env bash
# How fast the terminal commands let go:
#   - `zof send` from Ctrl-C to exit, idle and right after a delivered
#     transfer (loopback, full ticket, no relay reachable);
#   - `zof receive` from Ctrl-C to exit while its relay's name does not
#     resolve: both commands run in a network namespace whose only name
#     server sits in a second namespace that drops every query, so
#     getaddrinfo would block for its whole time-out (5 s per try, two tries).
# Root is needed for the namespace. Prints one line per case, in seconds.
#   bench/exit_timing.sh [--build DIR] [--runs 3]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build
runs=3
while (($#)); do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    *) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2; exit 2 ;;
  esac
done
[[ $(id -u) -eq 0 ]] || { echo "exit_timing.sh: needs root (network namespace)" >&2; exit 1; }
zof=$build/src/cli/zof
[[ -x $zof ]] || { echo "exit_timing.sh: build $zof first (./scripts/run.sh --version)" >&2; exit 1; }

ns=zofdns$$
dns_ns=zofdnsb$$
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  ip netns del "$ns" 2>/dev/null || true
  ip netns del "$dns_ns" 2>/dev/null || true
  rm -rf "/etc/netns/$ns" "$work"
}
trap cleanup EXIT

# A namespace whose name server is reachable (it answers ARP) but drops
# every query: nothing ever answers and nothing says no.
ip netns add "$ns"
ip netns add "$dns_ns"
ip -n "$ns" link set lo up
ip -n "$ns" link add d0 type veth peer name d1 netns "$dns_ns"
ip -n "$ns" addr add 10.253.0.1/24 dev d0
ip -n "$ns" link set d0 up
ip -n "$dns_ns" addr add 10.253.0.53/24 dev d1
ip -n "$dns_ns" link set d1 up
ip netns exec "$dns_ns" iptables -A INPUT -p udp --dport 53 -j DROP
ip netns exec "$dns_ns" iptables -A INPUT -p tcp --dport 53 -j DROP
mkdir -p "/etc/netns/$ns"
echo "nameserver 10.253.0.53" >"/etc/netns/$ns/resolv.conf"

now() { date +%s.%N; }
secs() { python3 -c "import sys; print('%.3f' % (float(sys.argv[2]) - float(sys.argv[1])))" "$1" "$2"; }
wait_for() {  # file pattern limit_s
  local i
  for ((i = 0; i < $3 * 20; i++)); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.05; done
  echo "exit_timing.sh: no \"$2\" in $1 within $3 s" >&2
  tail -5 "$1" >&2
  exit 1
}
# interrupt PID: SIGINT, then the seconds until the process is gone, in
# $took (not printed: `wait` works only in the shell that started PID).
interrupt() {
  local t0 t1
  t0=$(now)
  kill -INT "$1"
  wait "$1" || true
  t1=$(now)
  took=$(secs "$t0" "$t1")
}

ticket_of() { sed -n '/Share this code/{n;p;q}' "$1"; }

head -c 8M /dev/urandom >"$work/data.bin"
env_of() {  # home: the environment of one side
  echo HOME="$work/$1" XDG_DATA_HOME="$work/$1/data" XDG_CONFIG_HOME="$work/$1/config" 
}

for ((r = 1; r <= runs; r++)); do
  rm -rf "$work/s" "$work/r" "$work/r2" "$work/rx" "$work"/*.out
  mkdir -p "$work/s" "$work/r" "$work/r2" "$work/rx"
  # zof send, idle: Ctrl-C once the ticket is out.
  env $(env_of s) ZOF_RELAY_URL=https://127.0.0.1:1/ "$zof" send "$work/data.bin" --full >"$work/send-idle.out" 2>&1 &
  spid=$!
  pids+=("$spid")
  wait_for "$work/send-idle.out" "Press Ctrl-C" 30
  interrupt "$spid"
  echo "run $r: zof send, idle, Ctrl-C to exit: $took s"

  # zof send after a delivered transfer: it stops by itself after the
  # first download; the time from the receiver's end to the sender's.
  env $(env_of s) ZOF_RELAY_URL=https://127.0.0.1:1/ "$zof" send "$work/data.bin" --full >"$work/send-delivered.out" 2>&1 &
  spid=$!
  pids+=("$spid")
  wait_for "$work/send-delivered.out" "Press Ctrl-C" 30
  ticket=$(ticket_of "$work/send-delivered.out")
  env $(env_of r) ZOF_RELAY_URL=https://127.0.0.1:1/ "$zof" receive "$ticket" --dir "$work/rx" >"$work/recv.out" 2>&1 ||
    { echo "exit_timing.sh: zof receive failed:" >&2; cat "$work/recv.out" >&2; exit 1; }
  t0=$(now)
  wait "$spid" || true
  t1=$(now)
  cmp -s "$work/data.bin" "$work/rx/data.bin" || { echo "exit_timing.sh: the received copy differs" >&2; exit 1; }
  grep -q "Delivered" "$work/send-delivered.out" || { echo "exit_timing.sh: the sender saw no delivery" >&2; exit 1; }
  echo "run $r: zof send, from the receiver's end to its own after the delivery: $(secs "$t0" "$t1") s"

  # The relay's name hangs in the resolver. The sender goes first (Ctrl-C
  # while its relay client is still resolving), so that the receiver then
  # has nobody to reach and waits on its relay too.
  rm -rf "$work/rx" && mkdir -p "$work/rx"
  ip netns exec "$ns" env $(env_of s) ZOF_RELAY_URL=https://relay.zof-lab.test/ "$zof" send "$work/data.bin" --full \
    >"$work/send-dns.out" 2>&1 &
  spid=$!
  pids+=("$spid")
  wait_for "$work/send-dns.out" "Press Ctrl-C" 60
  ticket=$(ticket_of "$work/send-dns.out")
  interrupt "$spid"
  echo "run $r: zof send, relay name not resolving, Ctrl-C to exit: $took s"
  ip netns exec "$ns" env $(env_of r2) ZOF_RELAY_URL=https://relay.zof-lab.test/ "$zof" receive "$ticket" --dir "$work/rx" \
    >"$work/recv.out" 2>&1 &
  rpid=$!
  pids+=("$rpid")
  sleep 2
  kill -0 "$rpid" 2>/dev/null || { echo "exit_timing.sh: zof receive ended by itself:" >&2; cat "$work/recv.out" >&2; exit 1; }
  interrupt "$rpid"
  echo "run $r: zof receive, relay name not resolving, Ctrl-C to exit: $took s"
done
