#!/usr/bin/env bash
# End-to-end transfer bench: `zof send` -> `zof receive` as separate
# processes, next to scp (and scp -r for a folder) over the same path in the
# same run, reported as ratios; the time from `zof send` start to the ticket
# for a large file; and the peak memory (max RSS) of both sides for two
# transfer sizes.
#
#   bench/transfer.sh [--build DIR] [--bytes 1G] [--files 10000] [--file-size 4096]
#                     [--ticket-bytes 2G] [--profiles "loopback gig20"]
#
# loopback: both sides on 127.0.0.1. gig20 (or another lab profile): the
# network lab (tests/netlab/lab.sh, root) with the sender in namespace b and
# the receiver in namespace a; the lab is taken down on exit. The time to
# ticket runs on loopback with a local zof-relay, so the share comes online
# as it would with a reachable relay.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build
bytes=1G
files=10000
file_size=4096
ticket_bytes=2G
profiles="loopback gig20"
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
for tool in scp ssh-keygen /usr/sbin/sshd /usr/bin/time openssl python3; do
  command -v "$tool" >/dev/null || { echo "transfer.sh: $tool is missing (apt-get install openssh-server openssh-client time openssl)" >&2; exit 1; }
done
cmake --build "$build" --target zof zof-relay zof-linkemu >/dev/null
zof=$build/src/cli/zof
relay_bin=$build/src/relay/zof-relay

work=$(mktemp -d /var/tmp/zof-transfer-bench.XXXXXX)
pids=()
lab_name=
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  if [[ -n $lab_name ]]; then "$root/tests/netlab/lab.sh" down "$lab_name" >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
source "$root/bench/lib_ssh.sh"
ssh_setup

bytes_of() { numfmt --from=iec "${1%iB}"; }
ratio() { python3 -c "import sys; a,b=float(sys.argv[1]),float(sys.argv[2]); print('%.2f' % (a/b) if b > 0 else 'n/a')" "$1" "$2"; }
mbps() { python3 -c "import sys; print('%.1f' % (int(sys.argv[1]) / float(sys.argv[2]) / 1e6))" "$1" "$2"; }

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

# A local zof-relay with a throwaway CA, for the time to ticket.
start_relay() {
  local d=$work/pki port
  mkdir -p "$d"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj '/CN=zof bench CA' \
    -keyout "$d/ca.key" -out "$d/ca.pem" 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj '/CN=relay' \
    -keyout "$d/relay.key" -out "$d/relay.csr" 2>/dev/null
  printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' >"$d/ext"
  openssl x509 -req -days 2 -in "$d/relay.csr" -CA "$d/ca.pem" -CAkey "$d/ca.key" -CAcreateserial \
    -extfile "$d/ext" -out "$d/relay.pem" 2>/dev/null
  port=$(free_port)
  "$relay_bin" --listen "127.0.0.1:$port" --cert "$d/relay.pem" --key "$d/relay.key" 2>"$work/relay.log" &
  pids+=("$!")
  for _ in $(seq 50); do grep -q 'listening on' "$work/relay.log" && break; sleep 0.1; done
  export SSL_CERT_FILE=$d/ca.pem
  relay_url="https://127.0.0.1:$port/"
}

