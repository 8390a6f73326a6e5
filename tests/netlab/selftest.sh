#!/usr/bin/env bash
# Measures the lab: for each profile, the round-trip time (ping) and the TCP
# throughput of iperf3 with cubic and with bbr, beside the emulator's drop
# counters; then, with --ceiling, what the emulator itself can carry over a
# 20 ms round trip with no rate limit (offloads on, then off).
#
# Usage: selftest.sh [--seconds N] [--profiles "plain gig20 lossy"] [--ceiling]
# Needs root, iperf3 and ping. Cubic is added to the host's allowed congestion
# controls for the run (namespaces can only pick from that list) and the list
# is restored on exit.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
lab="$here/lab.sh"
seconds=10
profiles="plain gig20 lossy"
ceiling=0
while (($#)); do
  case "$1" in
    --seconds) seconds=$2; shift 2 ;;
    --profiles) profiles=$2; shift 2 ;;
    --ceiling) ceiling=1; shift ;;
    *) echo "usage: selftest.sh [--seconds N] [--profiles LIST] [--ceiling]" >&2; exit 2 ;;
  esac
done
[[ "$seconds" =~ ^[0-9]+$ ]] || { echo "selftest: --seconds takes whole seconds" >&2; exit 2; }
[[ $(id -u) -eq 0 ]] || { echo "selftest: needs root" >&2; exit 1; }
for tool in iperf3 ping jq; do
  command -v "$tool" >/dev/null || { echo "selftest: $tool is missing (scripts/setup.sh)" >&2; exit 1; }
done

name="zofself$$"
export ZOF_LAB="$name"
allowed_key=net.ipv4.tcp_allowed_congestion_control
allowed_before=$(sysctl -n "$allowed_key")
server_pid=""

cleanup() {
  [[ -z "$server_pid" ]] || kill "$server_pid" 2>/dev/null || true
  "$lab" down "$name" >/dev/null 2>&1 || true
  sysctl -qw "$allowed_key=$allowed_before" || true
}
trap cleanup EXIT

if ! grep -qw cubic <<<"$allowed_before"; then
  sysctl -qw "$allowed_key=$allowed_before cubic"
fi

# Average round trip of 20 pings, in ms.
measure_rtt() {
  "$lab" exec a ping -q -c 20 -i 0.05 -W 2 10.77.0.2 | awk -F/ '/^rtt/ {print $5}'
}

# Runs one iperf3 TCP test a -> b; prints Mbit/s received.
measure_tcp() {
  local cc=$1 json
  "$lab" exec b iperf3 -s -1 -B 10.77.0.2 >/dev/null 2>&1 &
  server_pid=$!
  for _ in $(seq 50); do
    "$lab" exec b ss -Hltn 'sport = :5201' | grep -q . && break
    sleep 0.1
  done
  json=$(timeout $((seconds + 30)) "$lab" exec a iperf3 -c 10.77.0.2 -t "$seconds" -C "$cc" -J) || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=""
  jq -r '(.end.sum_received.bits_per_second // 0) / 1e6 | . * 10 | round / 10' <<<"$json" 2>/dev/null || echo "error"
}

# The a->b counters since the last call: "loss/queue drops" and the average
# release offset in us.
emulator_counters() {
  local line
  line=$("$lab" stats 2>/dev/null | grep 'linkemu a->b' || true)
  [[ -n "$line" ]] || { echo "- -"; return; }
  sed -E 's/.*dropped loss ([0-9]+) queue ([0-9]+) overflow ([0-9]+).*offset avg (-?[0-9]+) us.*/\1\/\2\/\3 \4/' <<<"$line"
}

rows=()
run_profile() {
  local label=$1 profile=$2
  "$lab" up "$profile" "$name" >/dev/null 2>&1 || { rows+=("$label|-|failed to come up|-|-|-"); return; }
  if [[ -n "${tune_buffers:-}" ]]; then
    for side in a b; do
      "$lab" exec "$side" sysctl -qw net.ipv4.tcp_rmem="4096 131072 134217728" \
        net.ipv4.tcp_wmem="4096 16384 134217728"
    done
  fi
  local rtt
  rtt=$(measure_rtt || echo "-")
  for cc in ${ccs:-cubic bbr}; do
    local mbit counters
    mbit=$(measure_tcp "$cc")
    counters=$(emulator_counters)
    rows+=("$label|$cc|$rtt|$mbit|${counters% *}|${counters#* }")
  done
  "$lab" down "$name" >/dev/null 2>&1
}

for profile in $profiles; do
  run_profile "$profile" "$profile"
done
if ((ceiling)); then
  # No rate limit, 10 ms each way, TCP buffers large enough that the window
  # is not the limit: what is left is the emulator (and the CPU).
  for offload in on off; do
    ZOF_LAB_EMU_ARGS="--delay 10ms --offload $offload" tune_buffers=1 ccs=bbr \
      run_profile "ceiling (offload $offload)" emulated
  done
fi

echo
echo "iperf3 TCP a->b, ${seconds} s per run; drops are the emulator's a->b counters"
echo "(cumulative per profile: loss/queue/overflow); offset is how far from their"
echo "release time packets went out on average (positive: late)."
printf '%-22s %-6s %9s %12s %16s %10s\n' profile cc "RTT ms" "Mbit/s" "drops l/q/o" "offset us"
for row in "${rows[@]}"; do
  IFS='|' read -r p c r m d o <<<"$row"
  printf '%-22s %-6s %9s %12s %16s %10s\n' "$p" "$c" "$r" "$m" "$d" "$o"
done
