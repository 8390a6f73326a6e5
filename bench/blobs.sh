#!/usr/bin/env bash
# Blob transfer throughput: one random blob fetched by a second process over
# the blob protocol, next to scp (OpenSSH, a throwaway server and keys) and
# iperf3 TCP over the same path in the same run, reported as ratios.
#
#   bench/blobs.sh [--build DIR] [--bytes 1G] [--cc "cubic bbr bbr2"]
#                  [--profiles "loopback plain gig20 lossy"] [--scp-lossy-bytes 64M]
#                  [--lossy-bytes 256M] [--no-mem]
#
# loopback: both processes on 127.0.0.1 (sshd on 127.0.0.1 too). plain,
# gig20, lossy: a network lab (tests/netlab/lab.sh, root) with the sender in
# namespace b (10.77.0.2) and the receiver in namespace a; the lab is taken
# down on exit. The lossy profile runs fewer bytes, and the TCP tools fewer
# still (they crawl there).
# Unless --no-mem, the peak memory (VmHWM) of both processes is then measured
# on loopback for 256 MiB and for --bytes, to show it does not grow with the
# blob.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build
bytes=1G
lossy_bytes=256M
scp_lossy_bytes=64M
ccs="cubic bbr bbr2"
profiles="loopback plain gig20 lossy"
mem=1
while (($#)); do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --bytes) bytes=$2; shift 2 ;;
    --lossy-bytes) lossy_bytes=$2; shift 2 ;;
    --scp-lossy-bytes) scp_lossy_bytes=$2; shift 2 ;;
    --cc) ccs=$2; shift 2 ;;
    --profiles) profiles=$2; shift 2 ;;
    --no-mem) mem=0; shift ;;
    *) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2; exit 2 ;;
  esac
done
bench=$build/bench/blobs_bench
cmake --build "$build" --target blobs_bench >/dev/null
for tool in iperf3 scp ssh-keygen /usr/sbin/sshd python3; do
  command -v "$tool" >/dev/null || { echo "blobs.sh: $tool is missing (apt-get install openssh-server openssh-client iperf3)" >&2; exit 1; }
done

work=$(mktemp -d /var/tmp/zof-blobs-bench.XXXXXX)
pids=()
lab_name=
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  if [[ -n $lab_name ]]; then "$root/tests/netlab/lab.sh" down "$lab_name" >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

field() { sed -n "s/.*\b$1=\([^ ]*\).*/\1/p" <<<"$2"; }
bytes_of() { numfmt --from=iec "${1%iB}"; }
ratio() { python3 -c "import sys; a,b=float(sys.argv[1]),float(sys.argv[2]); print('%.2f' % (a/b) if b > 0 else 'n/a')" "$1" "$2"; }

make_data() {  # path bytes
  [[ -f $1 ]] || head -c "$(bytes_of "$2")" /dev/urandom >"$1"
}

# --- OpenSSH (bench/lib_ssh.sh) ------------------------------------------------
source "$root/bench/lib_ssh.sh"
ssh_setup

# Prints scp's MB/s for one file.
scp_mbps() {
  local in_srv=$1 in_cli=$2 host=$3 file=$4 secs
  rm -f "$work/scp.out"
  secs=$(run_scp "$in_srv" "$in_cli" "$host" "$file" "$work/scp.out")
  python3 -c "import sys; print('%.1f' % (int(sys.argv[1]) / float(sys.argv[2]) / 1e6))" \
    "$(stat -c %s "$work/scp.out")" "$secs"
  rm -f "$work/scp.out"
}

# iperf3 TCP, the server sending (-R) like our sender. Prints MB/s received.
run_iperf() {
  local in_srv=$1 in_cli=$2 host=$3 n=$4 port spid
  port=$(free_port)
  $in_srv iperf3 -s -1 -p "$port" -B "$host" >/dev/null 2>&1 &
  spid=$!
  pids+=("$spid")
  sleep 0.5
  $in_cli iperf3 -c "$host" -p "$port" -R -n "$n" -J >"$work/iperf.json"
  wait "$spid" 2>/dev/null || true
  python3 -c 'import json,sys; e=json.load(open(sys.argv[1]))["end"]["sum_received"]; print("%.1f" % (e["bytes"] / e["seconds"] / 1e6))' \
    "$work/iperf.json"
}