# One zof transfer. $1/$2 = command prefixes of the sender and receiver sides,
# $3 = what to send, $4 = relay URL. Sets zof_secs (the receive from start to
# end), rx_kb and tx_kb (max RSS).
run_zof() {
  local in_srv=$1 in_cli=$2 what=$3 relay=$4 n ticket spid
  n=$((++zof_runs))
  rm -rf "$work/rx" "$work/home-s" "$work/home-r"
  mkdir -p "$work/rx" "$work/home-s/tmp" "$work/home-r"
  $in_srv env HOME="$work/home-s" TMPDIR="$work/home-s/tmp" XDG_DATA_HOME="$work/home-s/data" ZOF_PORT=0 \
    ZOF_RELAY_URL="$relay" /usr/bin/time -f '%M' -o "$work/send-$n.rss" \
    "$zof" send "$what" --full >"$work/send-$n.out" 2>"$work/send-$n.err" &
  spid=$!
  pids+=("$spid")
  for _ in $(seq 1200); do grep -q 'Press Ctrl-C' "$work/send-$n.out" 2>/dev/null && break; sleep 0.05; done
  ticket=$(sed -n 2p "$work/send-$n.out")
  local t0 t1
  t0=$(now)
  $in_cli env HOME="$work/home-r" XDG_DATA_HOME="$work/home-r/data" ZOF_PORT=0 ZOF_RELAY_URL="$relay" \
    /usr/bin/time -f '%M' -o "$work/recv-$n.rss" "$zof" receive "$ticket" --dir "$work/rx" \
    >"$work/recv-$n.out" 2>"$work/recv-$n.err"
  t1=$(now)
  wait "$spid" || true
  zof_secs=$(python3 -c "import sys; print('%.3f' % (float(sys.argv[2]) - float(sys.argv[1])))" "$t0" "$t1")
  rx_kb=$(tail -1 "$work/recv-$n.rss")
  tx_kb=$(tail -1 "$work/send-$n.rss")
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

printf '%-9s %-22s %9s %9s %9s %7s %13s\n' profile item zof_s scp_s zof_MBps "zof/scp" "rss rx/tx MB"
for profile in $profiles; do
  if [[ $profile == loopback ]]; then
    in_srv="" in_cli="" host=127.0.0.1
  else
    lab_name=zt$$
    "$root/tests/netlab/lab.sh" down "$lab_name" >/dev/null 2>&1 || true
    "$root/tests/netlab/lab.sh" up "$profile" "$lab_name" >/dev/null
    in_srv="$root/tests/netlab/lab.sh -n $lab_name exec b"
    in_cli="$root/tests/netlab/lab.sh -n $lab_name exec a"
    host=10.77.0.2
  fi
  for item in file folder; do
    if [[ $item == file ]]; then what=$file n=$(bytes_of "$bytes") label="$bytes file"; scp_opts=(); else
      what=$folder n=$folder_bytes label="$files x $file_size B"; scp_opts=(-r); fi
    # No relay in the lab's namespaces; full tickets carry the direct addresses.
    run_zof "$in_srv" "$in_cli" "$what" "https://127.0.0.1:1/"
    rm -rf "$work/scp-dst"
    scp_secs=$(run_scp "$in_srv" "$in_cli" "$host" "$what" "$work/scp-dst" "${scp_opts[@]}")
    printf '%-9s %-22s %9s %9s %9s %7s %13s\n' "$profile" "$label" "$zof_secs" "$scp_secs" \
      "$(mbps "$n" "$zof_secs")" "$(ratio "$scp_secs" "$zof_secs")" "$((rx_kb / 1024))/$((tx_kb / 1024))"
    rm -rf "$work/scp-dst"
  done
  if [[ -n $lab_name ]]; then
    "$root/tests/netlab/lab.sh" down "$lab_name" >/dev/null
    lab_name=
  fi
done
echo "(zof_s: the whole zof receive, connection, verification and export into the save folder included;"
echo " zof/scp is scp's time over ours, above 1 means faster than scp)"

echo "== peak memory on loopback (max RSS, MB)"
for size in 256M "$bytes"; do
  f=$work/mem-$size.bin
  make_file "$f" "$size"
  run_zof "" "" "$f" "https://127.0.0.1:1/"
  printf '%-6s receiver %6s  sender %6s  (%s s)\n' "$size" "$((rx_kb / 1024))" "$((tx_kb / 1024))" "$zof_secs"
  rm -f "$f"
done

echo "== time from zof send start to ticket, loopback, local zof-relay"
start_relay
big=$work/ticket.bin
make_file "$big" "$ticket_bytes"
cat "$big" >/dev/null  # in the page cache, as a file just written would be
mkdir -p "$work/home-t/tmp"
t0=$(now)
env HOME="$work/home-t" TMPDIR="$work/home-t/tmp" XDG_DATA_HOME="$work/home-t/data" ZOF_PORT=0 \
  ZOF_RELAY_URL="$relay_url" "$zof" send "$big" >"$work/ticket.out" 2>"$work/ticket.err" &
spid=$!
pids+=("$spid")
for _ in $(seq 6000); do grep -q 'Press Ctrl-C' "$work/ticket.out" 2>/dev/null && break; sleep 0.01; done
t1=$(now)
kill -INT "$spid" 2>/dev/null || true
wait "$spid" 2>/dev/null || true
secs=$(python3 -c "import sys; print('%.3f' % (float(sys.argv[2]) - float(sys.argv[1])))" "$t0" "$t1")
t0=$(now); b3sum --no-mmap "$big" >/dev/null; t1=$(now)
b3=$(python3 -c "import sys; print('%.3f' % (float(sys.argv[2]) - float(sys.argv[1])))" "$t0" "$t1")
echo "$ticket_bytes: ticket after $secs s (b3sum --no-mmap of the same file: $b3 s)"
