#!/usr/bin/env bash
# The fastcon path end to end in the box: the radio module simulator behind
# the board's "/dev/ttyS5" (its devices report no state after a control, so
# the host learns it by polling), the cloud broker named by cloudsim, a cloud
# app, and the app's registrations and scene requests on the local bus.
#  1. Two presses of the pairing key pair a light (address 5) and a two-gang
#     switch (address 6); the app registers them, the switch as its two
#     channels, and a scene panel (address 8) already in the network.
#  2. Cloud commands for the light and for each switch channel are answered
#     and reach the module, paced, where the devices change state.
#  3. The host polls the devices: the light's status lands in the registry
#     (the cloud app's status query answers it) and the statuses reach the
#     cloud, one report per channel for the switch.
#  4. A scene for the light and the switch's first channel, bound to the
#     panel's first key, runs when the panel reports that key.
source "$(dirname "$0")/lib.sh"
for v in KIVO_HC FASTCONSIM DEVSIM CLOUDSIM; do [ -x "${!v:-}" ] || fail "$v does not name its binary"; done
libs=$(dirname "$FASTCONSIM")
for m in 70314 70721 70718; do [ -f "$libs/lib$m.so" ] || fail "no conversion library lib$m.so beside $FASTCONSIM"; done
home=a1b2c3d4e5f60001 key=HomeKey000000000
light=f0fa5c000005 switch=f0fa5c000006 panel=f0fa5c000008
data=$T/root/data/hestora/data
mkdir -p "$data/lib"
# A host already in a radio network (it holds the network key): an unpaired
# host would start pairing by itself at start and take the light then.
printf '{"t":"params","homeMac":"%s","homeKey":"%s","dishost":"127.0.0.1","disport":1885,"Gnetkey":"GnetKey000000001"}' \
  "$home" "$key" >"$data/kivo_params.json"
echo '{"70314":{"type_value":4,"class_value":8},"70721":{"type_value":4,"class_value":3},"70718":{"type_value":4,"class_value":5}}' \
  >"$data/mid_config.json"
cp "$libs/lib70314.so" "$libs/lib70721.so" "$libs/lib70718.so" "$data/lib/"

cat >"$T/inner.sh" <<'IN'
set -u
T=$1 home=$2 key=$3 light=$4 switch=$5 panel=$6
source "$BOX_LIB" inner

mkfifo "$T/radio.in"
"$FASTCONSIM" --link "$KIVO_BOARD_ROOT/dev/ttyS5" --pair-light 5 --pair-switch 6 --panel 8 --silent-control \
  <"$T/radio.in" >"$T/radio.log" 2>&1 &
pids+=($!)
exec 3>"$T/radio.in"
await 10 "$T/radio.log" "fastconsim: module on"
"$CLOUDSIM" --port 1885 --broker-port "$BOARDBOX_CLOUD_PORT" >"$T/dis.log" 2>&1 &
pids+=($!)
"$KIVO_HC" >"$T/hc.log" 2>&1 &
pids+=($!)
await 15 "$T/radio.log" "<- AT+MONITOR 3"
read_random_key
# What the host publishes on the local bus, and what reaches the cloud.
"$DEVSIM" bus --key "$rk" --devkey "$key" --name bus --timeout 90 >"$T/bus.out" 2>&1 &
pids+=($!)
"$DEVSIM" cloud --broker "127.0.0.1:$BOARDBOX_CLOUD_PORT" --home "$home" --key "$key" --name cloud --timeout 90 \
  >"$T/cloud.out" 2>&1 &
pids+=($!)
await 10 "$T/bus.out" "board process on"
await 10 "$T/cloud.out" "cloud on"
# bus TOPIC JSON: the app's (or the key service's) event under the host random key.
bus() { "$DEVSIM" bus --key "$rk" --topic "$1" send "$2" --wait 0 >>"$T/bus_sent.out" 2>&1; }

