#!/usr/bin/env bash
# CTest netlab_nat_doctor: `zof doctor --json` behind each kind of router of
# the wan topologies, against zof-relay on the public segment:
#   cone       "Cone NAT" (two ports of one relay saw one mapping)
#   symmetric  "Symmetric NAT", measured with two ports of one relay and
#              again with two relays of one port each
#   blocked    "Not measured" (UDP gets nowhere; the relay through the proxy)
# and in every case the relay reachable, the home relay and a latency for
# every relay. Exits 77 (skipped) without root or namespaces.
# Usage: nat_doctor.sh LAB_SH ZOF_BINARY ZOF_RELAY_BINARY
set -euo pipefail
lab=$1
zof=$2
relay=$3
test_name=netlab_nat_doctor
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=wan_common.sh
source "$here/wan_common.sh"
wan_checks
wan_setup zofdoc

# doctor CASE KIND RELAYS EXPECTED_NAT: zof doctor in a, behind a router of KIND
doctor() {
  local case=$1 kind=$2 relays=$3 expected=$4
  side_proxy=()
  [[ "$kind" != blocked ]] || side_proxy[a]=http://10.0.1.1:8888
  local out="$work/doctor-$case.out"
  # shellcheck disable=SC2046 # side_env prints NAME=VALUE words
  in_side a env ZOF_PORT=0 $(side_env a "$relays") timeout 60 "$zof" -v doctor --json >"$out" \
    2>"$work/doctor-$case.err" || fail "$case: zof doctor failed"
  local nat reachable home
  nat=$(jq -r .natType "$out")
  reachable=$(jq -r .relayReachable "$out")
  home=$(jq -r .homeRelay "$out")
  [[ "$nat" == "$expected" ]] || fail "$case: natType \"$nat\", expected \"$expected\""
  [[ "$reachable" == true ]] || fail "$case: relay not reachable"
  [[ "$home" == https://203.0.113.* ]] || fail "$case: homeRelay $home"
  local rows
  rows=$(jq -r '.relays[] | "\(.url) \(.latencyMs) \(.preferred)"' "$out")
  jq -e 'all(.relays[]; .latencyMs != null)' "$out" >/dev/null || fail "$case: a relay without latency: $rows"
  note "$case: $nat, home $home; $(tr '\n' ';' <<<"$rows")"
}

lab_up wan:cone,none
start_relay 203.0.113.2
doctor cone cone https://203.0.113.2 "Cone NAT"

lab_up wan:symmetric,none
start_relay 203.0.113.2
doctor symmetric-two-ports symmetric https://203.0.113.2 "Symmetric NAT"
stop_relays
start_relay 203.0.113.2 --addr-discovery 7842
start_relay 203.0.113.3 --addr-discovery 7842
doctor symmetric-two-relays symmetric "https://203.0.113.2,https://203.0.113.3" "Symmetric NAT"

lab_up wan:blocked,none
start_relay 203.0.113.2
doctor blocked blocked https://203.0.113.2 "Not measured"

wan_ok=1
