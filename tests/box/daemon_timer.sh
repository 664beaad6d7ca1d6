#!/usr/bin/env bash
# A user timer from the cloud runs on a device bound over the LAN: a UDP
# device binds and reports its raw status; the cloud app adds a once-only
# timer for the current minute (UTC+8 wall time); the host runs it at once
# (the timer thread checks after every change), the device receives the
# action as a binary command made by its model's plug-in, and the bus sees
# the change ("TimerBroadcast" with the request, "TimerInfo" with the list)
# and the run (an "UpdateTiming" notice disabling the timer). After a restart
# of the daemon the list comes back from the retained "TimerInfo".
source "$(dirname "$0")/lib.sh"
for v in KIVO_HC DEVSIM CLOUDSIM; do [ -x "${!v:-}" ] || fail "$v does not name its binary"; done
[ -f "${MODEL_PLUGIN:-}" ] || fail "MODEL_PLUGIN does not name the test model plug-in"
home=a1b2c3d4e5f60001 key=HomeKey000000000 ac=a1b2c3d4e501
lan_ac_home "$home" "$key"

cat >"$T/bus.scn" <<'SCN'
role bus name=web mac=board key=${RANDOMKEY}
stay 90s
SCN

cat >"$T/inner.sh" <<'IN'
set -u
T=$1 home=$2 key=$3 ac=$4
params=$KIVO_BOARD_ROOT/data/hestora/data/kivo_params.json
"$CLOUDSIM" --port 1885 --broker-port "$BOARDBOX_CLOUD_PORT" >"$T/dis.log" 2>&1 &
dis=$!
"$KIVO_HC" >"$T/hc.log" 2>&1 &
hc=$!
end=$((SECONDS + 20))
until grep -q "clientid \[master_control\] sub [0-9]* successfully" "$T/hc.log" || ((SECONDS > end)); do sleep 0.05; done
randomkey=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["randomkey"])' "$params")
RANDOMKEY=$randomkey "$DEVSIM" scenario "$T/bus.scn" >"$T/bus.out" 2>&1 &
bus=$!
"$BOARDBOX_TOOLS/lan" "$DEVSIM" scenario "$T/ac.scn" >"$T/ac.out" 2>&1 &
acp=$!
until grep -q "expect t=ret" "$T/ac.out" || ((SECONDS > end)); do sleep 0.05; done
for try in $(seq 10); do
  "$DEVSIM" cloud --broker "127.0.0.1:$BOARDBOX_CLOUD_PORT" --home "$home" --key "$key" \
    send '{"t":"status","mac":"${home}","cols":["mid"]}' --expect dat --timeout 4 >"$T/cloud.out" 2>&1 && break
done
# A once-only timer for the current minute of UTC+8 wall time, sent at least
# 10 s before the minute ends.
sec=$((($(date +%s) + 28800) % 60))
((sec < 50)) || sleep $((61 - sec))
wall=$(($(date +%s) + 28800))
hour=$(((wall / 3600) % 24)) min=$(((wall / 60) % 60))
echo "$hour:$min" >"$T/when"
"$DEVSIM" cloud --broker "127.0.0.1:$BOARDBOX_CLOUD_PORT" --home "$home" --key "$key" --name timer \
  send "{\"t\":\"AddTiming\",\"mac\":\"$ac\",\"timeid\":11,\"mday\":0,\"hour\":$hour,\"min\":$min,\"action\":{\"opt\":[\"Pow\"],\"p\":[1]},\"enable\":1}" \
  --wait 2 >"$T/add.out" 2>&1
added=$SECONDS
wait "$acp"
echo $? >"$T/ac.rc"
echo $((SECONDS - added)) >"$T/ran_after"
end=$((SECONDS + 10))
until grep -q "<- TimerBroadcast/$home .*UpdateTiming" "$T/bus.out" || ((SECONDS > end)); do sleep 0.1; done
# A restart: the device list is kept in its file, the timers come back from
# the retained "TimerInfo".
data=$KIVO_BOARD_ROOT/data/hestora/data
until grep -q "$ac" "$data/kivo_devlist.json" 2>/dev/null || ((SECONDS > end)); do sleep 0.05; done
kill "$hc"; wait "$hc" 2>/dev/null
"$KIVO_HC" >"$T/hc2.log" 2>&1 &
hc=$!
end=$((SECONDS + 20))
until grep -q "timers restored" "$T/hc2.log" || ((SECONDS > end)); do sleep 0.05; done
kill "$bus" "$hc" "$dis"; wait "$bus" "$hc" "$dis" 2>/dev/null
exit 0
IN

"$BOX" --cloud --root "$T/root" -- env DEVSIM="$DEVSIM" CLOUDSIM="$CLOUDSIM" KIVO_HC="$KIVO_HC" \
  bash "$T/inner.sh" "$T" "$home" "$key" "$ac" || fail "box exited with $?"
show() { for f in ac.out add.out bus.out; do echo "--- $f"; cat "$T/$f" 2>/dev/null; done; echo "--- host"; tail -60 "$T/hc.log"; } >&2
[ "$(cat "$T/ac.rc")" = 0 ] || { show; fail "the timer's action did not reach the device (timer for $(cat "$T/when"))"; }
grep -q "<- TimerBroadcast/$home .*\"t\":\"AddTiming\".*\"timeid\":11" "$T/bus.out" || { show; fail "the change was not broadcast on the bus"; }
grep -q "<- TimerInfo/$home .*\"t\":\"Timedat\".*\"timeid\":11" "$T/bus.out" || { show; fail "the timer list was not published on the bus"; }
grep -q "<- TimerBroadcast/$home .*\"t\":\"UpdateTiming\".*\"timeid\":11.*\"enable\":0" "$T/bus.out" ||
  { show; fail "the run of the once-only timer was not reported on the bus"; }
[ "$(grep -c "operate command:" "$T/hc.log")" = 1 ] || { show; fail "the timer did not run exactly once"; }
grep -q "1 timers restored" "$T/hc2.log" || { tail -60 "$T/hc2.log" >&2; fail "the timer list did not come back from the bus after a restart"; }
grep -q "operate command:" "$T/hc2.log" && { tail -60 "$T/hc2.log" >&2; fail "the restored once-only timer ran again"; }
grep -q "ERROR: AddressSanitizer\|runtime error:\|ThreadSanitizer" "$T/hc.log" "$T/hc2.log" && fail "sanitizer report in the daemon's output"
pass "a cloud timer for the current minute ran on the bound device $(cat "$T/ran_after") s after it was added; the change and the run were published on the bus; the list came back from the bus after a restart"
