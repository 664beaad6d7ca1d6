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
params=$KIVO_BOARD_ROOT/data/hestora/data/kivo_params.json
mkfifo "$T/radio.in"
"$FASTCONSIM" --link "$KIVO_BOARD_ROOT/dev/ttyS5" --light 3 --pair-light 5 <"$T/radio.in" >"$T/radio.log" 2>&1 &
sim=$!
exec 3>"$T/radio.in"
end=$((SECONDS + 10))
until [ -e "$KIVO_BOARD_ROOT/dev/ttyS5" ] || ((SECONDS > end)); do sleep 0.05; done
"$KIVO_HC" >"$T/hc.log" 2>&1 &
hc=$!
end=$((SECONDS + 15))
until grep -q "<- AT+MONITOR 3" "$T/radio.log" || ((SECONDS > end)); do sleep 0.05; done
until grep -q '"randomkey"' "$params" 2>/dev/null || ((SECONDS > end)); do sleep 0.05; done
rk=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["randomkey"])' "$params")
pack=$("$KIVO_PACK" encrypt "$rk" '{"mac":"","sub":"","mid":"","plaintext":{"cols":["key"],"dat":["matching"]}}')
# The host's subscriptions may still be on their way: press until it answers.
end=$((SECONDS + 20))
until grep -q "<- AT+PAIRSTART" "$T/radio.log" || ((SECONDS > end)); do
  mosquitto_pub -h 127.0.0.1 -p 1883 -t /key -m "{\"cid\":\"\",\"tcid\":\"\",\"uid\":0,\"t\":\"pack\",\"i\":0,\"pack\":\"$pack\"}"
  sleep 1
done
end=$((SECONDS + 10))
until grep -q "<- AT+PAIRSTOP" "$T/radio.log" || ((SECONDS > end)); do sleep 0.05; done
echo "scene 2 1312" >&3
end=$((SECONDS + 10))
until grep -q "fastcon_linkpad_sceneid_send" "$T/hc.log" || ((SECONDS > end)); do sleep 0.05; done
kill "$hc"; wait "$hc" 2>/dev/null
exec 3>&-
kill "$sim"; wait "$sim" 2>/dev/null
exit 0
IN

"$BOX" -- env FASTCONSIM="$FASTCONSIM" KIVO_PACK="$KIVO_PACK" KIVO_HC="$KIVO_HC" bash "$T/inner.sh" "$T" ||
  fail "box exited with $?"
show() { echo "--- $1" >&2; tail -40 "$T/$1" >&2; }
frames=$(grep -o '^<- AT+[A-Z]*' "$T/radio.log" | grep -v MONITOR | tr '\n' ' ')
case "$frames" in
  "<- AT+TYPE <- AT+PAIRSTART <- AT+PAIRSAVE <- AT+PAIRSTOP "*) ;;
  *) show radio.log; show hc.log; fail "radio frames were: $frames" ;;
esac
[ "$(grep -c '^<- AT+MONITOR 3' "$T/radio.log")" -ge 2 ] || { show radio.log; fail "no AT+MONITOR 3 after the start-up and the save"; }
grep -q 'open /dev/ttyO2 success' "$T/hc.log" || { show hc.log; fail "the radio port was not opened"; }
grep -q '\[fastcon_pair_send\].*"p":\["success"\]' "$T/hc.log" || { show hc.log; fail "no pairing success published"; }
grep -q '\[fastcon_linkpad_sceneid_send\].*"linksceneid":1312' "$T/hc.log" || { show hc.log; fail "the panel scene was not published"; }
grep -q "ERROR: AddressSanitizer\|runtime error:\|ThreadSanitizer" "$T/hc.log" && fail "sanitizer report in the daemon's output"
pass "start-up dialogue, pairing from the key press to AT+PAIRSTOP with its result published, panel scene published"
