#!/usr/bin/env bash
# The real kivo_hc in the box, driven over its real sockets from the LAN
# namespace: datagrams and TCP objects reach the request pipeline, objects are
# framed per TCP link, a peer's close removes its link, a burst of 300
# connections does no harm, and the soft watchdog file is refreshed.
source "$(dirname "$0")/lib.sh"
[ -x "${KIVO_HC:-}" ] || fail "KIVO_HC does not name the daemon binary"

cat >"$T/peer.py" <<'PY'
import socket, sys, time
step, host = sys.argv[1], "192.0.2.1"

def reads():
    """How many reads of a TCP link the daemon has logged so far."""
    with open(sys.argv[2], errors="replace") as f:
        return sum(1 for line in f if "rlen:" in line)

def send_read(c, data):
    """Sends `data` and waits (at most 5 s) until the daemon logged a read of it."""
    n = reads()
    c.sendall(data)
    end = time.monotonic() + 5
    while reads() <= n:
        if time.monotonic() > end:
            sys.exit("the daemon logged no read of %r" % data)
        time.sleep(0.02)

if step == "udp":
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.sendto(b'{"t":"probeUdp"}', (host, 5000))
elif step == "tcp":
    c = socket.create_connection((host, 1813), timeout=5)
    send_read(c, b'junk{"t":"probeA"}{"t":"probeB"}')        # two objects, one segment
    for part in (b'{"t":"spl', b'it","n":', b'3}'):          # one object, three segments, each read alone
        send_read(c, part)
    c.close()
elif step == "burst":
    # 300 connection attempts at once, without waiting for the daemon to take them.
    conns = []
    for _ in range(300):
        c = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        c.setblocking(False)
        c.connect_ex((host, 1813))
        conns.append(c)
    time.sleep(3)  # the load: all of them held open for 3 s
    for c in conns: c.close()
    print(len(conns))
PY

cat >"$T/inner.sh" <<'IN'
set -u
T=$1
source "$BOX_LIB" inner
log=$T/hc.log
start_hc "$log"
await_text 10 "$log" "kivo_socket_tcp_server_create ["

# A datagram reaches the pipeline as a UDP request.
"$BOARDBOX_TOOLS/lan" python3 "$T/peer.py" udp
await_text 5 "$log" 'conn_type: 2, size: 16, data: {"t":"probeUdp"}'

# TCP framing: two objects in order, then the split object once, then the close.
"$BOARDBOX_TOOLS/lan" python3 "$T/peer.py" tcp "$log" 2>>"$T/fail"
await_text 10 "$log" 'data: {"t":"probeA"}'
await_text 10 "$log" 'data: {"t":"probeB"}'
await_text 10 "$log" 'data: {"t":"split","n":3}'
await_text 10 "$log" 'tcp disconnect'
grep -F 'Root receive' "$log" | grep -F 'conn_type: 1' | grep -o 'data: {"t":"[a-zA-Z]*"' >"$T/tcp_order"
grep -F 'Root receive' "$log" | grep -cF 'data: {"t":"split","n":3}' >"$T/split_count"

# A burst of connections does no harm: the daemon lives and still takes datagrams.
"$BOARDBOX_TOOLS/lan" python3 "$T/peer.py" burst >"$T/burst"
kill -0 "$hc" || echo "daemon died in the burst" >>"$T/fail"
ls /proc/$hc/fd | wc -l >"$T/fds"
"$BOARDBOX_TOOLS/lan" python3 "$T/peer.py" udp
await_more 5 1 "$log" 'data: {"t":"probeUdp"}'

# The watchdog timer refreshes its file every 10 s.
await_text 15 "$log" "feed watchdog"
cp "$KIVO_BOARD_ROOT/data/hestora/SoftWDT/kivo_hc_orbel.hb" "$T/wdt" 2>/dev/null
finish
IN

"$BOX" -- bash "$T/inner.sh" "$T" || fail "box exited with $?"
no_misses
if [ -s "$T/fail" ]; then cat "$T/fail" >&2; tail -40 "$T/hc.log" >&2; fail "daemon checks failed"; fi
no_sanitizer_report "$T/hc.log"
[ "$(head -3 "$T/tcp_order" | tr '\n' ' ')" = 'data: {"t":"probeA" data: {"t":"probeB" data: {"t":"split" ' ] ||
  fail "TCP objects out of order: $(tr '\n' ' ' <"$T/tcp_order")"
[ "$(cat "$T/split_count")" = 1 ] || fail "split object delivered $(cat "$T/split_count") times"
[ "$(cat "$T/fds")" -lt 400 ] || fail "daemon holds $(cat "$T/fds") descriptors after the burst"
[ -s "$T/wdt" ] || fail "watchdog file not written"
pass "datagram and TCP objects reach the pipeline, framing and close work, burst of $(cat "$T/burst") connections survived, watchdog fed"
