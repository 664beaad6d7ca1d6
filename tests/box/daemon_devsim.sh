#!/usr/bin/env bash
# The daemon in the box against simulated LAN peers (devsim): a plain
# "connect" is answered from port 5001 with the default key; a private-key
# packet from an unknown device and a heartbeat of an unbound device get no
# answer at all.
source "$(dirname "$0")/lib.sh"
[ -x "${KIVO_HC:-}" ] || fail "KIVO_HC does not name the daemon binary"
[ -x "${DEVSIM:-}" ] || fail "DEVSIM does not name the simulator binary"

lan_connect_scn 5

cat >"$T/inner.sh" <<'IN'
set -u
T=$1
source "$BOX_LIB" inner
start_hc "$T/hc.log"
lan=$BOARDBOX_TOOLS/lan
peer=(--host 192.0.2.1 --bind 192.0.2.11 --mac 0a0b0c0d0e0f --mid 70001 --key 0123456789abcdef --no-auto)
"$lan" "$DEVSIM" scenario "$T/connect.scn" >"$T/connect.out" 2>&1
echo $? >"$T/connect.rc"
"$lan" "$DEVSIM" udp "${peer[@]}" send '{"t":"status","mac":"0a0b0c0d0e0f","cols":["mid"]}' --i 0 \
  --expect dat --timeout 2 >"$T/private.out" 2>&1
echo $? >"$T/private.rc"
"$lan" "$DEVSIM" udp "${peer[@]}" send '{"t":"hb","cid":"0a0b0c0d0e0f"}' --i 1 \
  --expect hbok --timeout 2 >"$T/hb.out" 2>&1
echo $? >"$T/hb.rc"
finish
IN

"$BOX" -- env DEVSIM="$DEVSIM" bash "$T/inner.sh" "$T" || fail "box exited with $?"
show() { echo "--- $1" >&2; cat "$T/$1" >&2; }
no_misses
[ "$(cat "$T/connect.rc")" = 0 ] || { show connect.out; tail -30 "$T/hc.log" >&2; fail "plain connect not answered as expected"; }
grep -q '<- 192.0.2.1:5001 i=1' "$T/connect.out" || { show connect.out; fail "connect answer not from port 5001 with the default key"; }
[ "$(cat "$T/private.rc")" = 1 ] || { show private.out; fail "private-key packet of an unknown device was answered"; }
grep -q "Unbound device cannot be decrypted with private key!" "$T/hc.log" || fail "no drop logged for the private-key packet"
[ "$(cat "$T/hb.rc")" = 1 ] || { show hb.out; fail "heartbeat of an unbound device was answered"; }
grep -q "It Rebinding required" "$T/hc.log" || fail "no refusal logged for the unbound heartbeat"
no_sanitizer_report "$T/hc.log"
pass "plain connect answered from 5001 with the default key; unknown private-key packet and unbound heartbeat unanswered"
