#!/usr/bin/env bash
# The network lab: test networks made of network namespaces, joined by veth
# pairs or by zof-linkemu (delay, loss and rate limits in user space: this
# kernel has no netem). Everything it creates lives in its own namespaces and
# under $ZOF_LAB_STATE; `down` removes all of it.
#
# Usage: lab.sh [-n NAME] up PROFILE [NAME]   build (or keep) lab NAME with PROFILE
#        lab.sh [-n NAME] down [NAME]         remove lab NAME (safe to repeat)
#        lab.sh [-n NAME] exec SIDE CMD...    run CMD in namespace SIDE (a, b, r; s, ra, rb)
#        lab.sh [-n NAME] cut [NAME]          wan topologies: drop the peers' UDP except to the relays
#        lab.sh [-n NAME] restore [NAME]      undo cut
#        lab.sh [-n NAME] stats [NAME]        the emulator's counters and TUN drops
#        lab.sh status                        every lab on this machine
#        lab.sh profiles                      what each profile builds
# NAME defaults to $ZOF_LAB or "zoflab"; namespaces are NAME-a, NAME-b, NAME-r
# (and NAME-s, NAME-ra, NAME-rb for the wan topologies).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
state_root=${ZOF_LAB_STATE:-/run/zoflab}
lab_name=${ZOF_LAB:-zoflab}

die() { echo "lab: $*" >&2; exit 1; }
say() { echo "lab: $*" >&2; }

profiles_help() {
  cat <<'EOF'
Two namespaces, a (10.77.0.1, fd77::1) and b (10.77.0.2, fd77::2), device lab0:
  plain          veth pair, no emulator
  gig20          1 Gbit/s, 20 ms round trip (10 ms each way)
  lossy          100 Mbit/s, 50 ms round trip, 0.5 % random loss each way
  emulated       the emulator with only $ZOF_LAB_EMU_ARGS (e.g. "--delay 10ms")
Three namespaces: a (10.78.0.2) on a LAN behind router r (LAN 10.78.0.1, WAN
10.77.0.1, fd77::1), and b (10.77.0.2, fd77::2) on the WAN; IPv4 only behind r.
  nat            r masquerades, keeping source ports when it can (cone-like)
  nat-symmetric  r masquerades with --random-fully (a new port per destination)
  proxyonly      r forwards nothing; a drops all UDP except on loopback; an HTTP
                 proxy (tinyproxy) on r at http://10.78.0.1:8888 reaches b
The WAN link of a three-namespace profile is plain; append +gig20, +lossy or
+emulated (e.g. nat+lossy) to run it through the emulator instead.
A public segment with two NAT routers, for NAT traversal:
  wan:A,B        namespace s holds the public bridge (203.0.113.0/24) with the
                 relays' addresses 203.0.113.2 and 203.0.113.3; peer a sits
                 behind router ra (WAN 203.0.113.11, LAN 10.0.1.1/24, a at
                 10.0.1.2), peer b behind rb (203.0.113.12, 10.0.2.1/24, b at
                 10.0.2.2). Each of A and B is one of
                   none       no router: the peer is on the public segment
                              (a 203.0.113.21, b 203.0.113.22)
                   cone       MASQUERADE (endpoint-independent mapping)
                   symmetric  MASQUERADE --random-fully (a port per destination)
                   blocked    the router forwards nothing; an HTTP proxy
                              (tinyproxy) on its LAN address, port 8888
                 Routers accept on their WAN side only replies, so nothing
                 unsolicited opens a mapping.
  wan:hairpin-K  a (10.0.1.2) and b (10.0.1.3) both behind ra, of kind K
                 (cone or symmetric); the router does not hairpin.
`cut` drops, in a and b, every UDP datagram that is not for a relay address
(or loopback); `restore` takes that away again.
Environment: ZOF_LAB_SEED (loss seed, default 1), ZOF_LAB_EMU_ARGS (extra
emulator options), ZOF_LAB_SCHED=nice (run the emulator at nice -10
instead of as a real-time task),
ZOF_LINKEMU (emulator binary), ZOF_LAB_STATE (/run/zoflab).
EOF
}

check_name() {
  [[ "$1" =~ ^[A-Za-z0-9_][A-Za-z0-9_.-]{0,30}$ ]] || die "bad lab name \"$1\""
}