# 1. Pairing: the light joins at the first press, the switch at the second.
# The host's subscriptions may still be on their way: press again while a
# press is not answered within a second.
press() {
  bus /key '{"cols":["key"],"dat":["matching"]}'
  wait_for 1 more_than "$1" "$T/radio.log" "<- AT+PAIRSTART"
}
for dev in "light 5" "switch 6"; do
  wait_for 15 press "$(count "$T/radio.log" "<- AT+PAIRSTART")" || missed "a pairing started by the key press ($dev)"
  await 10 "$T/radio.log" "== .* $dev paired"
done
# The app registers what was paired, and the panel.
register() {  # MAC MID ADDRESS NAME
  bus "devInfoHttp/$home/$1" "{\"t\":\"devinfo\",\"newly\":1,\"pairMode\":1,\"infolist\":[\"$1\",\"$2\",$3,4,0,\"\",\"1.0\",\"v\",\"$key\",\"$4\",\"\",\"\",0]}"
}
register "$light" 70314 5 "hall light"
register "${switch}00" 70721 6 "hall switch 1"
register "${switch}01" 70721 6 "hall switch 2"
register "$panel" 70718 8 "hall panel"
# The host takes them into its radio device table and asks their state.
await 20 "$T/radio.log" "== .* light 5 query"
await 10 "$T/radio.log" "== .* switch 6 query"

# 2. Cloud commands, once the host is on the cloud broker.
cloud_ready "$home" "$key"
cmd() {  # DEVICE JSON
  "$DEVSIM" cloud --broker "127.0.0.1:$BOARDBOX_CLOUD_PORT" --home "$home" --key "$key" --name "cmd $1" \
    --dev "$1" --devkey "$key" send "$2" --expect 't=res r=200' --timeout 5 >>"$T/cmd.out" 2>&1 ||
    echo "no answer to the command for $1" >>"$T/missed"
}
cmd "$light" '{"t":"cmd","opt":["Lum"],"p":[50]}'
cmd "${switch}00" '{"t":"cmd","opt":["Sw1"],"p":[1]}'
cmd "${switch}01" '{"t":"cmd","opt":["Sw2"],"p":[1]}'
await 10 "$T/radio.log" "== .* light 5 control: bri=0x3f"
await 10 "$T/radio.log" "== .* switch 6 control: Sw1=1 Sw2=1"

# 3. The statuses polled after the commands (a device is queried again some
# seconds after its control) in the cloud ...
await 20 "$T/cloud.out" "<- jsonStatus/$home/$light .*\"dat\":\[1,49\]"
await 10 "$T/cloud.out" "<- jsonStatus/$home/${switch}01 .*\"dat\":\[1,1\]"
await 10 "$T/cloud.out" "<- jsonStatus/$home/${switch}00 .*\"dat\":\[1,1\]"
# ... and the light's in the registry, which answers the cloud app's query.
"$DEVSIM" cloud --broker "127.0.0.1:$BOARDBOX_CLOUD_PORT" --home "$home" --key "$key" --name query \
  send "{\"t\":\"status\",\"list\":[{\"mac\":\"$light\",\"cols\":[\"Pow\",\"Lum\"]}]}" --expect 't=dat r=200' \
  --timeout 15 >"$T/query.out" 2>&1

# 4. A scene for the light (on) and the switch's first channel (off), bound
# to the panel's first key; the panel reports the key.
bus scene/set/home "{\"subSceneID\":1312,\"reqId\":\"s1\",\"cmd\":\"{\\\"sub\\\":\\\"$light\\\",\\\"opt\\\":[\\\"Pow\\\"],\\\"p\\\":[1]}\"}"
await 10 "$T/radio.log" "== .* light 5 store scene 1312"
bus scene/set/home "{\"subSceneID\":1312,\"reqId\":\"s2\",\"cmd\":\"{\\\"sub\\\":\\\"${switch}00\\\",\\\"opt\\\":[\\\"Sw1\\\"],\\\"p\\\":[0]}\"}"
await 10 "$T/radio.log" "== .* switch 6 store scene 1312"
bus scene/bind/home "{\"subSceneID\":1312,\"subMac\":\"$panel\",\"keyid\":1,\"type\":\"bind\",\"reqId\":\"b1\"}"
await 10 "$T/radio.log" "== .* panel 8 bind key 0 scene 1312"
echo "key 8 1" >&3
await 10 "$T/radio.log" "== .* light 5 scene 1312"
await 10 "$T/radio.log" "== .* switch 6 scene 1312"
await 10 "$T/cloud.out" "<- jsonStatus/$home/$light .*\"dat\":\[1,100\]"
await 10 "$T/cloud.out" "<- jsonStatus/$home/${switch}00 .*\"dat\":\[0,1\]"
finish
IN

