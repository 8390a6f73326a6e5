# Shared by the wan-topology lab tests (sourced): skip checks, a throwaway
# CA with a certificate for both relay addresses, relays in the public
# namespace, per-peer environments and the cleanup.
# The sourcing script sets: test_name, lab, zof, relay (binaries and lab.sh).

skip() { echo "$test_name: skipped: $*"; exit 77; }
fail() { echo "$test_name: FAILED: $*" >&2; exit 1; }
note() { echo "$test_name: $*"; }

wan_checks() {
  [[ $(id -u) -eq 0 ]] || skip "needs root"
  command -v ip >/dev/null || skip "no ip command (iproute2)"
  command -v iptables >/dev/null || skip "no iptables"
  local probe="zofprobe$$"
  ip netns add "$probe" 2>/dev/null || skip "cannot create network namespaces"
  ip netns del "$probe"
  for tool in openssl jq tinyproxy; do
    command -v "$tool" >/dev/null || fail "$tool is missing (scripts/setup.sh installs it)"
  done
}

# Everything the test started, stopped by pid; the lab removed; the work
# directory kept only when asked to (ZOF_LAB_KEEP=1) or shown on failure.
wan_pids=()
wan_ok=0
wan_cleanup() {
  for p in "${wan_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${wan_pids[@]}"; do wait "$p" 2>/dev/null || true; done
  if [[ "$wan_ok" != 1 ]]; then
    for f in "$work"/*.err "$work"/*.out; do
      [[ -f "$f" ]] && { echo "--- $(basename "$f")" >&2; tail -n 30 "$f" >&2; }
    done
  fi
  "$lab" down "$name" >/dev/null 2>&1 || true
  [[ "${ZOF_LAB_KEEP:-0}" == 1 ]] || rm -rf "$work"
}

wan_setup() {
  name="${1}$$"
  export ZOF_LAB="$name"
  work=$(mktemp -d)
  trap wan_cleanup EXIT
  (
    cd "$work"
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj '/CN=zof lab CA' \
      -keyout ca.key -out ca.pem 2>/dev/null
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj '/CN=relay' \
      -keyout relay.key -out relay.csr 2>/dev/null
    printf 'subjectAltName=IP:203.0.113.2,IP:203.0.113.3\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' \
      >relay.ext
    openssl x509 -req -days 1 -in relay.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out relay.pem \
      -extfile relay.ext 2>/dev/null
  )
}

# lab_up PROFILE: (re)builds the lab with PROFILE, relays stopped first.
lab_up() {
  stop_relays
  "$lab" up "$1" "$name" >/dev/null 2>"$work/lab.err" || { cat "$work/lab.err" >&2; fail "$1 did not come up"; }
}

relay_pids=()
# start_relay ADDR [EXTRA ARGS...]: zof-relay on ADDR:443 in the public namespace.
start_relay() {
  local addr=$1
  shift
  local log="$work/relay-$addr.err"
  : >"$log"
  ip netns exec "$name-s" "$relay" --listen "$addr:443" --cert "$work/relay.pem" --key "$work/relay.key" "$@" \
    2>"$log" &
  relay_pids+=($!)
  wan_pids+=($!)
  for _ in $(seq 100); do grep -q "listening on" "$log" && return 0; sleep 0.1; done
  fail "zof-relay on $addr did not start"
}

stop_relays() {
  for p in "${relay_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${relay_pids[@]}"; do wait "$p" 2>/dev/null || true; done
  relay_pids=()
}

# side_env SIDE [RELAYS]: the environment of a computer in SIDE (its own
# home, the lab CA, the relays; the proxy when its router blocks).
side_env() {
  local side=$1 relays=${2:-https://203.0.113.2}
  local home=$work/home-$side
  mkdir -p "$home/tmp"
  local out="HOME=$home XDG_DATA_HOME=$home/data TMPDIR=$home/tmp SSL_CERT_FILE=$work/ca.pem ZOF_RELAY_URL=$relays"
  if [[ -n "${side_proxy[$side]:-}" ]]; then out="$out HTTPS_PROXY=${side_proxy[$side]}"; fi
  echo "$out"
}
declare -A side_proxy=()

in_side() {
  local side=$1
  shift
  ip netns exec "$name-$side" "$@"
}
