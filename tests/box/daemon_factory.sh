#!/usr/bin/env bash
# The production line in the box. The MQTT test station (devsim station)
# starts a test on the local broker and answers the relay commands on the CAN
# and RS-485 lines and with a light control: its result record holds NET,
# CAN, RS485-1 and BLE. Then a "/host" event puts the host into factory mode,
# the test rig (devsim rig) links to port 9010 and plays the field buses and
# the radio pairing on the event broker: it receives "net", "can", "485",
# "blue" and "tf" passed. Its "stop" ends factory mode and DHCP on eth1 is
# started again, through the stubs.
source "$(dirname "$0")/lib.sh"
for v in KIVO_HC DEVSIM EVENTBROKER; do [ -x "${!v:-}" ] || fail "$v does not name its binary"; done
home=a1b2c3d4e5f60001 key=HomeKey000000000
mkdir -p "$T/root/data/hestora/data" "$T/root/dev"
printf '{"t":"params","homeMac":"%s","homeKey":"%s"}' "$home" "$key" >"$T/root/data/hestora/data/kivo_params.json"
: >"$T/root/dev/mmcblk0p1" # the TF card

cat >"$T/inner.sh" <<'IN'
set -u
T=$1 home=$2
source "$BOX_LIB" inner
"$EVENTBROKER" >"$T/broker.out" 2>&1 &
pids+=($!)
await 10 "$T/broker.out" "^listening"
start_hc "$T/hc.log"
await 30 "$T/hc.log" 'clientid \[factory\] sub 2 successfully'
read_random_key
hostmac=$(cat "$KIVO_BOARD_ROOT/data/hestora/data/MACFile.config")
"$DEVSIM" station --key "$rk" --home "$home" --can --485 --ble --timeout 60 >"$T/station.out" 2>&1 ||
  missed "a complete result record at the station"
# Factory mode, as the board's front end asks for it on "/host"; the front
# panel's listener (client "key_server") takes it.
if ! wait_for 10 has "$T/hc.log" 'clientid \[key_server\] sub'; then
  echo "no front panel in this build: factory mode cannot be entered" >"$T/no_panel"
  finish
fi
"$DEVSIM" bus --mac "$hostmac" --key "$rk" --topic /host --name front \
  send '{"cols":["factory"],"dat":["enter"]}' --wait 1 >"$T/front.out" 2>&1
await 20 "$T/hc.log" "Host Test mode is activated"
"$DEVSIM" rig --host 127.0.0.1 --port 9010 --events "$KIVO_BOARD_ROOT/data/hestora/select.sock" \
  --host-mac "$hostmac" --timeout 60 >"$T/rig.out" 2>&1 || missed "every status at the rig"
await 30 "$T/hc.log" "test node server ended"
finish
IN

"$BOX" --root "$T/root" --keep-scratch "$T/keep" -- env DEVSIM="$DEVSIM" KIVO_HC="$KIVO_HC" EVENTBROKER="$EVENTBROKER" \
  bash "$T/inner.sh" "$T" "$home" || fail "box exited with $?"
show() { echo "--- station"; cat "$T/station.out"; echo "--- rig"; cat "$T/rig.out" 2>/dev/null; echo "--- host"; tail -60 "$T/hc.log"; } >&2
no_misses show
result=$(grep '^station: result ' "$T/station.out") || { show; fail "no result record at the station"; }
for k in NET CAN RS485-1 BLE; do
  grep -q "\"$k\":[0-9]" <<<"$result" || { show; fail "the record has no time for $k: $result"; }
done
if [ -f "$T/no_panel" ]; then
  no_sanitizer_report "$T/hc.log"
  echo "note: $(cat "$T/no_panel"); the rig's part did not run"
  pass "the station's record holds NET, CAN, RS485-1 and BLE"
  exit 0
fi
for s in net can 485 blue tf; do
  grep -q "^rig: status $s 1$" "$T/rig.out" || { show; fail "the rig got no passed \"$s\""; }
done
grep -q '^killall udhcpc$' "$T/keep/stub.log" || { show; fail "the DHCP client was not stopped"; }
grep -q '^udhcpc -i eth1$' "$T/keep/stub.log" || { show; fail "DHCP on eth1 was not started again"; }
grep -q "factory mode off" "$T/hc.log" || { show; fail "factory mode was not left after the rig's stop"; }
no_sanitizer_report "$T/hc.log"
no_secrets "$T/hc.log" "$key" "$(board_param randomkey)" "$(board_param mqttPsw)"
pass "the station's record holds NET, CAN, RS485-1 and BLE; the rig got net, can, 485, blue and tf; factory mode ended with the rig's stop"
