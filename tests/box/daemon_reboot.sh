#!/usr/bin/env bash
# A new system image that differs from the installed one makes the daemon
# install it and reboot after its 30-second countdown; in the box the reboot
# only reaches the stub log.
source "$(dirname "$0")/lib.sh"
[ -x "${KIVO_HC:-}" ] || fail "KIVO_HC does not name the daemon binary"
mkdir -p "$T/root/data/hestora" "$T/root/run/media/mmcblk1p1"
echo new-kernel >"$T/root/data/hestora/uImage"
echo old-kernel >"$T/root/run/media/mmcblk1p1/uImage"

cat >"$T/inner.sh" <<'IN'
set -u
T=$1
source "$BOX_LIB" inner
"$KIVO_HC" >"$T/hc.log" 2>&1 &
pids+=($!)
# The image check counts down 30 s before it reboots.
await 45 "$BOARDBOX_STUB_LOG" '^reboot'
cp "$BOARDBOX_STUB_LOG" "$T/stub.log"
finish
IN
"$BOX" --root "$T/root" -- bash "$T/inner.sh" "$T" || fail "box exited with $?"
no_misses
grep -q '^reboot' "$T/stub.log" || { tail -20 "$T/hc.log" >&2; fail "no reboot reached the stub log"; }
grep -q "different uImage update it" "$T/hc.log" || fail "image check did not run"
[ "$(cat "$T/root/run/media/mmcblk1p1/uImage")" = new-kernel ] || fail "new image not installed"
pass "a different system image was installed and the reboot reached only the stub log"
