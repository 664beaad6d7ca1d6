#!/usr/bin/env bash
# Devices bound over the LAN are controllable from the cloud: a UDP device
# binds with the default key and reports its raw status; a cloud app's "cmd"
# for it is answered "res" at once and reaches the device as a binary command
# made by its model's plug-in. A Wi-Fi device's "cmd" reaches it as "jsonCmd"
# under its own key.
source "$(dirname "$0")/lib.sh"
for v in KIVO_HC DEVSIM CLOUDSIM; do [ -x "${!v:-}" ] || fail "$v does not name its binary"; done
[ -f "${MODEL_PLUGIN:-}" ] || fail "MODEL_PLUGIN does not name the test model plug-in"
home=a1b2c3d4e5f60001 key=HomeKey000000000
lan_ac_home "$home" "$key"
# A Wi-Fi device binds first and, once the air conditioner has its command,
# waits for its own.
{
  cat <<'SCN'
role udp name=plug mac=a1b2c3d4e502 mid=70900 key=P1ugKey000000002 host=192.0.2.1 bind=192.0.2.11
send i=1 {"t":"UBind","mid":"${mid}","ver":"1.0.0","devkey":"${key}","hid":"plug-fw-1"}
expect t=UBindok within=5s
SCN
  cat "$T/ac.scn"
  printf 'use plug\nexpect t=jsonCmd env.i=0 within=30s\n'
} >"$T/both.scn"
mv "$T/both.scn" "$T/ac.scn"

cat >"$T/inner.sh" <<'IN'
set -u
T=$1 home=$2 key=$3
source "$BOX_LIB" inner
start_cloudsim
start_hc "$T/hc.log"
"$BOARDBOX_TOOLS/lan" "$DEVSIM" scenario "$T/ac.scn" >"$T/ac.out" 2>&1 &
ac=$!
pids+=("$ac")
await 10 "$T/ac.out" "expect t=ret"
cloud_ready "$home" "$key"
"$DEVSIM" cloud --broker "127.0.0.1:$BOARDBOX_CLOUD_PORT" --home "$home" --key "$key" \
  --dev a1b2c3d4e501 --devkey Ac0nitKey0000001 \
  send '{"t":"cmd","opt":["Pow"],"p":[1]}' --expect res --timeout 5 >"$T/cmd.out" 2>&1
echo $? >"$T/cmd.rc"
"$DEVSIM" cloud --broker "127.0.0.1:$BOARDBOX_CLOUD_PORT" --home "$home" --key "$key" \
  --dev a1b2c3d4e502 --devkey P1ugKey000000002 \
  send '{"t":"cmd","opt":["Pow"],"p":[1]}' --expect res --timeout 5 >"$T/plug.out" 2>&1
echo $? >"$T/plug.rc"
reap "$ac"
echo $? >"$T/ac.rc"
finish
IN

"$BOX" --cloud --root "$T/root" -- env DEVSIM="$DEVSIM" CLOUDSIM="$CLOUDSIM" bash "$T/inner.sh" "$T" "$home" "$key" ||
  fail "box exited with $?"
show() { echo "--- $1" >&2; cat "$T/$1" >&2; }
no_misses
[ "$(cat "$T/cmd.rc")" = 0 ] || { show cmd.out; tail -30 "$T/hc.log" >&2; fail "the cloud command was not answered"; }
[ "$(cat "$T/plug.rc")" = 0 ] || { show plug.out; tail -30 "$T/hc.log" >&2; fail "the Wi-Fi device's command was not answered"; }
[ "$(cat "$T/ac.rc")" = 0 ] || { show ac.out; tail -40 "$T/hc.log" >&2; fail "a command did not reach its bound device"; }
no_sanitizer_report "$T/hc.log"
# The keys of the run are nowhere in the daemon's log.
no_secrets "$T/hc.log" "$key" Ac0nitKey0000001 P1ugKey000000002 "$(board_param randomkey)" "$(board_param mqttPsw)" \
  "$(board_param redisPsw)"
pass "devices bound over the LAN received the cloud app's commands: binary through the model's plug-in, jsonCmd under the Wi-Fi device's key"
