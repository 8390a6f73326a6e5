#!/usr/bin/env bash
# Load test of zof-relay on loopback: CLIENTS logged-in clients and STREAMS
# concurrent relayed packet streams between pairs of them (raw relay packets,
# not QUIC). Reports the relay's peak memory (VmHWM), its CPU time and the
# throughput. Bounded: each stream sends a fixed number of packets.
# Usage: bench/relay_load.sh [BUILD_DIR] [CLIENTS] [STREAMS] [PACKETS_PER_STREAM] [PACKET_SIZE]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
clients=${2:-1000}
streams=${3:-100}
per_stream=${4:-2000}
size=${5:-1200}

cmake --build "$build" --target zof-relay relay_load >/dev/null
# Two descriptors per client pair in this process, one per client in the relay.
ulimit -n $((clients * 2 + 1024))

work=$(mktemp -d)
relay_pid=""
cleanup() {
  [[ -n "$relay_pid" ]] && kill "$relay_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj '/CN=relay bench CA' \
  -keyout "$work/ca.key" -out "$work/ca.pem" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj '/CN=localhost' \
  -keyout "$work/server.key" -out "$work/server.csr" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\n' >"$work/ext"
openssl x509 -req -days 1 -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial \
  -out "$work/server.pem" -extfile "$work/ext" 2>/dev/null

"$build/src/relay/zof-relay" --listen 127.0.0.1:0 --cert "$work/server.pem" --key "$work/server.key" \
  --max-connections $((clients + 100)) 2>"$work/relay.log" &
relay_pid=$!
for _ in $(seq 100); do
  grep -q "listening on" "$work/relay.log" && break
  sleep 0.05
done
port=$(sed -n 's/^zof-relay: listening on 127.0.0.1:\([0-9]*\)$/\1/p' "$work/relay.log")
[[ -n "$port" ]] || { cat "$work/relay.log"; exit 1; }
echo "relay_load: relay pid $relay_pid on port $port; $clients clients, $streams streams x $per_stream packets of $size bytes"

ticks=$(getconf CLK_TCK)
cpu() { awk -v t="$ticks" '{ printf "%.2f", ($14 + $15) / t }' "/proc/$relay_pid/stat"; }
SSL_CERT_FILE="$work/ca.pem" timeout 600 "$build/bench/relay_load" "https://127.0.0.1:$port" \
  "$clients" "$streams" "$per_stream" "$size"
echo "relay_peak_memory: $(grep VmHWM "/proc/$relay_pid/status" | awk '{print $2, $3}')"
echo "relay_cpu_seconds: $(cpu)"
kill -TERM "$relay_pid"
wait "$relay_pid" || true
relay_pid=""
grep "status" "$work/relay.log" | tail -1