ns() { echo "$lab_name-$1"; }
state_dir() { echo "$state_root/$lab_name"; }
ns_exists() { [[ -e "/run/netns/$(ns "$1")" ]]; }
in_ns() { local side=$1; shift; ip netns exec "$(ns "$side")" "$@"; }

find_emulator() {
  if [[ -n "${ZOF_LINKEMU:-}" ]]; then
    [[ -x "$ZOF_LINKEMU" ]] || die "ZOF_LINKEMU=$ZOF_LINKEMU is not executable"
    echo "$ZOF_LINKEMU"
    return
  fi
  local found
  # shellcheck disable=SC2012 # build directory names are ours
  found=$(ls -t "$root"/build*/tests/netlab/zof-linkemu 2>/dev/null | head -n1 || true)
  [[ -n "$found" ]] || die "zof-linkemu not found: build it (target zof-linkemu) or set ZOF_LINKEMU"
  echo "$found"
}

# Emulator options of a link profile; empty output means a veth pair.
link_args() {
  case "$1" in
    plain) ;;
    gig20) echo "--rate 1g --delay 10ms" ;;
    lossy) echo "--rate 100m --delay 25ms --loss 0.5%" ;;
    emulated) echo "--offload auto" ;;
    *) return 1 ;;
  esac
}

# Splits PROFILE into topology and link profile.
parse_profile() {
  local profile=$1
  case "$profile" in
    plain | gig20 | lossy | emulated) topology=pair link=$profile ;;
    nat | nat-symmetric | proxyonly) topology=$profile link=plain ;;
    wan:*)
      topology=wan link=plain
      local kinds=${profile#wan:}
      if [[ "$kinds" == hairpin-* ]]; then
        wan_a=${kinds#hairpin-} wan_b=hairpin
        [[ "$wan_a" =~ ^(cone|symmetric)$ ]] || die "hairpin needs cone or symmetric, not \"$wan_a\""
      else
        [[ "$kinds" == *,* ]] || die "wan needs two router kinds, e.g. wan:cone,symmetric"
        wan_a=${kinds%%,*} wan_b=${kinds#*,}
        for k in "$wan_a" "$wan_b"; do
          [[ "$k" =~ ^(none|cone|symmetric|blocked)$ ]] || die "unknown router kind \"$k\" in \"$profile\""
        done
      fi
      ;;
    nat+* | nat-symmetric+* | proxyonly+*) topology=${profile%%+*} link=${profile#*+} ;;
    *) die "unknown profile \"$profile\" (see: lab.sh profiles)" ;;
  esac
  link_args "$link" >/dev/null || die "unknown link profile \"$link\" in \"$profile\""
}

# True while PID runs. An exited process whose parent (init, once lab.sh has
# gone) has not yet collected it is a zombie and counts as gone.
alive() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  [[ "${stat%% *}" != Z ]]
}

# Stops a process this lab started, by the pid in FILE, if it is still the
# program it was (pids get reused).
stop_pidfile() {
  local file=$1 expect=$2 pid
  [[ -f "$file" ]] || return 0
  pid=$(cat "$file")
  if [[ "$pid" =~ ^[0-9]+$ ]] && tr '\0' ' ' 2>/dev/null <"/proc/$pid/cmdline" | grep -q -- "$expect"; then
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 50); do
      alive "$pid" || break
      sleep 0.1
    done
    if alive "$pid"; then
      say "pid $pid ignored TERM; killing it"
      kill -KILL "$pid" 2>/dev/null || true
    fi
  fi
  rm -f "$file"
}

make_ns() {
  local side=$1
  ns_exists "$side" || ip netns add "$(ns "$side")"
  in_ns "$side" ip link set lo up
}

# add_addr SIDE DEV IPV4/LEN [IPV6/LEN]
add_addr() {
  local side=$1 dev=$2
  ip -n "$(ns "$side")" addr add "$3" dev "$dev"
  [[ -z "${4:-}" ]] || ip -n "$(ns "$side")" addr add "$4" dev "$dev" nodad
  ip -n "$(ns "$side")" link set "$dev" up
}

# make_link SIDE1 SIDE2 LINK: device lab0 on both sides, a veth pair or two
# (persistent) TUN devices for the emulator to join.
make_link() {
  local s1=$1 s2=$2 link=$3
  if [[ -z "$(link_args "$link")" ]]; then
    ip -n "$(ns "$s1")" link add lab0 type veth peer name lab0 netns "$(ns "$s2")"
    return
  fi
  for side in "$s1" "$s2"; do
    ip -n "$(ns "$side")" tuntap add dev lab0 mode tun
    # The emulator models the queue; the device's own ring only has to
    # absorb bursts while the emulator is busy.
    ip -n "$(ns "$side")" link set lab0 txqueuelen 5000
  done
}

