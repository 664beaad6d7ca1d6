#!/usr/bin/env bash
# A small full home of mixed kinds, each provisioned the way it is in a home:
#  - 20 UDP devices of devsim's fleet behind one LAN address bind one after
#    the other;
#  - 5 CAN devices the web front end announces on the board's local bus; the
#    CAN service reports them on-line and each reports its status;
#  - 3 lights behind the radio module simulator join at three presses of the
#    pairing key on the bus, and the mini app pushes them to the host as a
#    user's pairing does ("devListPush", answered "syncDone").
# Then the mini app pulls the host's list of UDP devices (two pages of ten)
# and the home keeps reporting for 12 s (each UDP and CAN device one packet
# every 4 s, every second UDP round a status report; each light its status
# every 4 s through the radio): 75 packets on the LAN and the bus, within the
# reader's 50 ms per datagram. Every device lands in the registry, the host
# checks each CAN device with the CAN service and relays each light's status
# on the bus, and every heart-beat is answered.
source "$(dirname "$0")/lib.sh"
for v in KIVO_HC DEVSIM FASTCONSIM; do [ -x "${!v:-}" ] || fail "$v does not name its binary"; done
libs=$(dirname "$FASTCONSIM")
[ -f "$libs/lib70314.so" ] || fail "no conversion library lib70314.so beside $FASTCONSIM"
home=a1b2c3d4e5f60001 key=HomeKey000000000
# The board belongs to a home, so the mini app is answered with its key; the
# fleet's model 70001 is a UDP device, the lights' 70314 a radio one. It
# holds its network key (paired), so it does not enter pairing by itself at
# start and the lights join only at the fleet's presses.
data=$T/root/data/hestora/data
mkdir -p "$data/lib"
printf '{"homeMac":"%s","homeKey":"%s","Gnetkey":"GnetKey000000001"}' "$home" "$key" >"$data/kivo_params.json"
echo '{"70001":{"type_value":3,"class_value":10},"70314":{"type_value":4,"class_value":8}}' >"$data/mid_config.json"
cp "$libs/lib70314.so" "$data/lib/"

cat >"$T/inner.sh" <<'IN'
set -u
T=$1 home=$2 key=$3
source "$BOX_LIB" inner
"$FASTCONSIM" --link "$KIVO_BOARD_ROOT/dev/ttyS5" --pair-lights 16:3 --report 4 </dev/null >"$T/radio.log" 2>&1 &
pids+=($!)
await 10 "$T/radio.log" "fastconsim: module on"
start_hc "$T/hc.log"
await 15 "$T/hc.log" "$HC_ON_BUS"
await 15 "$T/radio.log" "<- AT+MONITOR 3"
read_random_key
# The fleet runs on the board (its bus devices reach the board's broker) and
# puts its UDP devices and the mini app on the LAN.
"$DEVSIM" fleet --count 20 --bus 5 --fastcon 3 --fastcon-addr 16 --home "$home" --bus-key "$rk" \
  --lan-netns "$BOARDBOX_LAN_NS" --bind 192.0.2.10 --period 4 --report-every 2 --stay 12 --app-bind 192.0.2.12 --home-key "$key" \
  >"$T/fleet.out" 2>&1
echo $? >"$T/fleet.rc"
finish
IN

"$BOX" --root "$T/root" -- env DEVSIM="$DEVSIM" FASTCONSIM="$FASTCONSIM" KIVO_HC="$KIVO_HC" \
  bash "$T/inner.sh" "$T" "$home" "$key" || fail "box exited with $?"
show() {
  local f
  for f in fleet.out radio.log; do echo "--- $f"; tail -40 "$T/$f" 2>/dev/null || true; done
  echo "--- hc.log"; tail -40 "$T/hc.log"
} >&2
no_misses show
[ "$(cat "$T/fleet.rc")" = 0 ] || { show; fail "not every device was provisioned"; }
grep -q "^fleet: 20 of 20 devices bound" "$T/fleet.out" || { show; fail "no UDP bind summary"; }
grep -q "^fleet: bus: 5 of 5 devices announced and checked" "$T/fleet.out" || { show; fail "the CAN devices were not checked"; }
grep -q "^fleet: fastcon: 3 of 3 devices paired" "$T/fleet.out" || { show; fail "the lights were not paired"; }
grep -q "^fleet: mini app push: 3 devices in 1 chunks, syncDone sum 3" "$T/fleet.out" ||
  { show; fail "the mini app's push of the lights was not completed"; }
grep -q "^fleet: mini app list: sum 20, 2 pages, 20 devices (20 distinct, 0 on two pages), 0 pages repeated" \
  "$T/fleet.out" || { show; fail "the mini app's device list was not pulled page by page"; }
# Every device of each kind is in the registry.
macs=()
for k in $(seq 20); do macs+=("$(printf 'f1ee00%06x' "$k")"); done
for k in $(seq 5); do macs+=("$(printf '0000cccc%08x' "$k")"); done
for a in 16 17 18; do macs+=("$(printf 'f0fa5c%06x' "$a")"); done
for m in "${macs[@]}"; do
  grep -q "add host_info.devCnt -> [0-9]*; $m\$" "$T/hc.log" || { show; fail "$m was not added to the registry"; }
done
# Each light joined the radio network, and the host relayed its status.
for a in 16 17 18; do
  grep -q "^== +[0-9]* light $a paired" "$T/radio.log" || { show; fail "light $a did not pair"; }
done
grep -q "^fleet: fastcon: the host relayed statuses of 3 of 3 radio devices" "$T/fleet.out" ||
  { show; fail "the host did not relay every light's status"; }
summary=$(grep "^fleet: sent" "$T/fleet.out") || { show; fail "no keep-alive summary"; }
read -r hbs hbok reports bus < <(sed -E 's/^fleet: sent ([0-9]+) heart-beats \(([0-9]+) answered\) and ([0-9]+) status.*; ([0-9]+) bus status reports$/\1 \2 \3 \4/' <<<"$summary")
((hbs + reports >= 50 && reports >= 10 && bus >= 5 + 10)) || { show; fail "the home sent too little: $summary"; }
# The last heart-beats may still be on their way when the fleet stops.
((hbok >= hbs - 3)) || { show; fail "heart-beats unanswered: $summary"; }
grep -q "is hb timeout" "$T/hc.log" && fail "a reporting device was declared off-line"
no_sanitizer_report "$T/hc.log"
# The keys of the run are nowhere in the daemon's log.
no_secrets "$T/hc.log" "$key" CanKey0000000001 FleetKey00000001 "$(board_param randomkey)" "$(board_param mqttPsw)"
pass "20 UDP devices bound over the LAN, 5 CAN devices announced on the bus, 3 lights paired by radio and pushed by the mini app, all kept alive: $summary"
