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
sleep 3s
role bus name=can mac=${CAN} key=${CANKEY} devkey=${RANDOMKEY}
send i=1 topic=/online {"t":"connect","onlineSub":["${CAN}"],"offlineSub":[]}
sleep 1s
send i=0 topic=/jsonStatus/${HOME_MAC}/${CAN} {"t":"dat","mac":"${CAN}","mid":"60","opt":["Pow"],"p":[1]}
stay 12s
SCN

cat >"$T/inner.sh" <<'IN'
set -u
T=$1 home=$2 key=$3
params=$KIVO_BOARD_ROOT/data/hestora/data/kivo_params.json
"$CLOUDSIM" --port 1885 --broker-port "$BOARDBOX_CLOUD_PORT" >"$T/dis.log" 2>&1 &
dis=$!
"$KIVO_HC" >"$T/hc.log" 2>&1 &
hc=$!
for _ in $(seq 200); do grep -q "clientid \[master_control\] sub 39 successfully" "$T/hc.log" && break; sleep 0.1; done
randomkey=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["randomkey"])' "$params")
"$DEVSIM" cloud --broker "127.0.0.1:$BOARDBOX_CLOUD_PORT" --home "$home" --key "$key" --name cloud --timeout 25 \
  >"$T/cloud.out" 2>&1 &
cloud=$!
HOME_MAC=$home CAN=0000cccc00000001 CANKEY=CanKey0000000001 RANDOMKEY=$randomkey \
  "$DEVSIM" scenario "$T/scenario.scn" >"$T/bus.out" 2>&1 &
scn=$!
sleep 8
# The cloud app commands the device (tried until the host is on the cloud).
for try in $(seq 6); do
  "$DEVSIM" cloud --broker "127.0.0.1:$BOARDBOX_CLOUD_PORT" --home "$home" --key "$key" --dev 0000cccc00000001 \
    --devkey CanKey0000000001 --name cmd send '{"t":"cmd","opt":["Pow"],"p":[0]}' --wait 2 >>"$T/cmd.out" 2>&1
  grep -q "/jsonRequest/$home/0000cccc00000001" "$T/bus.out" && break
done
wait "$scn" "$cloud" 2>/dev/null
kill "$hc" "$dis"; wait "$hc" "$dis" 2>/dev/null
exit 0
IN

"$BOX" --cloud --root "$T/root" -- env DEVSIM="$DEVSIM" CLOUDSIM="$CLOUDSIM" KIVO_HC="$KIVO_HC" \
  bash "$T/inner.sh" "$T" "$home" "$key" || fail "box exited with $?"
show() { echo "--- bus"; cat "$T/bus.out"; echo "--- cloud"; cat "$T/cloud.out"; echo "--- cmd"; cat "$T/cmd.out" 2>/dev/null; echo "--- host"; tail -40 "$T/hc.log"; } >&2
can=0000cccc00000001
grep -q "<- can/check .*\"sub\":\"$can\".*\"cols\":\[\"online\"\]" "$T/bus.out" || { show; fail "no online check of the new CAN device"; }
grep -q "<- can/check .*\"sub\":\"$can\".*\"cols\":\[\"status\"\]" "$T/bus.out" || { show; fail "no status check of the new CAN device"; }
grep -q "<- jsonStatus/$home/$can" "$T/cloud.out" || { show; fail "the device's status did not reach the cloud"; }
grep -q "<- /jsonRequest/$home/$can" "$T/bus.out" || { show; fail "the cloud command did not come out on the bus"; }
# At start the host tells the board's other processes whether it is paired.
grep -q '"plaintext":{"cols":\["matching"\],"dat":\["\(matched\|unmatch\)"\]}} -->/host' "$T/hc.log" ||
  { show; fail "the pairing state was not announced at start"; }
grep -q "ERROR: AddressSanitizer\|runtime error:\|ThreadSanitizer" "$T/hc.log" && fail "sanitizer report in the daemon's output"
pass "a CAN device registered from the web front end is checked, its status reaches the cloud and a cloud command reaches the bus"