# start_emulator SIDE1 SIDE2 LINK: joins the TUN devices of make_link, once
# both are configured (packets written to a device that is still down fail).
start_emulator() {
  local s1=$1 s2=$2 link=$3 args emu
  args=$(link_args "$link")
  [[ -n "$args" ]] || return 0
  emu=$(find_emulator)
  local log
  log="$(state_dir)/emu.log"
  # The emulator stands for the wire, which does not queue behind compilers
  # and fuzzers sharing the machine: it runs as a real-time task (on a busy
  # machine a nice value alone left packets ~1 ms late on average), or at
  # nice -10 where real-time scheduling is refused or ZOF_LAB_SCHED=nice.
  local sched=(nice -n -10)
  if [[ "${ZOF_LAB_SCHED:-fifo}" == fifo ]] && chrt -f 1 true 2>/dev/null; then
    sched=(chrt -f 1)
  fi
  # shellcheck disable=SC2086 # the profile's options are words by design
  setsid "${sched[@]}" "$emu" --ns-a "$(ns "$s1")" --ns-b "$(ns "$s2")" --dev lab0 \
    --seed "${ZOF_LAB_SEED:-1}" $args ${ZOF_LAB_EMU_ARGS:-} </dev/null >>"$log" 2>&1 &
  local pid=$!
  echo "$pid" >"$(state_dir)/emu.pid"
  for _ in $(seq 50); do
    grep -qs "linkemu ready" "$log" && return 0
    alive "$pid" || break
    sleep 0.1
  done
  cat "$log" >&2
  die "the link emulator did not start"
}

# start_proxy [SIDE LISTEN_ADDR ALLOW_NET TAG]: tinyproxy in SIDE (default:
# the proxyonly profile's router).
start_proxy() {
  local side=${1:-r} listen=${2:-10.78.0.1} allow=${3:-10.78.0.0/24} tag=${4:-proxy}
  command -v tinyproxy >/dev/null || die "tinyproxy is not installed (scripts/setup.sh installs it)"
  local dir conf
  dir=$(state_dir)
  conf="$dir/$tag.conf"
  cat >"$conf" <<EOF
User nobody
Group nogroup
Port 8888
Listen $listen
Timeout 600
MaxClients 200
Allow $allow
LogLevel Warning
EOF
  # -d: stays in the foreground, so the pid is the proxy's own.
  setsid ip netns exec "$(ns "$side")" tinyproxy -d -c "$conf" </dev/null >>"$dir/$tag.log" 2>&1 &
  echo $! >"$dir/$tag.pid"
  for _ in $(seq 50); do
    in_ns "$side" ss -Hltn 'sport = :8888' | grep -q . && return 0
    sleep 0.1
  done
  cat "$dir/$tag.log" >&2
  die "the HTTP proxy did not start"
}

build_pair() {
  make_ns a
  make_ns b
  make_link a b "$link"
  add_addr a lab0 10.77.0.1/24 fd77::1/64
  add_addr b lab0 10.77.0.2/24 fd77::2/64
  start_emulator a b "$link"
}

build_routed() {
  make_ns a
  make_ns r
  make_ns b
  ip -n "$(ns a)" link add lan0 type veth peer name lan0 netns "$(ns r)"
  add_addr a lan0 10.78.0.2/24
  add_addr r lan0 10.78.0.1/24
  ip -n "$(ns a)" route add default via 10.78.0.1
  make_link r b "$link"
  add_addr r lab0 10.77.0.1/24 fd77::1/64
  add_addr b lab0 10.77.0.2/24 fd77::2/64
  start_emulator r b "$link"
  case "$topology" in
    nat | nat-symmetric)
      local random=()
      [[ "$topology" == nat-symmetric ]] && random=(--random-fully)
      in_ns r sysctl -qw net.ipv4.ip_forward=1
      in_ns r iptables -t nat -A POSTROUTING -o lab0 -j MASQUERADE "${random[@]}"
      in_ns r iptables -A FORWARD -i lan0 -o lab0 -j ACCEPT
      in_ns r iptables -A FORWARD -m conntrack --ctstate ESTABLISHED,RELATED -j ACCEPT
      in_ns r iptables -P FORWARD DROP
      ;;
    proxyonly)
      in_ns r sysctl -qw net.ipv4.ip_forward=0
      in_ns a iptables -A OUTPUT -p udp ! -o lo -j DROP
      in_ns a iptables -A INPUT -p udp ! -i lo -j DROP
      start_proxy
      ;;
  esac
}

