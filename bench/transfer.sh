#!/usr/bin/env bash
# End-to-end transfer bench: `zof send` -> `zof receive` as separate
# processes, next to scp (and scp -r for a folder) and iperf3 (TCP, the same
# number of bytes as the file) over the same path in the same run, reported
# as ratios; the same transfers forced through a zof-relay,
# as a speed ratio to a direct transfer run just before over the same link;
# CPU seconds per GiB moved of the sender, the receiver and the relay; the
# time from `zof send` start to the ticket for a large file; and the peak
# memory (max RSS) of both sides for two transfer sizes.
#
#   bench/transfer.sh [--build DIR] [--bytes 1G] [--files 10000] [--file-size 4096]
#                     [--ticket-bytes 2G]
#                     [--profiles "loopback gig20 relayed-loopback relayed-gig20"]
#
# loopback: both sides on 127.0.0.1. gig20 (or another two-namespace lab
# profile: plain, lossy, emulated): the network lab (tests/netlab/lab.sh,
# root) with the sender in namespace b and the receiver in namespace a; the
# lab is taken down after the profile and on exit.
# relayed-PROFILE: the same transfers through a zof-relay (--rate 0, so the
# relay's per-client limit is not what is measured), each after a direct one
# of the same item. The sender hands out a short ticket, both sides know only
# that relay, and for the relayed run every UDP datagram the two sides send
# is dropped (iptables and ip6tables OUTPUT), so hole punching finds no
# direct path and the relay's TCP carries everything; a run where either
# side reports a direct path at any point stops the bench rather than print
# a wrong figure. relayed-loopback runs in a namespace of its own (loopback
# and a veth pair), so that the drop rules touch nothing else on this
# machine. In the lab the relay runs in namespace b next to the sender, so
# the relayed bytes cross the emulated link once, as the direct ones do.
# (The lab's public segment, the wan topologies, has no emulated link, so a
# relay between two gig20 legs is not on offer.)
# CPU: user+sys of each zof process from /usr/bin/time (the sender's includes
# preparing the share, the receiver's verification and export), the relay's
# from /proc over the transfer, each divided by the GiB of the item.
# The time to ticket runs on loopback with a local zof-relay, so the share
# comes online as it would with a reachable relay.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build
bytes=1G
files=10000
file_size=4096
ticket_bytes=2G
profiles="loopback gig20 relayed-loopback relayed-gig20"
while (($#)); do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --bytes) bytes=$2; shift 2 ;;
    --files) files=$2; shift 2 ;;
    --file-size) file_size=$2; shift 2 ;;
    --ticket-bytes) ticket_bytes=$2; shift 2 ;;
    --profiles) profiles=$2; shift 2 ;;
    *) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2; exit 2 ;;
  esac
done
for tool in scp ssh-keygen /usr/sbin/sshd /usr/bin/time openssl python3 iperf3 ss; do
  command -v "$tool" >/dev/null || { echo "transfer.sh: $tool is missing (apt-get install openssh-server openssh-client time openssl iperf3 iproute2)" >&2; exit 1; }
done
cmake --build "$build" --target zof zof-relay zof-linkemu >/dev/null
zof=$build/src/cli/zof
relay_bin=$build/src/relay/zof-relay
# A stalled transfer ends the bench instead of hanging it.
transfer_limit=1800

