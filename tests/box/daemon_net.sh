#!/usr/bin/env bash
# The network monitor of the daemon in the box: a host matched into a home
# with stored Wi-Fi credentials starts the played supplicant, joins the access
# point and finds the Internet; with the link dropped it announces the loss
# ("net" "unconnect" on the local bus) once, and the recovery ("connected")
# once the link is back; the same when only the probes fail. The cloud gets
# the host status report. Nothing leaves the box: ping and the supplicant are
# the box's stand-ins.
source "$(dirname "$0")/lib.sh"
for v in KIVO_HC DEVSIM CLOUDSIM; do [ -x "${!v:-}" ] || fail "$v does not name its binary"; done
home=a1b2c3d4e5f60001 key=HomeKey000000000
mkdir -p "$T/root/data/hestora/data"
printf '{"t":"params","homeMac":"%s","homeKey":"%s","dishost":"127.0.0.1","disport":1885,"Gnetkey":"GnetKey000000001","ssid":"HomeNet","wifiPsw":"password-one"}' \
  "$home" "$key" >"$T/root/data/hestora/data/kivo_params.json"

cat >"$T/scenario.scn" <<'SCN'
role bus name=watch key=${RANDOMKEY}
stay 100s
SCN

cat >"$T/inner.sh" <<'IN'
set -u
T=$1 home=$2 key=$3
source "$BOX_LIB" inner
w=$BOARDBOX_SCRATCH/wifi
mkdir -p "$w"
printf 'HomeNet\npassword-one\n' >"$w/ap"
net() { count "$T/bus.out" "<- /host .*{\"cols\":\[\"net\"\],\"dat\":\[\"$1\"\]}"; }
# net_seen WHAT COUNT: the bus saw the "net" event WHAT COUNT times.
net_seen() { [ "$(net "$1")" -ge "$2" ]; }
# The bus saw a recovery for every loss announced.
net_even() { [ "$(net unconnect)" = "$(net connected)" ]; }
step() { echo "$*" >>"$T/steps"; }
start_cloudsim
"$DEVSIM" cloud --broker "127.0.0.1:$BOARDBOX_CLOUD_PORT" --home "$home" --key "$key" --name cloud --timeout 100 \
  >"$T/cloud.out" 2>&1 &
pids+=($!)
await 10 "$T/cloud.out" "cloud on"
"$KIVO_HC" >"$T/hc.log" 2>&1 &
pids+=($!)
read_random_key
RANDOMKEY=$rk "$DEVSIM" scenario "$T/scenario.scn" >"$T/bus.out" 2>&1 &
pids+=($!)
# Joined: whether a loss was announced before depends on whether the cloud
# connection (which also sets the net status) came first; count from when
# the bus saw the recovery of such a loss.
await 40 "$T/hc.log" "net is connected"
wait_for 10 net_even || missed "the recovery of the loss announced before the host joined"
step "joined"
u=$(net unconnect) c=$(net connected)
echo down >"$w/link"
wait_for 40 net_seen unconnect $((u + 1)) || missed "the link loss on the bus"
step "link-loss"
# Two more monitor cycles without the link announce nothing more.
await_more 40 $(($(count "$T/hc.log" "net is loss") + 1)) "$T/hc.log" "net is loss"
[ "$(net unconnect)" = $((u + 1)) ] && step "announced-once"
echo up >"$w/link"
wait_for 40 net_seen connected $((c + 1)) || missed "the link's recovery on the bus"
step "link-back"
echo down >"$w/internet"
wait_for 40 net_seen unconnect $((u + 2)) || missed "the probe loss on the bus"
step "probe-loss"
echo up >"$w/internet"
wait_for 40 net_seen connected $((c + 2)) || missed "the probes' recovery on the bus"
step "probe-back"
finish
IN

"$BOX" --cloud --root "$T/root" --keep-scratch "$T/keep" -- env DEVSIM="$DEVSIM" CLOUDSIM="$CLOUDSIM" KIVO_HC="$KIVO_HC" \
  bash "$T/inner.sh" "$T" "$home" "$key" || fail "box exited with $?"
show() { echo "--- steps"; cat "$T/steps" 2>/dev/null; echo "--- bus"; head -5 "$T/bus.out"; grep "/host" "$T/bus.out"; echo "--- host"; grep -E "net is|wifi|unconnect|Wi-Fi|onitor" "$T/hc.log" | tail -40; } >&2
no_misses show
want=$(printf '%s\n' joined link-loss announced-once link-back probe-loss probe-back)
[ "$(cat "$T/steps" 2>/dev/null)" = "$want" ] || { show; fail "the monitor's transitions differ"; }
pass "loss announced once when the link dropped and when the probes failed, recovery announced each time"
grep -q '^wpa_supplicant -i wlan0 -c .*/etc/wpa_supplicant.conf -D nl80211 -B$' "$T/keep/stub.log" || fail "no supplicant start"
grep -q '^wpa_cli -i wlan0 set_network 0 ssid 486f6d654e6574$' "$T/keep/stub.log" || fail "SSID not passed in hex"
grep -q '^ping -w 3 ' "$T/keep/stub.log" || fail "no probe reached the ping stand-in"
grep -q '^udhcpc -i wlan0 -x hostname:KIVO-HC-QX09$' "$T/keep/stub.log" || fail "no DHCP restart on wlan0"
pass "supplicant, probes and DHCP client reached only the box's stand-ins"
grep -q "<- jsonStatus/$home/.*restore_download" "$T/cloud.out" || { tail -20 "$T/cloud.out" >&2; fail "no host status report in the cloud"; }
pass "the cloud received the host status report"
no_secrets "$T/hc.log" password-one GnetKey000000001 "$key" "$(board_param randomkey)" "$(board_param mqttPsw)"
pass "the daemon's log holds none of the run's keys and passphrases"
no_sanitizer_report "$T/hc.log"
exit 0
