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
source "$BOX_LIB" inner
start_cloudsim
start_hc "$T/hc.log"
await 20 "$T/hc.log" "$HC_ON_BUS"
read_random_key
RANDOMKEY=$rk "$DEVSIM" scenario "$T/bus.scn" >"$T/bus.out" 2>&1 &
pids+=($!)
"$BOARDBOX_TOOLS/lan" "$DEVSIM" scenario "$T/ac.scn" >"$T/ac.out" 2>&1 &
acp=$!
pids+=("$acp")
await 20 "$T/ac.out" "expect t=ret"
cloud_ready "$home" "$key"
# A once-only timer for the current minute of UTC+8 wall time, sent at least
# 10 s before the minute ends.
minute_has_room() { ((($(date +%s) + 28800) % 60 < 50)); }
wait_for 12 minute_has_room || missed "a minute of wall time with 10 s left"
wall=$(($(date +%s) + 28800))
hour=$(((wall / 3600) % 24)) min=$(((wall / 60) % 60))
echo "$hour:$min" >"$T/when"
"$DEVSIM" cloud --broker "127.0.0.1:$BOARDBOX_CLOUD_PORT" --home "$home" --key "$key" --name timer \
  send "{\"t\":\"AddTiming\",\"mac\":\"$ac\",\"timeid\":11,\"mday\":0,\"hour\":$hour,\"min\":$min,\"action\":{\"opt\":[\"Pow\"],\"p\":[1]},\"enable\":1}" \
  --wait 2 >"$T/add.out" 2>&1
added=$SECONDS
reap "$acp"
echo $? >"$T/ac.rc"
echo $((SECONDS - added)) >"$T/ran_after"
await 10 "$T/bus.out" "<- TimerBroadcast/$home .*UpdateTiming"
# A restart: the device list is kept in its file, the timers come back from
# the retained "TimerInfo".
await 10 "$KIVO_BOARD_ROOT/data/hestora/data/kivo_devlist.json" "$ac"
stop_hc
start_hc "$T/hc2.log"
await 20 "$T/hc2.log" "timers restored"
finish
IN

"$BOX" --cloud --root "$T/root" -- env DEVSIM="$DEVSIM" CLOUDSIM="$CLOUDSIM" KIVO_HC="$KIVO_HC" \
  bash "$T/inner.sh" "$T" "$home" "$key" "$ac" || fail "box exited with $?"
show() { for f in ac.out add.out bus.out; do echo "--- $f"; cat "$T/$f" 2>/dev/null; done; echo "--- host"; tail -60 "$T/hc.log"; } >&2
no_misses show
[ "$(cat "$T/ac.rc")" = 0 ] || { show; fail "the timer's action did not reach the device (timer for $(cat "$T/when"))"; }
grep -q "<- TimerBroadcast/$home .*\"t\":\"AddTiming\".*\"timeid\":11" "$T/bus.out" || { show; fail "the change was not broadcast on the bus"; }
grep -q "<- TimerInfo/$home .*\"t\":\"Timedat\".*\"timeid\":11" "$T/bus.out" || { show; fail "the timer list was not published on the bus"; }
grep -q "<- TimerBroadcast/$home .*\"t\":\"UpdateTiming\".*\"timeid\":11.*\"enable\":0" "$T/bus.out" ||
  { show; fail "the run of the once-only timer was not reported on the bus"; }
[ "$(grep -c "operate command:" "$T/hc.log")" = 1 ] || { show; fail "the timer did not run exactly once"; }
grep -q "1 timers restored" "$T/hc2.log" || { tail -60 "$T/hc2.log" >&2; fail "the timer list did not come back from the bus after a restart"; }
grep -q "operate command:" "$T/hc2.log" && { tail -60 "$T/hc2.log" >&2; fail "the restored once-only timer ran again"; }
no_sanitizer_report "$T/hc.log" "$T/hc2.log"
pass "a cloud timer for the current minute ran on the bound device $(cat "$T/ran_after") s after it was added; the change and the run were published on the bus; the list came back from the bus after a restart"
