#!/usr/bin/env bash
# What one hostile LAN peer can do to the daemon's UDP reader and TCP server,
# measured inside a board-in-a-box:
#   tools/boardbox/boardbox -- bench/lan-abuse.sh KIVO_HC [IDLE]
#  1. junk datagrams: one peer (192.0.2.12) sends 100 one-byte datagrams a
#     second for 20 s while a device (192.0.2.10) asks a plain "connect"
#     every 200 ms: requests answered and the slowest answer;
#  2. a burst of 20,000 junk datagrams, then the device asks every 50 ms:
#     how long the host stays deaf;
#  3. one peer opens 40 idle TCP connections at once: how many of them the
#     host still keeps after 20 s;
#  4. a burst of 40 connections from four peers, then a device connects and
#     sends one object: time until the daemon logs it;
#  5. with IDLE=1 also: when the host closes an idle connection (up to 150 s).
# Every load is bounded in count and time and goes only to the box's LAN.
set -euo pipefail
[ -n "${BOARDBOX_SCRATCH:-}" ] || { echo "lan-abuse.sh: run inside tools/boardbox/boardbox" >&2; exit 2; }
hc_bin=$1
idle=${2:-0}
log=$BOARDBOX_SCRATCH/kivo_hc.log
"$hc_bin" >"$log" 2>&1 &
hc=$!
trap 'kill "$hc" 2>/dev/null' EXIT
for _ in $(seq 200); do grep -q "kivo_socket_tcp_server_create \[" "$log" && break; sleep 0.05; done
sleep 1
"$(dirname "$0")/../tools/boardbox/lan" python3 - "$log" "$idle" <<'PY'
import socket, sys, threading, time
log, idle = sys.argv[1], sys.argv[2] == "1"
HOST = "192.0.2.1"
CONNECT = b'{"t":"connect","onlineSub":[],"offlineSub":[]}'

dev = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
dev.bind(("192.0.2.10", 5001))
dev.settimeout(0.01)
junk = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
junk.bind(("192.0.2.12", 0))

def drain():
    try:
        while True: dev.recv(4096)
    except OSError: pass

def ask(timeout):
    """One plain connect; seconds until answered, or None."""
    drain()
    t0 = time.monotonic()
    dev.sendto(CONNECT, (HOST, 5000))
    while time.monotonic() - t0 < timeout:
        try:
            dev.recv(4096)
            return time.monotonic() - t0
        except socket.timeout: pass
    return None

# 1. 100 junk datagrams a second for 20 s, a request every 200 ms.
stop = False
def junk_rate():
    n = 0
    while not stop and n < 2000:
        junk.sendto(b"x", (HOST, 5000)); n += 1; time.sleep(0.01)
threading.Thread(target=junk_rate, daemon=True).start()
answered, slowest, asked = 0, 0.0, 0
end = time.monotonic() + 20
while time.monotonic() < end:
    asked += 1
    t = ask(3.0)
    if t is not None: answered += 1; slowest = max(slowest, t)
    time.sleep(0.2)
stop = True
print(f"1. junk at 100/s for 20 s: {answered} of {asked} requests answered, slowest {slowest*1000:.0f} ms")

# 2. 20,000 junk datagrams at once, then ask every 50 ms.
time.sleep(2)
for _ in range(20000): junk.sendto(b"x", (HOST, 5000))
t0 = time.monotonic()
deaf = None
while time.monotonic() - t0 < 60:
    if ask(0.05) is not None: deaf = time.monotonic() - t0; break
print(f"2. after 20,000 junk datagrams: first answer after {deaf*1000:.0f} ms" if deaf is not None
      else "2. after 20,000 junk datagrams: no answer within 60 s")

# 3. One peer, 40 idle connections at once: how many are kept after 20 s.
conns = []
for _ in range(40):
    c = socket.socket(socket.AF_INET, socket.SOCK_STREAM); c.bind(("192.0.2.12", 0))
    c.setblocking(False); c.connect_ex((HOST, 1813)); conns.append(c)
time.sleep(20)
def open_ones(cs):
    n = 0
    for c in cs:
        try:
            c.setblocking(False)
            if c.recv(1, socket.MSG_PEEK) == b"": continue
            n += 1
        except BlockingIOError: n += 1
        except OSError: pass
    return n
print(f"3. one peer, 40 idle connections: {open_ones(conns)} still open after 20 s")
for c in conns: c.close()
time.sleep(2)

# 4. A burst of 40 connections from four peers, then a device's first object.
burst = []
for i in range(40):
    c = socket.socket(socket.AF_INET, socket.SOCK_STREAM); c.bind((f"192.0.2.{13 + i // 10}", 0))
    c.setblocking(False); c.connect_ex((HOST, 1813)); burst.append(c)
marker = b'{"t":"probeBurst%d"}' % int(time.time())
t0 = time.monotonic()
d = socket.create_connection((HOST, 1813), timeout=60, source_address=("192.0.2.11", 0))
d.sendall(marker)
seen = None
while time.monotonic() - t0 < 60:
    if marker.decode() in open(log, errors="replace").read(): seen = time.monotonic() - t0; break
    time.sleep(0.01)
print(f"4. device behind a burst of 40 connections: first object taken after {seen*1000:.0f} ms" if seen is not None
      else "4. device behind a burst of 40 connections: not taken within 60 s")
for c in burst: c.close()
d.close()

# 5. An idle connection: when the host closes it.
if idle:
    c = socket.create_connection((HOST, 1813), timeout=5, source_address=("192.0.2.16", 0))
    c.settimeout(150)
    t0 = time.monotonic()
    try:
        c.recv(1); print(f"5. idle connection closed by the host after {time.monotonic() - t0:.0f} s")
    except socket.timeout:
        print("5. idle connection still open after 150 s")
PY
kill -0 "$hc" 2>/dev/null && echo "daemon alive; resident $(grep VmRSS /proc/$hc/status | awk '{print $2, $3}')"
