#!/usr/bin/env bash
# How fast the terminal commands let go:
#   - `zof send` from Ctrl-C to exit, idle and right after a delivered
#     transfer (loopback, full ticket, no relay reachable);
#   - `zof receive` from Ctrl-C to exit while its relay's name does not
#     resolve: both commands run in a network namespace whose only name
#     server is an address where every query vanishes, so getaddrinfo would
#     block for its whole time-out (5 s per try, two tries).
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
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  ip netns del "$ns" 2>/dev/null || true
  rm -rf "/etc/netns/$ns" "$work"
}
trap cleanup EXIT

# A namespace whose name server sits behind a dummy link: queries go out
# and nothing ever answers.
ip netns add "$ns"
ip -n "$ns" link set lo up
ip -n "$ns" link add d0 type dummy
ip -n "$ns" addr add 10.253.0.1/24 dev d0
ip -n "$ns" link set d0 up
mkdir -p "/etc/netns/$ns"
echo "nameserver 10.253.0.53" >"/etc/netns/$ns/resolv.conf"
in_ns() { ip netns exec "$ns" "$@"; }

now() { date +%s.%N; }
secs() { python3 -c "import sys; print('%.3f' % (float(sys.argv[2]) - float(sys.argv[1])))" "$1" "$2"; }
wait_for() {  # file pattern limit_s
  local i
  for ((i = 0; i < $3 * 20; i++)); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.05; done
  echo "exit_timing.sh: no \"$2\" in $1 within $3 s" >&2
  tail -5 "$1" >&2
  exit 1
}
# interrupt PID: SIGINT, then the seconds until the process is gone.
interrupt() {
  local t0 t1
  t0=$(now)
  kill -INT "$1"
  wait "$1" || true
  t1=$(now)
  secs "$t0" "$t1"
}

ticket_of() { sed -n '/Share this code/{n;p;q}' "$1"; }

head -c 8M /dev/urandom >"$work/data.bin"
env_of() {  # home: the environment of one side
  echo HOME="$work/$1" XDG_DATA_HOME="$work/$1/data" XDG_CONFIG_HOME="$work/$1/config" ZOF_PORT=0
}

for ((r = 1; r <= runs; r++)); do
  rm -rf "$work/s" "$work/r" "$work/rx"
  mkdir -p "$work/s" "$work/r" "$work/rx"
  # zof send, idle: Ctrl-C once the ticket is out.
  env $(env_of s) ZOF_RELAY_URL=https://127.0.0.1:1/ "$zof" send "$work/data.bin" --full >"$work/send.out" 2>&1 &
  spid=$!
  pids+=("$spid")
  wait_for "$work/send.out" "Press Ctrl-C" 30
  echo "run $r: zof send, idle, Ctrl-C to exit: $(interrupt "$spid") s"

  # zof send after a delivered transfer.
  env $(env_of s) ZOF_RELAY_URL=https://127.0.0.1:1/ "$zof" send "$work/data.bin" --full >"$work/send.out" 2>&1 &
  spid=$!
  pids+=("$spid")
  wait_for "$work/send.out" "Press Ctrl-C" 30
  ticket=$(ticket_of "$work/send.out")
  env $(env_of r) ZOF_RELAY_URL=https://127.0.0.1:1/ "$zof" receive "$ticket" --dir "$work/rx" >"$work/recv.out" 2>&1
  cmp -s "$work/data.bin" "$work/rx/data.bin" || { echo "exit_timing.sh: the received copy differs" >&2; exit 1; }
  wait_for "$work/send.out" "Delivered" 10
  echo "run $r: zof send, after a delivered transfer, Ctrl-C to exit: $(interrupt "$spid") s"

  # zof receive while the relay's name hangs in the resolver.
  rm -rf "$work/rx" && mkdir -p "$work/rx"
  in_ns env $(env_of s) ZOF_RELAY_URL=https://relay.zof-lab.test/ "$zof" send "$work/data.bin" --full \
    >"$work/send.out" 2>&1 &
  spid=$!
  pids+=("$spid")
  wait_for "$work/send.out" "Press Ctrl-C" 60
  ticket=$(ticket_of "$work/send.out")
  in_ns env $(env_of r) ZOF_RELAY_URL=https://relay.zof-lab.test/ "$zof" receive "$ticket" --dir "$work/rx" \
    >"$work/recv.out" 2>&1 &
  rpid=$!
  pids+=("$rpid")
  sleep 1
  echo "run $r: zof receive, relay name not resolving, Ctrl-C to exit: $(interrupt "$rpid") s"
  echo "run $r: zof send, relay name not resolving, Ctrl-C to exit: $(interrupt "$spid") s"
done
