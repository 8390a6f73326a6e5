#!/usr/bin/env bash
# CTest netlab_nat_matrix: real `zof send` (in a) and `zof receive` (in b)
# with a short ticket, behind each pair of routers of the wan topologies, a
# zof-relay on the public segment as both sides' home relay. Each peer's
# uplink is limited to 80 Mbit/s (tbf) so that a transfer lasts long enough
# for its path to be watched. For each pair: the file must arrive
# bit-identical; the final path must be direct where the NATs allow it (no
# router / cone, cone / cone, two peers behind one router) and relayed where
# UDP is blocked; symmetric pairs may end either way. Then, on cone / cone,
# the direct path is cut mid-transfer (the peers' UDP dropped, the relay
# kept): the transfer goes on through the relay, and goes direct again once
# the path is restored. Last, two peers on one LAN with no relay running at
# all: the short ticket finds its sender on the link. Prints a table of the
# results.
# Exits 77 (skipped) without root or namespaces.
# Usage: nat_matrix.sh LAB_SH ZOF_BINARY ZOF_RELAY_BINARY [CASE...]   (default: every case)
set -euo pipefail
lab=$1
zof=$2
relay=$3
shift 3
only=("$@")
test_name=netlab_nat_matrix
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=wan_common.sh
source "$here/wan_common.sh"
wan_checks
command -v tc >/dev/null || skip "no tc (iproute2)"
wan_setup zofmx

# diff A B: A - B in seconds, to one decimal.
diff_s() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", a - b }'; }

# Prefixes every line with the time it was read (seconds since the epoch).
stamp() { while IFS= read -r line; do printf '%s %s\n' "$(date +%s.%N)" "$line"; done; }

# Limits what each peer sends on its uplink.
shape() {
  local rate=$1 side dev
  for side in a b; do
    for dev in lan0 wan0; do
      in_side "$side" ip link show "$dev" >/dev/null 2>&1 || continue
      # Without the kernel's token bucket filter the transfers would end
      # before their paths could be watched: skip rather than guess.
      in_side "$side" tc qdisc replace dev "$dev" root tbf rate "$rate" burst 64kb latency 300ms 2>/dev/null ||
        skip "tc cannot add a tbf qdisc (sch_tbf missing?)"
      break
    done
  done
}

# wait_line FILE PATTERN SECONDS [AFTER_LINE]: waits until a line of FILE
# after line AFTER_LINE matches PATTERN; prints its line number.
wait_line() {
  local file=$1 pattern=$2 seconds=$3 after=${4:-0} n
  for _ in $(seq $((seconds * 10))); do
    n=$(tail -n +"$((after + 1))" "$file" 2>/dev/null | grep -n -m1 -E "$pattern" | cut -d: -f1 || true)
    if [[ -n "$n" ]]; then
      echo $((after + n))
      return 0
    fi
    sleep 0.1
  done
  return 1
}

