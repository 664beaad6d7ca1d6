#!/usr/bin/env bash
# The service manager's helper: the back-off after failures in a row, its
# reset after a clean stop or a long run, and the soft-watchdog check, with a
# stub systemctl and a pause that only records its length.
# Usage: supervise_test.sh PACKAGING_DIR
set -euo pipefail
helper=$1/kivo_hc-supervise
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export KIVO_BOARD_ROOT=$tmp/root KIVO_SUPERVISE_STATE=$tmp/state
mkdir -p "$tmp/bin" "$KIVO_BOARD_ROOT"
cat >"$tmp/bin/systemctl" <<STUB
#!/bin/sh
echo "\$*" >>"$tmp/systemctl.log"
case "\$1" in is-active) [ -f "$tmp/active" ];; *) exit 0;; esac
STUB
cat >"$tmp/bin/pause" <<STUB
#!/bin/sh
echo "\$1" >>"$tmp/pauses"
STUB
chmod +x "$tmp/bin/systemctl" "$tmp/bin/pause"
export PATH=$tmp/bin:$PATH KIVO_SUPERVISE_SLEEP=pause
fail() { echo "FAIL: $*"; exit 1; }
hb=$KIVO_BOARD_ROOT/data/hestora/SoftWDT/kivo_hc_orbel.hb

# First start: no pause, the heart-beat file made.
"$helper" start-pre >/dev/null
[ ! -e "$tmp/pauses" ] || fail "the first start paused"
[ -f "$hb" ] || fail "start-pre did not make the soft-watchdog file"

# Seven quick failures in a row: pauses double up to 60 s.
for _ in 1 2 3 4 5 6 7; do
  SERVICE_RESULT=exit-code "$helper" stop-post
  "$helper" start-pre >/dev/null
done
[ "$(tr '\n' ' ' <"$tmp/pauses")" = "2 4 8 16 32 60 60 " ] || fail "back-off pauses: $(tr '\n' ' ' <"$tmp/pauses")"

# A clean stop clears the count; so does a failure after a long run (it counts as the first).
SERVICE_RESULT=success "$helper" stop-post
rm "$tmp/pauses"; "$helper" start-pre >/dev/null
[ ! -e "$tmp/pauses" ] || fail "paused after a clean stop"
echo $(($(date +%s) - 700)) >"$KIVO_SUPERVISE_STATE/started"
SERVICE_RESULT=signal "$helper" stop-post
"$helper" start-pre >/dev/null
[ "$(cat "$tmp/pauses")" = 2 ] || fail "a failure after a long run paused $(cat "$tmp/pauses") s"

# The check: nothing while the daemon is inactive or its file is fresh; a
# restart once the file is older than the bound, or gone.
: >"$tmp/systemctl.log"
touch -d '-5 minutes' "$hb"
"$helper" check
grep -q restart "$tmp/systemctl.log" && fail "restarted an inactive daemon"
touch "$tmp/active" "$hb"
"$helper" check
grep -q restart "$tmp/systemctl.log" && fail "restarted with a fresh soft-watchdog file"
touch -d '-61 seconds' "$hb"
out=$("$helper" check)
grep -qx "restart kivo_hc.service" "$tmp/systemctl.log" || fail "no restart with a stale file ($out)"
rm "$hb"; : >"$tmp/systemctl.log"
"$helper" check >/dev/null
grep -qx "restart kivo_hc.service" "$tmp/systemctl.log" || fail "no restart with the file gone"
echo "ok: back-off 2..60 s, reset after a clean stop or a long run, stale or missing heart-beat restarts"