work=$(mktemp -d /var/tmp/zof-transfer-bench.XXXXXX)
loop_ns=
# shellcheck disable=SC2034 # lib_ssh.sh records its sshd there; cleanup goes by `jobs -p`
pids=()
lab_name=
# The zof processes run under /usr/bin/time (or timeout), which does not pass
# a signal on: their children are stopped first, by pid.
kill_tree() {
  local c
  # shellcheck disable=SC2013 # the file holds pids separated by spaces
  for c in $(cat /proc/"$1"/task/*/children 2>/dev/null); do kill_tree "$c"; done
  kill "$1" 2>/dev/null || true
}
# Only background jobs not yet waited for: a pid already reaped may belong to
# someone else's process by now.
cleanup() {
  for p in $(jobs -p); do kill_tree "$p"; done
  if [[ -n $lab_name ]]; then "$root/tests/netlab/lab.sh" down "$lab_name" >/dev/null 2>&1 || true; fi
  if [[ -n $loop_ns ]]; then ip netns delete "$loop_ns" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
source "$root/bench/lib_ssh.sh"
ssh_setup

bytes_of() { numfmt --from=iec "${1%iB}"; }
ratio() { python3 -c "import sys; a,b=float(sys.argv[1]),float(sys.argv[2]); print('%.2f' % (a/b) if b > 0 else 'n/a')" "$1" "$2"; }
mbps() { python3 -c "import sys; print('%.1f' % (int(sys.argv[1]) / float(sys.argv[2]) / 1e6))" "$1" "$2"; }
# CPU seconds per GiB: $1 = seconds, $2 = bytes moved.
per_gib() { python3 -c "import sys; print('%.2f' % (float(sys.argv[1]) / (int(sys.argv[2]) / 2**30)))" "$1" "$2"; }
ticks=$(getconf CLK_TCK)
# user+sys of a running process, in seconds.
proc_cpu() { awk -v t="$ticks" '{ sub(/^.*\) /, ""); printf "%.2f", ($12 + $13) / t }' "/proc/$1/stat"; }

make_file() { [[ -f $1 ]] || head -c "$(bytes_of "$2")" /dev/urandom >"$1"; }
make_folder() {  # dir count size: count files of size bytes, 100 per sub-folder
  [[ -d $1 ]] && return
  python3 - "$1" "$2" "$3" <<'PY'
import os, sys
root, count, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
for i in range(count):
    d = os.path.join(root, "d%03d" % (i // 100))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "f%05d.bin" % i), "wb") as f:
        f.write(os.urandom(size))
PY
}

# A throwaway CA and a relay certificate for loopback and the lab's b side;
# the zof processes trust it through SSL_CERT_FILE.
make_pki() {
  local d=$work/pki
  [[ -f $d/relay.pem ]] && return
  mkdir -p "$d"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj '/CN=zof bench CA' \
    -keyout "$d/ca.key" -out "$d/ca.pem" 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj '/CN=relay' \
    -keyout "$d/relay.key" -out "$d/relay.csr" 2>/dev/null
  printf 'subjectAltName=IP:127.0.0.1,IP:10.77.0.2\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' >"$d/ext"
  openssl x509 -req -days 2 -in "$d/relay.csr" -CA "$d/ca.pem" -CAkey "$d/ca.key" -CAcreateserial \
    -extfile "$d/ext" -out "$d/relay.pem" 2>/dev/null
  export SSL_CERT_FILE=$d/ca.pem
}

# A zof-relay: $1 = command prefix ("" on the host, else the lab's exec),
# $2 = listen address, then extra relay options. Sets relay_url and
# relay_pid. Address discovery takes free ports: other relays on this
# machine may hold the default ones.
relays=0
start_relay() {
  local in_ns=$1 host=$2 log port
  shift 2
  make_pki
  log=$work/relay-$((++relays)).log
  $in_ns "$relay_bin" --listen "$host:0" --cert "$work/pki/relay.pem" --key "$work/pki/relay.key" \
    --addr-discovery 0,0 "$@" 2>"$log" &
  relay_pid=$!
  for _ in $(seq 100); do grep -q 'listening on' "$log" && break; sleep 0.1; done
  port=$(sed -n 's/^zof-relay: listening on .*:\([0-9]*\)$/\1/p' "$log")
  [[ -n $port ]] || { echo "transfer.sh: zof-relay did not start:" >&2; cat "$log" >&2; exit 1; }
  # Its CPU time is read from /proc: the pid must be the relay itself, which
  # it is because `lab.sh exec` and `ip netns exec` exec without a fork.
  [[ $(cat "/proc/$relay_pid/comm") == zof-relay ]] || { echo "transfer.sh: pid $relay_pid is not the relay" >&2; exit 1; }
  relay_url="https://$host:$port/"
}
stop_relay() {
  kill -TERM "$relay_pid" 2>/dev/null || true
  wait "$relay_pid" 2>/dev/null || true
  relay_pid=
}

# drop_udp SENDER_PREFIX RECEIVER_PREFIX -I|-D: add or take away the rule
# that drops every UDP datagram the two sides send (once per namespace).
drop_udp() {
  local seen=() prefix
  for prefix in "$1" "$2"; do
    [[ -n $prefix ]] || { echo "transfer.sh: relayed runs need a namespace" >&2; exit 1; }
    [[ " ${seen[*]} " == *" $prefix "* ]] && continue
    seen+=("$prefix")
    $prefix iptables "$3" OUTPUT -p udp -j DROP
    $prefix ip6tables "$3" OUTPUT -p udp -j DROP
  done
}

# iperf3 over TCP from the sender's side to the receiver's: $1/$2 = command
# prefixes of the sender and receiver sides, $3 = the receiver's address,
# $4 = bytes to move. Prints the receiver's MB/s.
run_iperf3() {
  local in_srv=$1 in_cli=$2 host=$3 n=$4 port ipid
  port=$(free_port)
  $in_cli iperf3 -s -B "$host" -p "$port" >>"$work/iperf3.log" 2>&1 &
  ipid=$!
  # Polled with ss, not a test connection: iperf3 takes any connection for a
  # client's.
  for _ in $(seq 50); do
    [[ -n $($in_cli ss -ltnH "sport = :$port") ]] && break
    sleep 0.1
  done
  $in_srv iperf3 -c "$host" -p "$port" -n "$n" -J >"$work/iperf3.json"
  kill_tree "$ipid"
  wait "$ipid" 2>/dev/null || true
  python3 -c "import json,sys; r=json.load(open(sys.argv[1]))['end']['sum_received']; print('%.1f' % (r['bytes'] / r['seconds'] / 1e6))" \
    "$work/iperf3.json"
}

# One zof transfer. $1/$2 = command prefixes of the sender and receiver sides,
# $3 = what to send, $4 = relay URL, $5 = "direct" (a full ticket with the
# direct addresses; the relay URL should answer nothing) or "relayed" (a short
# ticket; both sides use the relay at $4, whose pid is $relay_pid). Sets
# zof_secs (the receive from start to end), rx_kb and tx_kb (max RSS), rx_cpu,
# tx_cpu and relay_cpu (user+sys seconds; relay_cpu "-" for direct).
run_zof() {
  local in_srv=$1 in_cli=$2 what=$3 relay=$4 mode=${5:-direct} n ticket spid rc=0 relay0=
  local ticket_opt=(--full)
  [[ $mode == relayed ]] && ticket_opt=()
  n=$((++zof_runs))
  rm -rf "$work/rx" "$work/home-s" "$work/home-r"
  mkdir -p "$work/rx" "$work/home-s/tmp" "$work/home-r"
  if [[ $mode == relayed ]]; then
    relay0=$(proc_cpu "$relay_pid")
    drop_udp "$in_srv" "$in_cli" -I
  fi
  $in_srv env HOME="$work/home-s" TMPDIR="$work/home-s/tmp" XDG_DATA_HOME="$work/home-s/data" ZOF_PORT=0 \
    ZOF_RELAY_URL="$relay" /usr/bin/time -f '%M %U %S' -o "$work/send-$n.rss" \
    "$zof" send "$what" "${ticket_opt[@]}" >"$work/send-$n.out" 2>"$work/send-$n.err" &
  spid=$!
  for _ in $(seq 1200); do grep -q 'Press Ctrl-C' "$work/send-$n.out" 2>/dev/null && break; sleep 0.05; done
  ticket=$(sed -n 2p "$work/send-$n.out")
  local t0 t1
  t0=$(now)
  $in_cli env HOME="$work/home-r" XDG_DATA_HOME="$work/home-r/data" ZOF_PORT=0 ZOF_RELAY_URL="$relay" \
    /usr/bin/time -f '%M %U %S' -o "$work/recv-$n.rss" timeout "$transfer_limit" "$zof" receive "$ticket" \
    --dir "$work/rx" >"$work/recv-$n.out" 2>"$work/recv-$n.err" || rc=$?
  t1=$(now)
  # Once the receiver is done the sender only closes; its UDP may pass again.
  [[ $mode == relayed ]] && drop_udp "$in_srv" "$in_cli" -D
  if ((rc != 0)); then
    echo "transfer.sh: zof receive ($mode, $what) failed with exit status $rc:" >&2
    tail -n 20 "$work/recv-$n.err" >&2
    exit 1
  fi
  # The sender ends once the receiver has told it the download is complete.
  for _ in $(seq 600); do kill -0 "$spid" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$spid" 2>/dev/null; then
    echo "transfer.sh: zof send did not end 60 s after the download; stopping it (its CPU figure includes the wait)" >&2
    kill_tree "$spid"
  fi
  wait "$spid" || true
  zof_secs=$(python3 -c "import sys; print('%.3f' % (float(sys.argv[2]) - float(sys.argv[1])))" "$t0" "$t1")
  local u s
  read -r rx_kb u s < <(tail -1 "$work/recv-$n.rss")
  rx_cpu=$(python3 -c "import sys; print(float(sys.argv[1]) + float(sys.argv[2]))" "$u" "$s")
  read -r tx_kb u s < <(tail -1 "$work/send-$n.rss")
  tx_cpu=$(python3 -c "import sys; print(float(sys.argv[1]) + float(sys.argv[2]))" "$u" "$s")
  relay_cpu=-
  if [[ $mode == relayed ]]; then
    relay_cpu=$(python3 -c "import sys; print(float(sys.argv[2]) - float(sys.argv[1]))" "$relay0" "$(proc_cpu "$relay_pid")")
    if ! grep -q 'connection relayed' "$work/recv-$n.err" || grep -q 'connection direct' "$work/recv-$n.err" ||
      grep -q 'Connection: direct' "$work/send-$n.out"; then
      echo "transfer.sh: the relayed run did not stay on the relay:" >&2
      grep -h -i 'connection[: ]' "$work/recv-$n.err" "$work/send-$n.out" >&2 || true
      exit 1
    fi
  fi
  if ! diff -rq "$what" "$work/rx/$(basename "$what")" >/dev/null; then
    echo "transfer.sh: the received copy differs from $what" >&2
    exit 1
  fi
}
zof_runs=0

echo "== transfer bench: load average $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores, TCP $(sysctl -n net.ipv4.tcp_congestion_control)"
file=$work/data.bin
folder=$work/folder
make_file "$file" "$bytes"
make_folder "$folder" "$files" "$file_size"
folder_bytes=$((files * file_size))

# The profile column widens for the relayed profiles' longer names.
pw=9
for profile in $profiles; do ((${#profile} > pw)) && pw=${#profile}; done
relayed_lines=()
iperf_lines=()
cpu_lines=()
cpu_line() {  # profile item bytes: the last run_zof's CPU per GiB
  local relay=-
  [[ $relay_cpu == - ]] || relay=$(per_gib "$relay_cpu" "$3")
  cpu_lines+=("$(printf "%-${pw}s %-22s %9s %9s %9s" "$1" "$2" "$(per_gib "$tx_cpu" "$3")" "$(per_gib "$rx_cpu" "$3")" "$relay")")
}

printf "%-${pw}s %-22s %9s %9s %9s %7s %13s\n" profile item zof_s scp_s zof_MBps "zof/scp" "rss rx/tx MB"
for profile in $profiles; do
  base=${profile#relayed-}
  if [[ $profile == relayed-loopback ]]; then
    loop_ns=zb$$
    ip netns add "$loop_ns"
    ip -n "$loop_ns" link set lo up
    # Tickets leave loopback addresses out: the sender needs one of another
    # interface, which the kernel still carries over loopback.
    ip -n "$loop_ns" link add zb0 type veth peer name zb1
    ip -n "$loop_ns" addr add 10.99.0.1/24 dev zb0
    ip -n "$loop_ns" link set zb0 up
    ip -n "$loop_ns" link set zb1 up
    in_srv="ip netns exec $loop_ns" in_cli=$in_srv host=127.0.0.1 rx_host=127.0.0.1
  elif [[ $base == loopback ]]; then
    in_srv="" in_cli="" host=127.0.0.1 rx_host=127.0.0.1
  else
    lab_name=zt$$
    "$root/tests/netlab/lab.sh" down "$lab_name" >/dev/null 2>&1 || true
    "$root/tests/netlab/lab.sh" up "$base" "$lab_name" >/dev/null
    in_srv="$root/tests/netlab/lab.sh -n $lab_name exec b"
    in_cli="$root/tests/netlab/lab.sh -n $lab_name exec a"
    host=10.77.0.2 rx_host=10.77.0.1
  fi
  if [[ $profile != "$base" ]]; then
    start_relay "$in_srv" "$host" --rate 0
  fi
  for item in file folder; do
    if [[ $item == file ]]; then what=$file n=$(bytes_of "$bytes") label="$bytes file"; scp_opts=(); else
      what=$folder n=$folder_bytes label="$files x $file_size B"; scp_opts=(-r); fi
    # No relay in the direct runs; full tickets carry the direct addresses.
    run_zof "$in_srv" "$in_cli" "$what" "https://127.0.0.1:1/"
    if [[ $profile != "$base" ]]; then
      direct_secs=$zof_secs
      cpu_line "$profile" "$label (direct)" "$n"
      run_zof "$in_srv" "$in_cli" "$what" "$relay_url" relayed
      relayed_lines+=("$(printf "%-${pw}s %-22s %9s %9s %9s %14s" "$profile" "$label" "$direct_secs" "$zof_secs" \
        "$(mbps "$n" "$zof_secs")" "$(ratio "$direct_secs" "$zof_secs")")")
    fi
    cpu_line "$profile" "$label" "$n"
    rm -rf "$work/scp-dst"
    scp_secs=$(run_scp "$in_srv" "$in_cli" "$host" "$what" "$work/scp-dst" "${scp_opts[@]}")
    printf "%-${pw}s %-22s %9s %9s %9s %7s %13s\n" "$profile" "$label" "$zof_secs" "$scp_secs" \
      "$(mbps "$n" "$zof_secs")" "$(ratio "$scp_secs" "$zof_secs")" "$((rx_kb / 1024))/$((tx_kb / 1024))"
    rm -rf "$work/scp-dst"
    if [[ $item == file && $profile == "$base" ]]; then
      iperf_mbps=$(run_iperf3 "$in_srv" "$in_cli" "$rx_host" "$n")
      zof_mbps=$(mbps "$n" "$zof_secs")
      iperf_lines+=("$(printf "%-${pw}s %-22s %9s %11s %11s" "$profile" "$label" "$zof_mbps" "$iperf_mbps" \
        "$(ratio "$zof_mbps" "$iperf_mbps")")")
    fi
  done
  if [[ -n ${relay_pid:-} ]]; then stop_relay; fi
  if [[ -n $lab_name ]]; then
    "$root/tests/netlab/lab.sh" down "$lab_name" >/dev/null
    lab_name=
  fi
  if [[ -n $loop_ns ]]; then
    ip netns delete "$loop_ns"
    loop_ns=
  fi
done
echo "(zof_s: the whole zof receive, connection, verification and export into the save folder included;"
echo " zof/scp is scp's time over ours, above 1 means faster than scp; relayed-* rows: through the relay)"

if ((${#iperf_lines[@]})); then
  echo "== iperf3 (TCP, $(sysctl -n net.ipv4.tcp_congestion_control)) moving the file's bytes over the same path"
  printf "%-${pw}s %-22s %9s %11s %11s\n" profile item zof_MBps iperf3_MBps "zof/iperf3"
  printf '%s\n' "${iperf_lines[@]}"
  echo "(iperf3_MBps: what its receiver counted, memory to memory, no files, no connection set-up;"
  echo " zof_MBps: the whole zof receive as above)"
fi

if ((${#relayed_lines[@]})); then
  echo "== relayed through zof-relay --rate 0, next to a direct transfer of the same item just before"
  printf "%-${pw}s %-22s %9s %9s %9s %14s\n" profile item direct_s relayed_s relay_MBps "relayed/direct"
  printf '%s\n' "${relayed_lines[@]}"
  echo "(relayed/direct: the relayed speed over the direct one, 1 means the relay costs nothing)"
fi

echo "== CPU seconds per GiB moved (user+sys)"
printf "%-${pw}s %-22s %9s %9s %9s\n" profile item sender receiver relay
printf '%s\n' "${cpu_lines[@]}"
echo "(sender: the whole zof send, preparing the share included; a folder's figure is mostly per-file"
echo " and start-up work spread over few bytes)"

echo "== peak memory on loopback (max RSS, MB)"
for size in 256M "$bytes"; do
  f=$work/mem-$size.bin
  make_file "$f" "$size"
  run_zof "" "" "$f" "https://127.0.0.1:1/"
  printf '%-6s receiver %6s  sender %6s  (%s s)\n' "$size" "$((rx_kb / 1024))" "$((tx_kb / 1024))" "$zof_secs"
  rm -f "$f"
done

echo "== time from zof send start to ticket, loopback, local zof-relay"
start_relay "" 127.0.0.1
big=$work/ticket.bin
make_file "$big" "$ticket_bytes"
cat "$big" >/dev/null  # in the page cache, as a file just written would be
mkdir -p "$work/home-t/tmp"
t0=$(now)
env HOME="$work/home-t" TMPDIR="$work/home-t/tmp" XDG_DATA_HOME="$work/home-t/data" ZOF_PORT=0 \
  ZOF_RELAY_URL="$relay_url" "$zof" send "$big" >"$work/ticket.out" 2>"$work/ticket.err" &
spid=$!
for _ in $(seq 6000); do grep -q 'Press Ctrl-C' "$work/ticket.out" 2>/dev/null && break; sleep 0.01; done
t1=$(now)
kill -INT "$spid" 2>/dev/null || true
wait "$spid" 2>/dev/null || true
secs=$(python3 -c "import sys; print('%.3f' % (float(sys.argv[2]) - float(sys.argv[1])))" "$t0" "$t1")
t0=$(now); b3sum --no-mmap "$big" >/dev/null; t1=$(now)
b3=$(python3 -c "import sys; print('%.3f' % (float(sys.argv[2]) - float(sys.argv[1])))" "$t0" "$t1")
echo "$ticket_bytes: ticket after $secs s (b3sum --no-mmap of the same file: $b3 s)"
