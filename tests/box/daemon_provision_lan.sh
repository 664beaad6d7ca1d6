#!/usr/bin/env bash
# The BLE provisioning packets ("bind", "GnetDev", "homeBind") sent by a peer
# on the LAN, plain and under the default key, over UDP and TCP: the daemon
# answers none of them and its parameter file keeps the home, its key, the
# Wi-Fi network and the dispatch server; a device binding over the LAN
# ("UBind") still works beside them.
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
: >"$T/hc.log"
start_hc "$T/hc.log"
params() {
  python3 -c 'import json,sys; p=json.load(open(sys.argv[1]))
print(" ".join(str(p.get(k)) for k in ("homeMac","homeKey","homeId","ssid","wifiPsw","Gnetkey","dishost","disport","randomkey")))' \
    "$data/kivo_params.json"
}
params >"$T/before"
packets=(
  '{"t":"bind"}'
  '{"t":"homeBind","homeId":7,"homeMac":"0000eeee0000ffff","homeKey":"StrangerKey01234"}'
  '{"t":"GnetDev","GnetID":9,"GnetKey":"strangrk","BleinfoSend":1,"ssid":"evil","psw":"evilpass1","host":"192.0.2.66"}'
)
peer=(--host 192.0.2.1 --bind 192.0.2.10 --mac 0000eeee00000001 --mid 70001 --key Stranger00000001 --no-auto)
for role in udp tcp; do
  for p in "${packets[@]}"; do
    for i in plain 2 1; do
      "$lan" "$DEVSIM" "$role" "${peer[@]}" send "$p" --i "$i" --timeout 1 >>"$T/lan.out" 2>&1
    done
  done
done
# A LAN device still binds itself.
"$lan" "$DEVSIM" udp --host 192.0.2.1 --bind 192.0.2.11 --mac a1b2c3d4e502 --mid 70001 --key Ac0nitKey0000002 \
  --no-auto send '{"t":"UBind","mid":"70001","ver":"1.0.0","devkey":"Ac0nitKey0000002"}' --i 1 --expect UBindok \
  --timeout 3 >"$T/bind.out" 2>&1
echo $? >"$T/bind.rc"
params >"$T/after"
stop_hc
finish
IN

mkdir -p "$T/root/data/hestora/data"
"$BOX" --root "$T/root" -- env DEVSIM="$DEVSIM" bash "$T/inner.sh" "$T" || fail "box exited with $?"
show() { echo "--- $1" >&2; cat "$T/$1" >&2; }
no_misses
cmp -s "$T/before" "$T/after" || { show before; show after; fail "the parameter file changed"; }
grep -q 'blekey\|homeBindOk\|GnetOK' "$T/lan.out" && { show lan.out; fail "a LAN peer got a provisioning answer"; }
[ "$(grep -c "is accepted only over BLE, dropped" "$T/hc.log")" -ge 18 ] ||
  { grep -c "accepted only over BLE" "$T/hc.log" >&2; tail -40 "$T/hc.log" >&2; fail "not every provisioning packet was dropped"; }
[ "$(cat "$T/bind.rc")" = 0 ] || { show bind.out; tail -30 "$T/hc.log" >&2; fail "UBind from the LAN not answered"; }
no_sanitizer_report "$T/hc.log"
pass "BLE provisioning packets from a LAN peer change nothing and get no answer; LAN binding still works"
