#!/usr/bin/env bash
# A device bound over the LAN and the room list the cloud sent are still known
# after the daemon restarts: the device's private-key heart-beat is answered
# by the new daemon, which logs what it restored from "kivo_devlist.json".
source "$(dirname "$0")/lib.sh"
[ -x "${KIVO_HC:-}" ] || fail "KIVO_HC does not name the daemon binary"
[ -x "${DEVSIM:-}" ] || fail "DEVSIM does not name the simulator binary"

cat >"$T/inner.sh" <<'IN'
set -u
T=$1
source "$BOX_LIB" inner
data=$KIVO_BOARD_ROOT/data/hestora/data
mkdir -p "$data"
echo '{"70001":{"type_value":3,"class_value":10}}' >"$data/mid_config.json"
lan=$BOARDBOX_TOOLS/lan
peer=(--host 192.0.2.1 --bind 192.0.2.10 --mac a1b2c3d4e501 --mid 70001 --key Ac0nitKey0000001 --no-auto)
: >"$T/hc.log"
start_hc "$T/hc.log"
"$lan" "$DEVSIM" udp "${peer[@]}" send '{"t":"UBind","mid":"70001","ver":"1.0.0","devkey":"Ac0nitKey0000001"}' \
  --i 1 --expect UBindok --timeout 3 >"$T/bind.out" 2>&1
echo $? >"$T/bind.rc"
"$lan" "$DEVSIM" udp "${peer[@]}" send \
  '{"t":"upRoomInfo","roomList":[{"id":31,"sId":1,"name":"Living room"},{"id":32,"sId":2,"name":"Hall"}]}' \
  --i 0 --timeout 1 >"$T/rooms.out" 2>&1
kept() { has "$data/kivo_devlist.json" a1b2c3d4e501 && has "$data/kivo_devlist.json" Hall; }
wait_for 10 kept || missed "the device and the rooms in kivo_devlist.json"
stop_hc
start_hc "$T/hc.log"
"$lan" "$DEVSIM" udp "${peer[@]}" send '{"t":"hb","cid":"a1b2c3d4e501"}' --i 0 --expect hbok --timeout 3 \
  >"$T/hb.out" 2>&1
echo $? >"$T/hb.rc"
stop_hc
cp "$data/kivo_devlist.json" "$T/devlist.json" 2>/dev/null
finish
IN

mkdir -p "$T/root/data/hestora/data"
"$BOX" --root "$T/root" -- env DEVSIM="$DEVSIM" bash "$T/inner.sh" "$T" || fail "box exited with $?"
show() { echo "--- $1" >&2; cat "$T/$1" >&2; }
no_misses
[ "$(cat "$T/bind.rc")" = 0 ] || { show bind.out; tail -30 "$T/hc.log" >&2; fail "UBind not answered"; }
grep -q '"Hall"' "$T/devlist.json" || { show devlist.json; fail "the room list was not kept"; }
grep -q "device list restored: 1 devices, 3 rooms" "$T/hc.log" ||
  { grep "device list" "$T/hc.log" >&2; fail "the restart did not restore the device and the rooms"; }
[ "$(cat "$T/hb.rc")" = 0 ] || { show hb.out; tail -30 "$T/hc.log" >&2; fail "the bound device is unknown after the restart"; }
no_sanitizer_report "$T/hc.log"
# The keys of the run are nowhere in the daemon's log.
no_secrets "$T/hc.log" Ac0nitKey0000001 "$(board_param randomkey)" "$(board_param mqttPsw)" "$(board_param redisPsw)"
pass "a device bound over the LAN and the room list survive a restart of the daemon"