# Ours: prints the fetcher's line followed by the server's.
run_blobs() {
  local in_srv=$1 in_cli=$2 host=$3 file=$4 cc=$5 spid id addr hash fetched
  rm -rf "$work/srv_store" "$work/cli_store" "$work/serve.out"
  $in_srv "$bench" --serve "$host:0" --file "$file" --store "$work/srv_store" --cc "$cc" \
    >"$work/serve.out" 2>"$work/serve.err" &
  spid=$!
  pids+=("$spid")
  for _ in $(seq 300); do grep -q '^ready' "$work/serve.out" 2>/dev/null && break; sleep 0.1; done
  read -r _ id addr hash < <(grep '^ready' "$work/serve.out")
  fetched=$($in_cli "$bench" --fetch "$id" "$addr" "$hash" --store "$work/cli_store" --cc "$cc")
  wait "$spid" || true
  echo "$fetched $(grep '^served' "$work/serve.out" | sed 's/peak_rss_mb/server_peak_rss_mb/; s/cpu_s/server_cpu_s/')"
  rm -rf "$work/srv_store" "$work/cli_store"
}

link_mbps() {  # link rate of a profile in MB/s (payload of the emulated wire)
  case $1 in gig20) echo 125 ;; lossy) echo 12.5 ;; *) echo 0 ;; esac
}

echo "== blobs bench: load average $(cut -d' ' -f1-3 /proc/loadavg), TCP congestion control" \
  "$(sysctl -n net.ipv4.tcp_congestion_control), $(nproc) cores"
printf '%-9s %-6s %9s %9s %9s %7s %8s %8s %11s %11s\n' profile cc "ours" "scp" "iperf3" "link" "/scp" "/iperf3" "rss rx/tx" "cpu rx/tx"
for profile in $profiles; do
  n=$bytes
  scp_n=$bytes
  if [[ $profile == lossy ]]; then n=$lossy_bytes; scp_n=$scp_lossy_bytes; fi
  file=$work/data-$n
  scp_file=$work/data-$scp_n
  make_data "$file" "$n"
  make_data "$scp_file" "$scp_n"
  if [[ $profile == loopback ]]; then
    in_srv=""
    in_cli=""
    host=127.0.0.1
  else
    cmake --build "$build" --target zof-linkemu >/dev/null
    lab_name=zb$$
    "$root/tests/netlab/lab.sh" down "$lab_name" >/dev/null 2>&1 || true
    "$root/tests/netlab/lab.sh" up "$profile" "$lab_name" >/dev/null
    in_srv="$root/tests/netlab/lab.sh -n $lab_name exec b"
    in_cli="$root/tests/netlab/lab.sh -n $lab_name exec a"
    host=10.77.0.2
  fi
  tcp=$(run_iperf "$in_srv" "$in_cli" "$host" "$scp_n")
  scp=$(scp_mbps "$in_srv" "$in_cli" "$host" "$scp_file")
  link=$(link_mbps "$profile")
  for cc in $ccs; do
    line=$(run_blobs "$in_srv" "$in_cli" "$host" "$file" "$cc")
    ours=$(field MBps "$line")
    frac=n/a
    [[ $link != 0 ]] && frac=$(ratio "$ours" "$link")
    printf '%-9s %-6s %9s %9s %9s %7s %8s %8s %11s %11s\n' "$profile" "$cc" "$ours" "$scp" "$tcp" "$frac" \
      "$(ratio "$ours" "$scp")" "$(ratio "$ours" "$tcp")" \
      "$(field peak_rss_mb "$line")/$(field server_peak_rss_mb "$line")" \
      "$(field cpu_s "$line")/$(field server_cpu_s "$line")"
    echo "   $line" >>"$work/lines.txt"
  done
  if [[ -n $lab_name ]]; then
    "$root/tests/netlab/lab.sh" -n "$lab_name" stats 2>&1 | sed 's/^/   emulator: /' >>"$work/lines.txt" || true
    "$root/tests/netlab/lab.sh" down "$lab_name" >/dev/null
    lab_name=
  fi
  rm -f "$work"/data-*
done
echo "(MB/s of blob bytes; link = fraction of the emulated link's rate; ratios ours/scp, ours/iperf3;"
echo " scp and iperf3 on lossy moved $scp_lossy_bytes, ours $lossy_bytes; rss in MB, VmHWM)"
echo "-- raw lines"
cat "$work/lines.txt"

((mem)) || exit 0
echo "== peak memory (VmHWM) on loopback, bbr (the default)"
for n in 256M "$bytes"; do
  file=$work/data-$n
  make_data "$file" "$n"
  line=$(run_blobs "" "" 127.0.0.1 "$file" bbr)
  printf '%-6s receiver %7s MB  sender %7s MB  (%s MB/s)\n' "$n" "$(field peak_rss_mb "$line")" \
    "$(field server_peak_rss_mb "$line")" "$(field MBps "$line")"
  rm -f "$file"
done
