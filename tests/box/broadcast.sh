#!/usr/bin/env bash
# A broadcast from the box to 255.255.255.255:5001 reaches a listener in the
# LAN namespace, and leaves through the box's eth0 only.
source "$(dirname "$0")/lib.sh"

cat >"$T/listen.py" <<'PY'
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("0.0.0.0", 5001))
s.settimeout(10)
open(sys.argv[1] + ".ready", "w").close()
data, peer = s.recvfrom(2048)
with open(sys.argv[1], "w") as f:
    f.write("%s %s\n" % (peer[0], data.decode()))
PY
cat >"$T/send.py" <<'PY'
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
s.sendto(b"hello-lan", ("255.255.255.255", 5001))
PY
cat >"$T/inner.sh" <<'IN'
set -u
T=$1
source "$BOX_LIB" inner
ip route get 255.255.255.255 >"$T/route"
"$BOARDBOX_TOOLS/lan" python3 "$T/listen.py" "$T/got" &
pids+=($!)
wait_for 10 test -e "$T/got.ready" || missed "the listener in the LAN namespace"
# UDP may lose a datagram: send again while the listener has none.
heard() { python3 "$T/send.py"; wait_for 1 test -s "$T/got"; }
wait_for 10 heard || missed "the broadcast in the LAN namespace"
finish
IN

"$BOX" -- bash "$T/inner.sh" "$T" || fail "box exited with $?"
no_misses
grep -q 'dev eth0' "$T/route" || { cat "$T/route" >&2; fail "broadcasts do not leave by eth0"; }
[ "$(cat "$T/got" 2>/dev/null)" = "192.0.2.1 hello-lan" ] ||
  fail "LAN namespace got '$(cat "$T/got" 2>/dev/null)' instead of the box's broadcast"
pass "a broadcast from 192.0.2.1 to 255.255.255.255:5001 reached the LAN namespace"