# ---- the wan topologies (see profiles_help) ----

no_bridge_netfilter() {
  # Bridge netfilter is on by default in a new namespace: frames crossing a
  # bridge would pass that namespace's iptables and be dropped there.
  in_ns "$1" sysctl -qw net.bridge.bridge-nf-call-iptables=0 2>/dev/null || true
  in_ns "$1" sysctl -qw net.bridge.bridge-nf-call-ip6tables=0 2>/dev/null || true
}

# attach_public SIDE DEV ADDR/LEN: a veth from SIDE's DEV to the public bridge.
attach_public() {
  local side=$1 dev=$2 addr=$3 port="p-$1"
  ip -n "$(ns "$side")" link add "$dev" type veth peer name "$port" netns "$(ns s)"
  ip -n "$(ns s)" link set "$port" master br0 up
  add_addr "$side" "$dev" "$addr"
}

# router_rules SIDE KIND LAN_NET: forwarding and NAT for KIND (cone,
# symmetric, blocked) between lan0 and wan0.
router_rules() {
  local side=$1 kind=$2 lan_net=$3
  if [[ "$kind" == blocked ]]; then
    in_ns "$side" sysctl -qw net.ipv4.ip_forward=0
  else
    in_ns "$side" sysctl -qw net.ipv4.ip_forward=1
    local random=()
    [[ "$kind" == symmetric ]] && random=(--random-fully)
    in_ns "$side" iptables -t nat -A POSTROUTING -o wan0 -s "$lan_net" -j MASQUERADE "${random[@]}"
    in_ns "$side" iptables -A FORWARD -i lan0 -o wan0 -j ACCEPT
  fi
  in_ns "$side" iptables -A FORWARD -m conntrack --ctstate ESTABLISHED,RELATED -j ACCEPT
  in_ns "$side" iptables -P FORWARD DROP
  # An open WAN input would let a peer's early datagram make an inbound
  # entry that later takes the port our own flow to that peer wanted.
  in_ns "$side" iptables -A INPUT -i wan0 -m conntrack --ctstate ESTABLISHED,RELATED -j ACCEPT
  in_ns "$side" iptables -A INPUT -i wan0 -j DROP
}

# wan_peer PEER ROUTER KIND ROUTER_WAN PEER_WAN LAN_PREFIX: PEER behind
# ROUTER of KIND, or on the public segment at PEER_WAN when KIND is none.
wan_peer() {
  local peer=$1 router=$2 kind=$3 router_wan=$4 peer_wan=$5 lan=$6
  make_ns "$peer"
  if [[ "$kind" == none ]]; then
    attach_public "$peer" wan0 "$peer_wan"
    return
  fi
  make_ns "$router"
  attach_public "$router" wan0 "$router_wan"
  ip -n "$(ns "$peer")" link add lan0 type veth peer name lan0 netns "$(ns "$router")"
  add_addr "$router" lan0 "$lan.1/24"
  add_addr "$peer" lan0 "$lan.2/24"
  ip -n "$(ns "$peer")" route add default via "$lan.1"
  router_rules "$router" "$kind" "$lan.0/24"
  [[ "$kind" != blocked ]] || start_proxy "$router" "$lan.1" "$lan.0/24" "proxy-$router"
}

build_wan() {
  make_ns s
  ip -n "$(ns s)" link add br0 type bridge
  no_bridge_netfilter s
  add_addr s br0 203.0.113.2/24
  ip -n "$(ns s)" addr add 203.0.113.3/24 dev br0
  if [[ "$wan_b" == hairpin ]]; then
    make_ns a
    make_ns b
    make_ns ra
    attach_public ra wan0 203.0.113.11/24
    ip -n "$(ns ra)" link add lan0 type bridge
    no_bridge_netfilter ra
    for peer in a b; do
      ip -n "$(ns "$peer")" link add lan0 type veth peer name "l-$peer" netns "$(ns ra)"
      ip -n "$(ns ra)" link set "l-$peer" master lan0 up
    done
    add_addr ra lan0 10.0.1.1/24
    add_addr a lan0 10.0.1.2/24
    add_addr b lan0 10.0.1.3/24
    ip -n "$(ns a)" route add default via 10.0.1.1
    ip -n "$(ns b)" route add default via 10.0.1.1
    router_rules ra "$wan_a" 10.0.1.0/24
  else
    wan_peer a ra "$wan_a" 203.0.113.11/24 203.0.113.21/24 10.0.1
    wan_peer b rb "$wan_b" 203.0.113.12/24 203.0.113.22/24 10.0.2
  fi
}

