#!/usr/bin/env bash
# The daemon in the box with the radio module simulator behind the board's
# "/dev/ttyS5": the start-up dialogue (AT+TYPE, then AT+MONITOR 3 after the
# module's ACKTYPE), a pairing started by a press of the pairing key on the
# local bus (AT+PAIRSTART, PAIRSUCC, AT+PAIRSAVE, AT+PAIRSTOP) with the
# pairing result published, and a panel key's scene reported on the bus.
source "$(dirname "$0")/lib.sh"
[ -x "${KIVO_HC:-}" ] || fail "KIVO_HC does not name the daemon binary"
[ -x "${FASTCONSIM:-}" ] || fail "FASTCONSIM does not name the simulator binary"
[ -x "${KIVO_PACK:-}" ] || fail "KIVO_PACK does not name the packet tool"

cat >"$T/inner.sh" <<'IN'
set -u
T=$1
source "$BOX_LIB" inner
mkfifo "$T/radio.in"
"$FASTCONSIM" --link "$KIVO_BOARD_ROOT/dev/ttyS5" --light 3 --pair-light 5 <"$T/radio.in" >"$T/radio.log" 2>&1 &
pids+=($!)
exec 3>"$T/radio.in"
wait_for 10 test -e "$KIVO_BOARD_ROOT/dev/ttyS5" || missed "the radio module's serial port"
# A host already in a radio network (it holds the network key): an unpaired
# host would start a pairing by itself at start, beside the key press's.
mkdir -p "$KIVO_BOARD_ROOT/data/hestora/data"
printf '{"Gnetkey":"GnetKey000000001"}' >"$KIVO_BOARD_ROOT/data/hestora/data/kivo_params.json"
"$KIVO_HC" >"$T/hc.log" 2>&1 &
pids+=($!)
await 15 "$T/radio.log" "<- AT+MONITOR 3"
read_random_key
pack=$("$KIVO_PACK" encrypt "$rk" '{"mac":"","sub":"","mid":"","plaintext":{"cols":["key"],"dat":["matching"]}}')
# The host's subscriptions may still be on their way: press again while a
# press is not answered within a second.
press() {
  mosquitto_pub -h 127.0.0.1 -p 1883 -t /key -m "{\"cid\":\"\",\"tcid\":\"\",\"uid\":0,\"t\":\"pack\",\"i\":0,\"pack\":\"$pack\"}"
  wait_for 1 has "$T/radio.log" "<- AT+PAIRSTART"
}
wait_for 20 press || missed "a pairing started by the key press"
await 10 "$T/radio.log" "<- AT+PAIRSTOP"
# The module is set to monitor again after the save.
await_more 10 1 "$T/radio.log" "^<- AT+MONITOR 3"
echo "scene 2 1312" >&3
await 10 "$T/hc.log" "fastcon_linkpad_sceneid_send"
finish
IN

"$BOX" -- env FASTCONSIM="$FASTCONSIM" KIVO_PACK="$KIVO_PACK" KIVO_HC="$KIVO_HC" bash "$T/inner.sh" "$T" ||
  fail "box exited with $?"
show() { echo "--- $1" >&2; tail -40 "$T/$1" >&2; }
no_misses
frames=$(grep -o '^<- AT+[A-Z]*' "$T/radio.log" | grep -v MONITOR | tr '\n' ' ')
case "$frames" in
  "<- AT+TYPE <- AT+PAIRSTART <- AT+PAIRSAVE <- AT+PAIRSTOP "*) ;;
  *) show radio.log; show hc.log; fail "radio frames were: $frames" ;;
esac
[ "$(grep -c '^<- AT+MONITOR 3' "$T/radio.log")" -ge 2 ] || { show radio.log; fail "no AT+MONITOR 3 after the start-up and the save"; }
grep -q 'open /dev/ttyO2 success' "$T/hc.log" || { show hc.log; fail "the radio port was not opened"; }
grep -q '\[fastcon_pair_send\].*"p":\["success"\]' "$T/hc.log" || { show hc.log; fail "no pairing success published"; }
grep -q '\[fastcon_linkpad_sceneid_send\].*"linksceneid":1312' "$T/hc.log" || { show hc.log; fail "the panel scene was not published"; }
no_sanitizer_report "$T/hc.log"
pass "start-up dialogue, pairing from the key press to AT+PAIRSTOP with its result published, panel scene published"
