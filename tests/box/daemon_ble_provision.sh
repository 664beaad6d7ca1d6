#!/usr/bin/env bash
# BLE provisioning of the daemon by the phone simulator: the daemon's
# controller is an emulated one behind a pty at its UART path. After the
# pairing key press it advertises "KV-Mbridge_70503_10_XXXX_F5" with its MAC
# in the manufacturer data; blephone connects, finds the documented handles,
# reads the hid, subscribes, hands over the network key and Wi-Fi
# credentials (the supplicant stand-in gets the SSID in hex and the
# passphrase as one argument) and binds the host to a home, the answers
# arriving as notifications, the longer ones in CP chunks.
source "$(dirname "$0")/lib.sh"
[ -x "${KIVO_HC:-}" ] || fail "KIVO_HC does not name the daemon binary"
[ -x "${DEVSIM:-}" ] || fail "DEVSIM does not name the simulator binary"
[ -x "${BLEPHONE:-}" ] || fail "BLEPHONE does not name the phone simulator"
[ -f "${BT_PRELOAD:-}" ] || fail "BT_PRELOAD does not name the emulator's preload library"

cat >"$T/inner.sh" <<'IN'
set -u
T=$1
source "$BOX_LIB" inner
sock=$("$BOARDBOX_TOOLS/bt" start "$BT_PRELOAD") || missed "the controller emulator"
"$BOARDBOX_TOOLS/bt" uart "$KIVO_BOARD_ROOT/dev/ttyS7" || missed "the daemon's UART bridge"
: >"$T/hc.log"
start_hc "$T/hc.log"
await 20 "$T/hc.log" "Bluetooth controller up and running"
read_random_key
# The pairing key asks for advertising; press again while it is not seen.
press() {
  "$DEVSIM" bus --key "$rk" --topic /key send '{"cols":["key"],"dat":["matching"]}' --wait 0 >>"$T/bus.out" 2>&1
  wait_for 3 has "$T/hc.log" "bluetooth change to BT_ADV"
}
wait_for 20 press || missed "advertising after the key press"
"$BLEPHONE" --controller "$sock" --timeout 20000 --expect-mac 020000000002 provision \
  --ssid "HomeNet" --psw "pass phrase one" --home-id 42 --linger 4000 >"$T/phone.out" 2>&1
echo $? >"$T/phone.rc"
wait_for 10 has "$BOARDBOX_STUB_LOG" "set_network 0 psk" || missed "the passphrase at the supplicant"
cp "$BOARDBOX_STUB_LOG" "$T/stub.log"
stop_hc
"$BOARDBOX_TOOLS/bt" stop
finish
IN

mkdir -p "$T/root/data/hestora/data"
"$BOX" --root "$T/root" -- env KIVO_HC="$KIVO_HC" DEVSIM="$DEVSIM" BLEPHONE="$BLEPHONE" BT_PRELOAD="$BT_PRELOAD" \
  bash "$T/inner.sh" "$T" || fail "box exited with $?"
show() { echo "--- phone"; cat "$T/phone.out"; echo "--- host"; grep -iE "bluetooth|BT_|ble|notify|H4" "$T/hc.log" | tail -40; } >&2
no_misses show
[ "$(cat "$T/phone.rc")" = 0 ] || { show; fail "the phone's provisioning failed"; }
grep -q '^advertising ok: name KV-Mbridge_70503_10_0002_F5, mac 020000000002$' "$T/phone.out" || { show; fail "advertisement"; }
grep -q '^discovery ok$' "$T/phone.out" || { show; fail "discovery"; }
grep -q '^hid ' "$T/phone.out" || { show; fail "the hid was not read"; }
grep -q '^notifications on$' "$T/phone.out" || { show; fail "subscription"; }
grep -q '^step bind: .*"t":"blekey"' "$T/phone.out" || { show; fail "no key exchange"; }
grep -q '^step GnetDev: .*"t":"GnetOK"' "$T/phone.out" || { show; fail "no GnetOK"; }
grep -q '^step homeBind: .*"t":"homeBindOk".*"homeMac":"02C3D50400000042"' "$T/phone.out" || { show; fail "no homeBindOk"; }
grep -qE '^step [a-zA-Z]+: .*, [1-9][0-9]* chunks in' "$T/phone.out" || { show; fail "no reply came in CP chunks"; }
grep -qE '^step [a-zA-Z]+: .*, [1-9][0-9]* chunks out' "$T/phone.out" || { show; fail "no request went in CP chunks"; }
pass "the phone found, connected and provisioned the host over BLE"
grep -q '^wpa_cli -i wlan0 set_network 0 ssid 486f6d654e6574$' "$T/stub.log" || { cat "$T/stub.log" >&2; fail "SSID not passed in hex"; }
# The stand-in logs each argument quoted on its own (printf %q).
grep -qxF "wpa_cli -i wlan0 set_network 0 psk $(printf %q '"pass phrase one"')" "$T/stub.log" ||
  { grep wpa_cli "$T/stub.log" >&2; fail "the passphrase did not arrive as one argument"; }
[ "$(board_param homeMac)" = 02C3D50400000042 ] || fail "the home binding was not stored"
pass "the supplicant got the SSID in hex and the passphrase as one argument; the home binding is stored"
grep '^provisioned in' "$T/phone.out"
no_secrets "$T/hc.log" "pass phrase one" GnetKey1
no_sanitizer_report "$T/hc.log"