# Pings until it answers (bounded): the first packets may be lost on a lossy link.
wait_ping() {
  local side=$1 addr=$2
  for _ in $(seq 30); do
    in_ns "$side" ping -c1 -W1 -q "$addr" >/dev/null 2>&1 && return 0
  done
  return 1
}

check_reachable() {
  case "$topology" in
    pair) wait_ping a 10.77.0.2 ;;
    nat | nat-symmetric) wait_ping a 10.77.0.2 ;;
    proxyonly) wait_ping a 10.78.0.1 && wait_ping r 10.77.0.2 ;;
    wan)
      local side kind
      for side in a b; do
        kind=$wan_a
        [[ "$side" == b ]] && kind=$wan_b
        if [[ "$kind" == blocked ]]; then
          # The peer reaches its router, the router the relays.
          wait_ping "$side" "$(ip -n "$(ns "$side")" route show default | awk '{print $3}')" || return 1
          wait_ping "r$side" 203.0.113.2 || return 1
        else
          wait_ping "$side" 203.0.113.2 || return 1
        fi
      done
      ;;
  esac
}

healthy() {
  local dir
  dir=$(state_dir)
  [[ -f "$dir/profile" && "$(cat "$dir/profile")" == "$1" ]] || return 1
  for side in $(sides); do ns_exists "$side" || return 1; done
  if [[ -f "$dir/emu.pid" ]]; then alive "$(cat "$dir/emu.pid")" || return 1; fi
  local f
  for f in "$dir"/proxy*.pid; do
    [[ -f "$f" ]] || continue
    alive "$(cat "$f")" || return 1
  done
  check_reachable
}

sides() {
  case "$topology" in
    pair) echo "a b" ;;
    wan)
      local out="s a b"
      [[ "$wan_a" == none ]] || out="$out ra"
      [[ "$wan_b" == none || "$wan_b" == hairpin ]] || out="$out rb"
      echo "$out"
      ;;
    *) echo "a r b" ;;
  esac
}

# Every side any topology has, for the teardown.
all_sides() { echo "a r b s ra rb"; }

cmd_up() {
  local profile=${1:?usage: lab.sh up PROFILE [NAME]}
  [[ -n "${2:-}" ]] && lab_name=$2
  check_name "$lab_name"
  [[ $(id -u) -eq 0 ]] || die "needs root (network namespaces)"
  parse_profile "$profile"
  if healthy "$profile"; then
    say "$lab_name is up ($profile)"
    return 0
  fi
  cmd_down "$lab_name" >/dev/null 2>&1 || true
  mkdir -p "$(state_dir)"
  echo "$profile" >"$(state_dir)/profile"
  # Half-built labs are removed, not left behind.
  trap 'say "bringing $lab_name up failed; removing it"; cmd_down "$lab_name" >/dev/null 2>&1' EXIT
  case "$topology" in
    pair) build_pair ;;
    wan) build_wan ;;
    *) build_routed ;;
  esac
  check_reachable || die "no ping across $lab_name ($profile)"
  trap - EXIT
  say "$lab_name is up ($profile): namespaces $(for s in $(sides); do printf '%s ' "$(ns "$s")"; done)"
}

cmd_down() {
  [[ -n "${1:-}" ]] && lab_name=$1
  check_name "$lab_name"
  local dir
  dir=$(state_dir)
  stop_pidfile "$dir/emu.pid" zof-linkemu
  local f
  for f in "$dir"/proxy*.pid; do
    [[ -f "$f" ]] && stop_pidfile "$f" tinyproxy
  done
  for side in $(all_sides); do
    ns_exists "$side" || continue
    # Whatever still runs inside would keep the namespace alive after its
    # name is gone; these are the lab's own processes.
    local pids
    pids=$(ip netns pids "$(ns "$side")" 2>/dev/null || true)
    if [[ -n "$pids" ]]; then
      say "stopping processes left in $(ns "$side"): ${pids//$'\n'/ }"
      # shellcheck disable=SC2086
      kill -TERM $pids 2>/dev/null || true
      sleep 0.2
      pids=$(ip netns pids "$(ns "$side")" 2>/dev/null || true)
      # shellcheck disable=SC2086
      [[ -z "$pids" ]] || kill -KILL $pids 2>/dev/null || true
    fi
    ip netns del "$(ns "$side")" 2>/dev/null || true
  done
  rm -rf "$dir"
  say "$lab_name is down"
}

