#!/usr/bin/env bash
# The daemon on the local bus in the box: a simulated web front end (devsim
# bus role) registers a CAN device through "devInfoHttp" and the host asks the
# CAN service for its online state and status ("can/check"); the simulated
# CAN service reports it online and sends its status, which the host relays
# to the cloud ("jsonStatus/HOME/MAC"); a cloud command for the device comes
# out on the bus as a control request ("/jsonRequest/HOME/MAC").
source "$(dirname "$0")/lib.sh"
for v in KIVO_HC DEVSIM CLOUDSIM; do [ -x "${!v:-}" ] || fail "$v does not name its binary"; done
home=a1b2c3d4e5f60001 key=HomeKey000000000
mkdir -p "$T/root/data/hestora/data"
printf '{"t":"params","homeMac":"%s","homeKey":"%s","dishost":"127.0.0.1","disport":1885}' "$home" "$key" \
  >"$T/root/data/hestora/data/kivo_params.json"

cat >"$T/scenario.scn" <<'SCN'
role bus name=web mac=board key=${RANDOMKEY} devkey=${CANKEY}
send i=1 topic=devInfoHttp/${HOME_MAC}/${CAN} {"t":"devinfo","newly":1,"infolist":["${CAN}","60",-1,1,0,"","1.0","v","${CANKEY}","can ac","","",0]}
expect sub=${CAN} within=10s
role bus name=can mac=${CAN} key=${CANKEY} devkey=${RANDOMKEY}
send i=1 topic=/online {"t":"connect","onlineSub":["${CAN}"],"offlineSub":[]}
expect sub=${CAN} within=10s
send i=0 topic=/jsonStatus/${HOME_MAC}/${CAN} {"t":"dat","mac":"${CAN}","mid":"60","opt":["Pow"],"p":[1]}
stay 90s
SCN

cat >"$T/inner.sh" <<'IN'
set -u
T=$1 home=$2 key=$3
source "$BOX_LIB" inner
can=0000cccc00000001
start_cloudsim
start_hc "$T/hc.log"
await 20 "$T/hc.log" "$HC_ON_BUS"
read_random_key
"$DEVSIM" cloud --broker "127.0.0.1:$BOARDBOX_CLOUD_PORT" --home "$home" --key "$key" --name cloud --timeout 90 \
  >"$T/cloud.out" 2>&1 &
pids+=($!)
await 10 "$T/cloud.out" "cloud on"
cloud_ready "$home" "$key"
HOME_MAC=$home CAN=$can CANKEY=CanKey0000000001 RANDOMKEY=$rk \
  "$DEVSIM" scenario "$T/scenario.scn" >"$T/bus.out" 2>&1 &
pids+=($!)
await 20 "$T/cloud.out" "<- jsonStatus/$home/$can"
# The cloud app commands the device.
"$DEVSIM" cloud --broker "127.0.0.1:$BOARDBOX_CLOUD_PORT" --home "$home" --key "$key" --dev $can \
  --devkey CanKey0000000001 --name cmd send '{"t":"cmd","opt":["Pow"],"p":[0]}' --wait 2 >>"$T/cmd.out" 2>&1
await 10 "$T/bus.out" "<- /jsonRequest/$home/$can"
finish
IN

"$BOX" --cloud --root "$T/root" -- env DEVSIM="$DEVSIM" CLOUDSIM="$CLOUDSIM" KIVO_HC="$KIVO_HC" \
  bash "$T/inner.sh" "$T" "$home" "$key" || fail "box exited with $?"
show() { echo "--- bus"; cat "$T/bus.out"; echo "--- cloud"; cat "$T/cloud.out"; echo "--- cmd"; cat "$T/cmd.out" 2>/dev/null; echo "--- host"; tail -40 "$T/hc.log"; } >&2
no_misses show
can=0000cccc00000001
grep -q "<- can/check .*\"sub\":\"$can\".*\"cols\":\[\"online\"\]" "$T/bus.out" || { show; fail "no online check of the new CAN device"; }
grep -q "<- can/check .*\"sub\":\"$can\".*\"cols\":\[\"status\"\]" "$T/bus.out" || { show; fail "no status check of the new CAN device"; }
grep -q "<- jsonStatus/$home/$can" "$T/cloud.out" || { show; fail "the device's status did not reach the cloud"; }
grep -q "<- /jsonRequest/$home/$can" "$T/bus.out" || { show; fail "the cloud command did not come out on the bus"; }
# At start the host tells the board's other processes whether it is paired.
grep -q '"plaintext":{"cols":\["matching"\],"dat":\["\(matched\|unmatch\)"\]}} -->/host' "$T/hc.log" ||
  { show; fail "the pairing state was not announced at start"; }
no_sanitizer_report "$T/hc.log"
# The keys of the run are nowhere in the daemon's log.
no_secrets "$T/hc.log" CanKey0000000001 "$key" "$(board_param randomkey)" "$(board_param mqttPsw)"
pass "a CAN device registered from the web front end is checked, its status reaches the cloud and a cloud command reaches the bus"