"$BOX" --cloud --root "$T/root" -- env FASTCONSIM="$FASTCONSIM" DEVSIM="$DEVSIM" CLOUDSIM="$CLOUDSIM" KIVO_HC="$KIVO_HC" \
  bash "$T/inner.sh" "$T" "$home" "$key" "$light" "$switch" "$panel" || fail "box exited with $?"
show() {
  local f
  for f in radio.log cmd.out query.out cloud.out bus.out; do echo "--- $f"; tail -40 "$T/$f" 2>/dev/null || true; done
  echo "--- hc.log"; tail -60 "$T/hc.log" || true
} >&2
no_misses show
# ms of the device log lines matching PATTERN, one a line.
times() { sed -n "s/^== +\([0-9]*\) $1.*/\1/p" "$T/radio.log"; }
# The light's command reached it twice (two copies), 200 ms pacing apart (a
# tick of 100 ms at least), and the host polled the light after it.
mapfile -t ctl < <(times "light 5 control: bri=0x3f")
[ "${#ctl[@]}" -ge 2 ] || { show; fail "the light's command reached it ${#ctl[@]} times, not twice"; }
((ctl[1] - ctl[0] >= 90)) || { show; fail "the two copies of the light's command came $((ctl[1] - ctl[0])) ms apart"; }
polls=$(times "light 5 query" | awk -v c="${ctl[0]}" '$1 > c' | wc -l)
[ "$polls" -ge 1 ] || { show; fail "the host did not poll the light after its command"; }
# Each switch channel's command switched its own gang.
grep -q "^== +[0-9]* switch 6 control: Sw1=1 Sw2=0" "$T/radio.log" &&
  grep -q "^== +[0-9]* switch 6 control: Sw1=1 Sw2=1" "$T/radio.log" || { show; fail "the switch's gangs did not follow the channels' commands"; }
# Every cloud command was answered 200.
[ "$(grep -c "expect t=res r=200 .*met" "$T/cmd.out")" = 3 ] || { show; fail "not every cloud command was answered 200"; }
# The registry holds the light's polled status: the cloud app's query answers it.
grep -q "\"mac\":\"$light\",\"cols\":\[\"Pow\",\"Lum\"\],\"dat\":\[1,49\]" "$T/query.out" ||
  { show; fail "the registry did not answer the light's status"; }
# The statuses reached the cloud: the light's, and the switch's per channel
# (polled after the commands, then reported after the scene).
for st in "$light [1,49]" "${switch}00 [1,1]" "${switch}01 [1,1]" "$light [1,100]" "${switch}00 [0,1]"; do
  grep -qF -- "<- jsonStatus/$home/${st%% *} " "$T/cloud.out" &&
    grep -F -- "<- jsonStatus/$home/${st%% *} " "$T/cloud.out" | grep -qF "\"dat\":${st#* }" ||
    { show; fail "no status ${st#* } of ${st%% *} in the cloud"; }
done
# The panel key ran the scene: the light full on, the switch's first gang off.
grep -q "^== +[0-9]* light 5 scene 1312: bri=0x80" "$T/radio.log" &&
  grep -q "^== +[0-9]* switch 6 scene 1312: Sw1=0 Sw2=1" "$T/radio.log" || { show; fail "the panel key's scene did not change the devices"; }
no_sanitizer_report "$T/hc.log"
# The keys of the run are nowhere in the daemon's log.
no_secrets "$T/hc.log" "$key" "$(board_param randomkey)" "$(board_param mqttPsw)" "$(board_param Gnetkey)"
pass "a light and a two-gang switch paired, controlled from the cloud (paced), polled statuses in the registry and the cloud (per channel), a scene run from a bound panel key"