cmd_exec() {
  local side=${1:?usage: lab.sh exec SIDE CMD...}
  shift
  [[ $# -gt 0 ]] || die "usage: lab.sh exec SIDE CMD..."
  [[ "$side" =~ ^(a|b|r|s|ra|rb)$ ]] || die "SIDE is a, b, r, s, ra or rb"
  ns_exists "$side" || die "no namespace $(ns "$side") (is the lab up?)"
  exec ip netns exec "$(ns "$side")" "$@"
}

cmd_stats() {
  [[ -n "${1:-}" ]] && lab_name=$1
  local dir pid lines
  dir=$(state_dir)
  [[ -d "$dir" ]] || die "$lab_name is not up"
  if [[ -f "$dir/emu.pid" ]]; then
    pid=$(cat "$dir/emu.pid")
    lines=$(wc -l <"$dir/emu.log")
    kill -USR1 "$pid"
    for _ in $(seq 20); do
      (($(wc -l <"$dir/emu.log") >= lines + 2)) && break
      sleep 0.05
    done
    tail -n +"$((lines + 1))" "$dir/emu.log" | grep "linkemu [ab]->"
  fi
  for side in $(all_sides); do
    ns_exists "$side" || continue
    ip -n "$(ns "$side")" -s -j link show 2>/dev/null |
      jq -r --arg ns "$(ns "$side")" '.[] | select(.ifname != "lo") |
        "\($ns)/\(.ifname): tx \(.stats64.tx.packets) packets, tx dropped \(.stats64.tx.dropped), rx \(.stats64.rx.packets) packets"'
  done
}

# The peers' UDP, except to the relays (203.0.113.2/31) and on loopback.
cut_rule() { echo "OUTPUT -p udp ! -o lo ! -d 203.0.113.2/31 -j DROP"; }

cmd_cut() {
  [[ -n "${1:-}" ]] && lab_name=$1
  check_name "$lab_name"
  for side in a b; do
    ns_exists "$side" || die "no namespace $(ns "$side") (is the lab up?)"
    # shellcheck disable=SC2046 # the rule is words by design
    in_ns "$side" iptables -C $(cut_rule) 2>/dev/null || in_ns "$side" iptables -I $(cut_rule)
  done
  say "$lab_name: the peers' UDP is cut (relays excepted)"
}

cmd_restore() {
  [[ -n "${1:-}" ]] && lab_name=$1
  check_name "$lab_name"
  for side in a b; do
    ns_exists "$side" || continue
    # shellcheck disable=SC2046
    while in_ns "$side" iptables -D $(cut_rule) 2>/dev/null; do :; done
  done
  say "$lab_name: the peers' UDP is restored"
}

cmd_status() {
  local any=0
  for dir in "$state_root"/*/; do
    [[ -f "$dir/profile" ]] || continue
    any=1
    local name emu="none"
    name=$(basename "$dir")
    if [[ -f "$dir/emu.pid" ]]; then
      emu="pid $(cat "$dir/emu.pid")"
      alive "$(cat "$dir/emu.pid")" || emu="$emu (dead)"
    fi
    echo "$name: profile $(cat "$dir/profile"), emulator $emu, namespaces: $(ip netns list | awk '{print $1}' | grep "^$name-" | tr '\n' ' ')"
  done
  ((any)) || echo "no labs up"
}

if [[ "${1:-}" == "-n" ]]; then
  lab_name=${2:?usage: lab.sh -n NAME COMMAND}
  shift 2
fi
command=${1:-}
shift || true
case "$command" in
  up) cmd_up "$@" ;;
  down) cmd_down "$@" ;;
  exec)
    check_name "$lab_name"
    cmd_exec "$@"
    ;;
  stats) cmd_stats "$@" ;;
  cut) cmd_cut "$@" ;;
  restore) cmd_restore "$@" ;;
  status) cmd_status ;;
  profiles) profiles_help ;;
  *)
    sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'
    exit 2
    ;;
esac
