#!/usr/bin/env bash
# A small full home: devsim's fleet of 30 UDP devices behind one LAN address
# binds one device after the other, then keeps reporting (each device one
# packet every 4 s, every second round a status report) for 12 s: 90
# packets, 7.5 a second, within the reader's 50 ms per datagram. Every
# device is bound and registered, and every heart-beat is answered. Before
# the reports, a mini app pulls the host's list of UDP devices: three pages
# of ten, each acknowledged, none sent twice.
source "$(dirname "$0")/lib.sh"
[ -x "${KIVO_HC:-}" ] || fail "KIVO_HC does not name the daemon binary"
[ -x "${DEVSIM:-}" ] || fail "DEVSIM does not name the simulator binary"

cat >"$T/inner.sh" <<'IN'
set -u
T=$1
# The board belongs to a home, so the mini app is answered with its key;
# the fleet's model 70001 is a UDP device.
data=$KIVO_BOARD_ROOT/data/hestora/data
mkdir -p "$data"
echo '{"homeMac":"a1b2c3d4e5f60001","homeKey":"HomeKey000000000"}' >"$data/kivo_params.json"
echo '{"70001":{"type_value":3,"class_value":10}}' >"$data/mid_config.json"
"$KIVO_HC" >"$T/hc.log" 2>&1 &
hc=$!
end=$((SECONDS + 10))
until grep -q "device_handle_create is success!" "$T/hc.log" || ((SECONDS > end)); do sleep 0.05; done
"$BOARDBOX_TOOLS/lan" "$DEVSIM" fleet --count 30 --bind 192.0.2.10 --period 4 --report-every 2 --stay 12 \
  --app-bind 192.0.2.12 --home-key HomeKey000000000 \
  >"$T/fleet.out" 2>&1
echo $? >"$T/fleet.rc"
kill "$hc"; wait "$hc" 2>/dev/null
exit 0
IN

"$BOX" -- env DEVSIM="$DEVSIM" bash "$T/inner.sh" "$T" || fail "box exited with $?"
show() { echo "--- $1" >&2; cat "$T/$1" >&2; }
[ "$(cat "$T/fleet.rc")" = 0 ] || { show fleet.out; tail -30 "$T/hc.log" >&2; fail "not every device bound"; }
grep -q "^fleet: 30 of 30 devices bound" "$T/fleet.out" || { show fleet.out; fail "no bind summary"; }
grep -q "add host_info.devCnt -> 29;" "$T/hc.log" || fail "the thirtieth device was not added to the registry"
grep -q "^fleet: mini app list: sum 30, 3 pages, 30 devices (30 distinct, 0 on two pages), 0 pages repeated" \
  "$T/fleet.out" || { show fleet.out; fail "the mini app's device list was not pulled page by page"; }
summary=$(grep "^fleet: sent" "$T/fleet.out") || { show fleet.out; fail "no keep-alive summary"; }
read -r hbs hbok reports < <(sed -E 's/^fleet: sent ([0-9]+) heart-beats \(([0-9]+) answered\) and ([0-9]+) status.*/\1 \2 \3/' <<<"$summary")
((hbs + reports >= 80 && reports >= 20)) || { show fleet.out; fail "the fleet sent too little: $summary"; }
# The last heart-beats may still be on their way when the fleet stops.
((hbok >= hbs - 3)) || { show fleet.out; fail "heart-beats unanswered: $summary"; }
grep -q "is hb timeout" "$T/hc.log" && fail "a reporting device was declared off-line"
grep -q "ERROR: AddressSanitizer\|runtime error:\|ThreadSanitizer" "$T/hc.log" && fail "sanitizer report in the daemon's output"
pass "30 devices bound over the LAN and kept alive: $summary"
