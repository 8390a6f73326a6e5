# OpenSSH for the benches: a throwaway host key, client key and sshd
# configuration under $work/ssh, and scp runs timed in MB/s. Sourced by the
# bench scripts after they set $work and a `pids` array for their cleanup.

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
now() { date +%s.%N; }

ssh_setup() {
  mkdir -p "$work/ssh" /run/sshd
  ssh-keygen -q -t ed25519 -N '' -f "$work/ssh/host_key"
  ssh-keygen -q -t ed25519 -N '' -f "$work/ssh/client_key"
  cp "$work/ssh/client_key.pub" "$work/ssh/authorized_keys"
  cat >"$work/ssh/sshd_config" <<CONF
AuthorizedKeysFile $work/ssh/authorized_keys
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
StrictModes no
UsePAM no
PidFile none
LogLevel ERROR
Subsystem sftp internal-sftp
CONF
}

# $1 = command prefix for the server side ("" on loopback), $2 = prefix for
# the client side, $3 = server address, $4 = remote file or folder, $5 = local
# destination, then extra scp options (e.g. -r). Prints the seconds taken.
run_scp() {
  local in_srv=$1 in_cli=$2 host=$3 src=$4 dst=$5 port spid t0 t1
  shift 5
  port=$(free_port)
  $in_srv /usr/sbin/sshd -D -e -f "$work/ssh/sshd_config" -p "$port" -o "ListenAddress=$host" \
    -h "$work/ssh/host_key" 2>>"$work/sshd.log" &
  spid=$!
  pids+=("$spid")
  for _ in $(seq 50); do
    $in_cli python3 -c "import socket,sys; socket.create_connection((sys.argv[1], int(sys.argv[2])), 0.2)" \
      "$host" "$port" 2>/dev/null && break
    sleep 0.1
  done
  t0=$(now)
  $in_cli scp -q "$@" -P "$port" -i "$work/ssh/client_key" -o BatchMode=yes -o StrictHostKeyChecking=no \
    -o UserKnownHostsFile=/dev/null "$(id -un)@$host:$src" "$dst"
  t1=$(now)
  kill "$spid" 2>/dev/null || true
  wait "$spid" 2>/dev/null || true
  python3 -c "import sys; print('%.3f' % (float(sys.argv[2]) - float(sys.argv[1])))" "$t0" "$t1"
}