rows=()
# transfer CASE PROFILE EXPECTED [cut]: one short-ticket transfer from a to b.
# EXPECTED: direct, relayed or either (the final path).
transfer() {
  local case=$1 profile=$2 expected=$3 mode=${4:-}
  if ((${#only[@]})) && [[ " ${only[*]} " != *" $case "* ]]; then return 0; fi
  local dir=$work/$case
  mkdir -p "$dir/out"
  lab_up "$profile"
  [[ "$mode" == norelay ]] || start_relay 203.0.113.2
  shape 80mbit
  side_proxy=()
  [[ "$profile" != *blocked* ]] || side_proxy[b]=http://10.0.2.1:8888
  local size=$((24 * 1024 * 1024 + 4321))
  [[ "$mode" != cut ]] || size=$((96 * 1024 * 1024 + 4321))
  head -c "$size" /dev/urandom >"$dir/data.bin"

  # shellcheck disable=SC2046 # side_env prints NAME=VALUE words
  in_side a env -u ZOF_PORT ZOF_TEST_LAN_DISCOVERY=1 $(side_env a) "$zof" send "$dir/data.bin" >"$dir/send.out" 2>"$dir/send.err" &
  local sender=$!
  wan_pids+=("$sender")
  wait_line "$dir/send.out" '^Share this code' 30 >/dev/null || fail "$case: no ticket from zof send"
  local ticket
  ticket=$(sed -n '/^Share this code/{n;p;q}' "$dir/send.out")
  [[ -n "$ticket" ]] || fail "$case: empty ticket"

  local started_at
  started_at=$(date +%s.%N)
  (
    set -o pipefail
    # shellcheck disable=SC2046
    in_side b env -u ZOF_PORT ZOF_TEST_LAN_DISCOVERY=1 $(side_env b) timeout 180 "$zof" receive "$ticket" --dir "$dir/out" \
      2>&1 >"$dir/recv.out" | stamp >"$dir/recv.err"
  ) &
  local receiver=$!
  wan_pids+=("$receiver")

  local cut_note=""
  if [[ "$mode" == cut ]]; then
    local at
    at=$(wait_line "$dir/recv.err" 'zof: connection direct' 30) || fail "$case: never direct before the cut"
    "$lab" cut "$name" 2>/dev/null
    local cut_at
    cut_at=$(date +%s.%N)
    at=$(wait_line "$dir/recv.err" 'zof: connection relayed' 30 "$at") || fail "$case: no relay after the cut"
    local relayed_at
    relayed_at=$(sed -n "${at}p" "$dir/recv.err" | cut -d' ' -f1)
    local restored_at
    restored_at=$(date +%s.%N)
    "$lab" restore "$name" 2>/dev/null
    at=$(wait_line "$dir/recv.err" 'zof: connection direct' 40 "$at") || fail "$case: not direct again after the restore"
    local again_at
    again_at=$(sed -n "${at}p" "$dir/recv.err" | cut -d' ' -f1)
    cut_note="cut: relayed $(diff_s "$relayed_at" "$cut_at") s after the cut, direct again $(diff_s "$again_at" "$restored_at") s after the restore"
  fi

  wait "$receiver" || fail "$case: zof receive failed"
  cmp -s "$dir/data.bin" "$dir/out/data.bin" || fail "$case: the received file differs"
  local paths direct_at final to_direct="-"
  paths=$(grep 'zof: connection ' "$dir/recv.err" | awk '{print $NF}' | tr '\n' ' ')
  final=$(grep 'zof: connection ' "$dir/recv.err" | tail -n1 | awk '{print $NF}')
  direct_at=$(grep -m1 'zof: connection direct' "$dir/recv.err" | cut -d' ' -f1 || true)
  if [[ -n "$direct_at" ]]; then
    to_direct="$(diff_s "$direct_at" "$started_at") s"
  fi
  case "$expected" in
    direct | relayed) [[ "$final" == "$expected" ]] || fail "$case: ended $final (paths: $paths), expected $expected" ;;
  esac
  # The sender ends by itself after its one download.
  for _ in $(seq 100); do kill -0 "$sender" 2>/dev/null || break; sleep 0.1; done
  kill "$sender" 2>/dev/null || true
  wait "$sender" 2>/dev/null || true
  rows+=("| $case | $profile | $((size / 1024 / 1024)) MiB bit-identical | $final | $to_direct | $paths${cut_note:+; $cut_note} |")
  note "$case: bit-identical, final path $final, receiver start to direct $to_direct${cut_note:+; $cut_note}"
}

transfer none-cone wan:none,cone direct
transfer cone-cone wan:cone,cone direct
transfer cone-symmetric wan:cone,symmetric either
transfer symmetric-symmetric wan:symmetric,symmetric either
transfer hairpin wan:hairpin-cone direct
transfer udp-blocked wan:cone,blocked relayed
transfer cone-cone-cut wan:cone,cone direct cut
# Both on one LAN and no relay running: only discovery on the link finds the sender.
transfer lan-no-relay wan:hairpin-cone direct norelay

echo "| case | lab | file | final path | receiver start to direct | paths seen |"
echo "|---|---|---|---|---|---|"
printf '%s\n' "${rows[@]}"
wan_ok=1
