#!/usr/bin/env bash
# The mini app's status refresh ("checksub" naming the host) in the box: the
# host asks every field-bus service about all of its devices, "sub" "0".
#  1. A home: a CAN device the web front end announces on the local bus, and
#     two lights behind the radio module simulator that join at presses of
#     the pairing key and are pushed by the mini app (devsim fleet).
#  2. The host restarts: its devices come back from its device list off-line
#     until heard, and its radio table holds the lights off-line.
#  3. The mini app binds and sends "checksub": the CAN service is asked for
#     the status of all its devices ("can/check", "sub" "0"), and the radio
#     service polls the off-line lights (the simulator's device log notes
#     each query after the checksub).
source "$(dirname "$0")/lib.sh"
for v in KIVO_HC DEVSIM FASTCONSIM; do [ -x "${!v:-}" ] || fail "$v does not name its binary"; done
libs=$(dirname "$FASTCONSIM")
[ -f "$libs/lib70314.so" ] || fail "no conversion library lib70314.so beside $FASTCONSIM"
home=a1b2c3d4e5f60001 key=HomeKey000000000
data=$T/root/data/hestora/data
mkdir -p "$data/lib"
# The host is paired already (it holds its network key), so it does not enter
# pairing by itself at start and the lights join only at the fleet's presses.
printf '{"homeMac":"%s","homeKey":"%s","Gnetkey":"GnetKey000000001"}' "$home" "$key" >"$data/kivo_params.json"
echo '{"70314":{"type_value":4,"class_value":8}}' >"$data/mid_config.json"
cp "$libs/lib70314.so" "$data/lib/"

cat >"$T/inner.sh" <<'IN'
set -u
T=$1 home=$2 key=$3
source "$BOX_LIB" inner
data=$KIVO_BOARD_ROOT/data/hestora/data
can=0000cccc00000001
"$FASTCONSIM" --link "$KIVO_BOARD_ROOT/dev/ttyS5" --pair-lights 16:2 </dev/null >"$T/radio.log" 2>&1 &
pids+=($!)
await 10 "$T/radio.log" "fastconsim: module on"
start_hc "$T/hc.log"
await 15 "$T/hc.log" "$HC_ON_BUS"
await 15 "$T/radio.log" "<- AT+MONITOR 3"
read_random_key

# 1. The home.
"$DEVSIM" fleet --count 0 --bus 1 --fastcon 2 --fastcon-addr 16 --home "$home" --bus-key "$rk" \
  --lan-netns "$BOARDBOX_LAN_NS" --bind 192.0.2.10 --app-bind 192.0.2.12 --home-key "$key" --stay 0 \
  >"$T/fleet.out" 2>&1
kept() { has "$data/kivo_devlist.json" $can && has "$data/kivo_devlist.json" f0fa5c000010 &&
  has "$data/kivo_devlist.json" f0fa5c000011; }
wait_for 10 kept || missed "the CAN device and the lights in kivo_devlist.json"

# 2. The restart; a listener on the local bus (subscribed once it says so);
# the radio table is rebuilt from the device list and the change of the
# lights' state announced.
stop_hc
changes=$(count "$T/hc.log" "fastcon online change")
monitors=$(count "$T/radio.log" "^<- AT+MONITOR 3")
start_hc "$T/hc.log"
await_more 15 "$monitors" "$T/radio.log" "^<- AT+MONITOR 3"
"$DEVSIM" bus --key "$rk" --name bus --timeout 60 >"$T/bus.out" 2>&1 &
pids+=($!)
await 10 "$T/bus.out" "board process on"
await_more 15 "$changes" "$T/hc.log" "fastcon online change"

# 3. The checksub; only what follows it counts.
radio_mark=$(wc -l <"$T/radio.log")
bus_mark=$(wc -l <"$T/bus.out")
ip netns exec "$BOARDBOX_LAN_NS" "$DEVSIM" miniapp --bind 192.0.2.12 --key "$key" \
  send '{"t":"UBind","mid":"miniApp","ver":"1.0.0","devCnt":0}' --i 1 --expect UBindok \
  send "{\"t\":\"checksub\",\"mac\":\"$home\"}" >"$T/app.out" 2>&1
echo $? >"$T/app.rc"
# Each effect is waited for on its own, so that a miss names every one missing.
after() { tail -n +$(($1 + 1)) "$2" | grep -q -- "$3"; }
wait_for 15 after "$bus_mark" "$T/bus.out" "<- can/check .*\"sub\":\"0\".*\"cols\":\[\"status\"\]" ||
  echo "a status request for all CAN devices after the checksub" >>"$T/missed"
for a in 16 17; do
  wait_for 15 after "$radio_mark" "$T/radio.log" "^== +[0-9]* light $a query" ||
    echo "a poll of light $a after the checksub" >>"$T/missed"
done
finish
IN

"$BOX" --root "$T/root" -- env DEVSIM="$DEVSIM" FASTCONSIM="$FASTCONSIM" KIVO_HC="$KIVO_HC" \
  bash "$T/inner.sh" "$T" "$home" "$key" || fail "box exited with $?"
show() {
  local f
  for f in fleet.out app.out bus.out radio.log; do echo "--- $f"; tail -40 "$T/$f" 2>/dev/null || true; done
  echo "--- hc.log"; tail -40 "$T/hc.log"
} >&2
no_misses show
grep -q "^fleet: bus: 1 of 1 devices announced and checked" "$T/fleet.out" || { show; fail "the CAN device was not announced"; }
grep -q "^fleet: fastcon: 2 of 2 devices paired" "$T/fleet.out" || { show; fail "the lights were not paired"; }
grep -q "^fleet: mini app push: 2 devices in 1 chunks, syncDone sum 2" "$T/fleet.out" ||
  { show; fail "the mini app's push of the lights was not completed"; }
[ "$(cat "$T/app.rc")" = 0 ] || { show; fail "the mini app was not bound"; }
no_sanitizer_report "$T/hc.log"
pass "a checksub from the mini app asks the CAN service about all its devices (\"sub\" \"0\") and polls the off-line lights"
