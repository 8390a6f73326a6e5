#!/usr/bin/env bash
# QUIC bulk throughput and handshake time of the zof endpoint, next to iperf3
# TCP in the same run, reported as a ratio.
#
#   bench/quic.sh [--build DIR] [--bytes 1G] [--cc "cubic bbr bbr2"] [--lab]
#
# Loopback: quic_bench forks a sender and a receiver (two processes on
# 127.0.0.1) for each congestion controller, then iperf3 sends the same
# amount over TCP on loopback. With --lab (root), the same comparison runs
# across the network lab's gig20 (1 Gbit/s, 20 ms RTT) and lossy (100 Mbit/s,
# 50 ms RTT, 0.5 % loss) profiles, with smaller transfers there.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build
bytes=1G
ccs="cubic bbr bbr2"
lab=0
while (($#)); do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --bytes) bytes=$2; shift 2 ;;
    --cc) ccs=$2; shift 2 ;;
    --lab) lab=1; shift ;;
    *) echo "usage: $0 [--build DIR] [--bytes 1G] [--cc LIST] [--lab]" >&2; exit 2 ;;
  esac
done
bench=$build/bench/quic_bench
[[ -x $bench ]] || cmake --build "$build" --target quic_bench >/dev/null
command -v iperf3 >/dev/null || { echo "quic.sh: iperf3 is not installed (apt-get install iperf3)" >&2; exit 1; }

work=$(mktemp -d)
pids=()
lab_name=
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [[ -n $lab_name ]] && "$root/tests/netlab/lab.sh" down "$lab_name" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

field() { sed -n "s/.*\b$1=\([^ ]*\).*/\1/p" <<<"$2"; }
bytes_of() { numfmt --from=iec "${1%iB}"; }

# iperf3 JSON -> MB/s received.
iperf_mbps() {
  python3 -c 'import json,sys; print("%.1f" % (json.load(open(sys.argv[1]))["end"]["sum_received"]["bytes"] / json.load(open(sys.argv[1]))["end"]["sum_received"]["seconds"] / 1e6))' "$1"
}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# $1 = prefix to run commands (empty on loopback), $2 = server address, $3 = bytes, $4 = label
run_iperf() {
  local server_cmd=$1 client_cmd=$2 host=$3 n=$4 port
  port=$(free_port)
  $server_cmd iperf3 -s -1 -p "$port" >/dev/null 2>&1 &
  local spid=$!
  pids+=("$spid")
  sleep 0.5
  $client_cmd iperf3 -c "$host" -p "$port" -n "$n" -J >"$work/iperf.json"
  wait "$spid" || true
  iperf_mbps "$work/iperf.json"
}

report() {  # label quic_line tcp_mbps
  local mbps hs
  mbps=$(field MBps "$2")
  hs=$(field handshake_us "$2")
  printf '%-22s %-5s %9s MB/s  handshake %6s us  rss %s/%s MB  TCP %9s MB/s  ratio %s\n' "$1" \
    "$(field cc "$2")" "$mbps" "$hs" "$(field sender_rss_mb "$2")" "$(field receiver_rss_mb "$2")" "$3" \
    "$(python3 -c "print('%.2f' % ($mbps / $3))")"
}

echo "== loopback, $bytes, load average $(cut -d' ' -f1-3 /proc/loadavg)"
tcp=$(run_iperf "" "" 127.0.0.1 "$bytes")
for cc in $ccs; do
  line=$("$bench" --bytes "$bytes" --cc "$cc")
  report "loopback" "$line" "$tcp"
done

((lab)) || exit 0
labsh=$root/tests/netlab/lab.sh
if [[ ! -x $labsh ]]; then
  echo "== network lab not available (tests/netlab/lab.sh missing)"
  exit 0
fi
cmake --build "$build" --target zof-linkemu >/dev/null
lab_name=zq$$
for spec in gig20:256M lossy:16M; do
  profile=${spec%%:*}
  n=${spec#*:}
  "$labsh" down "$lab_name" >/dev/null 2>&1 || true
  "$labsh" up "$profile" "$lab_name" >/dev/null
  in_a="$labsh -n $lab_name exec a"
  in_b="$labsh -n $lab_name exec b"
  echo "== network lab profile $profile, $n, load average $(cut -d' ' -f1-3 /proc/loadavg)"
  tcp=$(run_iperf "$in_b" "$in_a" 10.77.0.2 "$n")
  for cc in $ccs; do
    $in_b "$bench" --serve 10.77.0.2:0 --cc "$cc" >"$work/serve.out" 2>"$work/serve.err" &
    spid=$!
    pids+=("$spid")
    for _ in $(seq 100); do grep -q '^ready' "$work/serve.out" && break; sleep 0.1; done
    read -r _ id addr < <(grep '^ready' "$work/serve.out")
    sent=$($in_a "$bench" --send "$id" "$addr" --bytes "$n" --cc "$cc")
    wait "$spid" || true
    line="$(grep '^quic' "$work/serve.out") handshake_us=$(field handshake_us "$sent") sender_rss_mb=$(field sender_rss_mb "$sent")"
    report "lab $profile" "$line" "$tcp"
  done
  "$labsh" down "$lab_name" >/dev/null
done
lab_name=
