#!/usr/bin/env bash
# Cloud round trip against a broker with its default settings (Nagle's
# algorithm on: no set_tcp_nodelay) and against the box's tuned cloud broker,
# in one box:
#   tools/boardbox/boardbox --cloud -- tools/cloudsim/nagle.sh BUILD_DIR [COUNT]
# For each broker the host is started on it (bound into a home, cloudsim as
# the dispatch server naming that broker) and COUNT (200) requests go one at
# a time, each 20 ms after the previous reply: once with QoS 1 (the broker
# acknowledges each request to the app before the reply follows on the same
# connection) and once with QoS 0 (no acknowledgement to the app). A third
# pass runs the default broker with TCP_NODELAY set on its one socket to the
# host alone (taken over with pidfd_getfd), which tells on which connection
# the broker holds its packets.
# Everything started here is stopped by its pid.
set -euo pipefail
[ -n "${BOARDBOX_CLOUD_PORT:-}" ] || { echo "nagle.sh: run inside tools/boardbox/boardbox --cloud" >&2; exit 2; }
build=$(cd "$1" && pwd)
count=${2:-200}
default_port=1886
source "$(dirname "$0")/bench-lib.sh"
bench_bind_home
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done' EXIT
cat >"$BOARDBOX_SCRATCH/default-broker.conf" <<EOF
user root
listener $default_port 127.0.0.1
allow_anonymous true
persistence false
EOF
mosquitto -c "$BOARDBOX_SCRATCH/default-broker.conf" >"$BOARDBOX_SCRATCH/default-broker.log" 2>&1 &
broker=$!
pids+=($broker)
sleep 0.5

# Sets TCP_NODELAY on the broker's socket to the host (the peer of the
# host's connection to port $default_port).
broker_nodelay_to_host() {
  python3 - "$broker" "$hc" "$default_port" <<'PY'
import ctypes, os, re, socket, subprocess, sys
broker, host, port = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
lines = subprocess.check_output(["ss", "-tnpH", "state", "established"], text=True).splitlines()
def conns(pid):
    for line in lines:
        m = re.search(r"(\S+):(\d+)\s+(\S+):(\d+)\s+users:.*pid=%d,fd=(\d+)" % pid, line)
        if m:
            yield m.group(2), m.group(4), int(m.group(5))
host_port = next(lp for lp, pp, _ in conns(host) if pp == port)
fd = next(f for lp, pp, f in conns(broker) if lp == port and pp == host_port)
libc = ctypes.CDLL(None, use_errno=True)
pidfd = os.pidfd_open(broker)
mine = libc.syscall(438, pidfd, fd, 0)  # pidfd_getfd
if mine < 0:
    sys.exit("pidfd_getfd: " + os.strerror(ctypes.get_errno()))
s = socket.socket(fileno=mine)
s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
s.close()
print(f"broker fd {fd} (to the host's port {host_port}): TCP_NODELAY set")
PY
}

for pass in default host-nodelay tuned; do
  port=$default_port
  case $pass in
    default) what="default broker (Nagle on)" ;;
    host-nodelay) what="default broker, its socket to the host with TCP_NODELAY" ;;
    tuned) what="tuned broker (set_tcp_nodelay true)"; port=$BOARDBOX_CLOUD_PORT ;;
  esac
  "$build/tools/cloudsim/cloudsim" --port 1885 --broker-port "$port" >"$BOARDBOX_SCRATCH/cloudsim.log" 2>&1 &
  sim=$!
  pids+=($sim)
  bench_start_host "$build" "$BOARDBOX_SCRATCH/kivo_hc.$pass.log"
  sleep 2
  echo "== $what, port $port"
  [ "$pass" = host-nodelay ] && broker_nodelay_to_host
  for qos in 1 0; do
    "$build/tools/cloudsim/cloudsim" bench "127.0.0.1:$port" "$home_mac" "$home_key" "$count" 20 "$qos" || true
  done
  kill "$hc" "$sim"
  wait "$hc" "$sim" 2>/dev/null || true
done
