#!/usr/bin/env bash
# A device bound over the LAN is controllable from the cloud: a UDP device
# binds with the default key and reports its raw status; a cloud app's "cmd"
# for it is answered "res" at once and reaches the device as a binary command
# made by its model's plug-in.
source "$(dirname "$0")/lib.sh"
for v in KIVO_HC DEVSIM CLOUDSIM; do [ -x "${!v:-}" ] || fail "$v does not name its binary"; done
[ -f "${MODEL_PLUGIN:-}" ] || fail "MODEL_PLUGIN does not name the test model plug-in"
home=a1b2c3d4e5f60001 key=HomeKey000000000
lan_ac_home "$home" "$key"

cat >"$T/inner.sh" <<'IN'
set -u
T=$1 home=$2 key=$3
"$CLOUDSIM" --port 1885 --broker-port "$BOARDBOX_CLOUD_PORT" >"$T/dis.log" 2>&1 &
dis=$!
"$KIVO_HC" >"$T/hc.log" 2>&1 &
hc=$!
end=$((SECONDS + 10))
until grep -q "device_handle_create is success!" "$T/hc.log" || ((SECONDS > end)); do sleep 0.05; done
"$BOARDBOX_TOOLS/lan" "$DEVSIM" scenario "$T/ac.scn" >"$T/ac.out" 2>&1 &
ac=$!
until grep -q "expect t=ret" "$T/ac.out" || ((SECONDS > end)); do sleep 0.05; done
for try in $(seq 10); do
  "$DEVSIM" cloud --broker "127.0.0.1:$BOARDBOX_CLOUD_PORT" --home "$home" --key "$key" \
    send '{"t":"status","mac":"${home}","cols":["mid"]}' --expect dat --timeout 4 >"$T/cloud.out" 2>&1 && break
done
"$DEVSIM" cloud --broker "127.0.0.1:$BOARDBOX_CLOUD_PORT" --home "$home" --key "$key" \
  --dev a1b2c3d4e501 --devkey Ac0nitKey0000001 \
  send '{"t":"cmd","opt":["Pow"],"p":[1]}' --expect res --timeout 5 >"$T/cmd.out" 2>&1
echo $? >"$T/cmd.rc"
wait "$ac"
echo $? >"$T/ac.rc"
kill "$hc" "$dis"; wait "$hc" "$dis" 2>/dev/null
exit 0
IN

"$BOX" --cloud --root "$T/root" -- env DEVSIM="$DEVSIM" CLOUDSIM="$CLOUDSIM" bash "$T/inner.sh" "$T" "$home" "$key" ||
  fail "box exited with $?"
show() { echo "--- $1" >&2; cat "$T/$1" >&2; }
[ "$(cat "$T/cmd.rc")" = 0 ] || { show cmd.out; tail -30 "$T/hc.log" >&2; fail "the cloud command was not answered"; }
[ "$(cat "$T/ac.rc")" = 0 ] || { show ac.out; tail -40 "$T/hc.log" >&2; fail "the command did not reach the bound device"; }
grep -q "ERROR: AddressSanitizer\|runtime error:\|ThreadSanitizer" "$T/hc.log" && fail "sanitizer report in the daemon's output"
pass "a device bound over the LAN received the cloud app's command converted by its model's plug-in"
