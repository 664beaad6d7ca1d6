#!/usr/bin/env bash
# The host's LE stack and the phone simulator's central on two controllers of
# the emulator, started in the box by tools/boardbox/bt: advertising with the
# MAC and the name, connection, MTU, discovery, reads, notifications, long
# writes, ATT errors over the link, a pairing request refused ("pairing not
# supported"), and disconnection from both ends.
source "$(dirname "$0")/lib.sh"
[ -x "${RIG_TEST:-}" ] || fail "RIG_TEST does not name the rig's test binary"
[ -f "${BT_PRELOAD:-}" ] || fail "BT_PRELOAD does not name the emulator's preload library"

cat >"$T/inner.sh" <<'IN'
set -u
T=$1
sock=$("$BOARDBOX_TOOLS/bt" start "$BT_PRELOAD") || { echo "the controller emulator did not start" >"$T/missed"; exit 0; }
BLE_RIG_SOCKET=$sock "$RIG_TEST" --gtest_color=no >"$T/rig.log" 2>&1
echo $? >"$T/rig.rc"
"$BOARDBOX_TOOLS/bt" stop
IN

"$BOX" -- env RIG_TEST="$RIG_TEST" BT_PRELOAD="$BT_PRELOAD" bash "$T/inner.sh" "$T" || fail "box exited with $?"
no_misses
[ "$(cat "$T/rig.rc" 2>/dev/null)" = 0 ] || { cat "$T/rig.log" >&2; fail "the rig's tests failed"; }
grep -q "SKIPPED" "$T/rig.log" && { cat "$T/rig.log" >&2; fail "the rig's tests were skipped in the box"; }
grep -E '^\[ +(OK|PASSED) ' "$T/rig.log"
pass "the LE stack serves the phone simulator over emulated controllers"
