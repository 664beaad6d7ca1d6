#!/usr/bin/env bash
# The box plays the board's Wi-Fi: the supplicant stand-in runs until killed
# and keeps its network list for wpa_cli, status follows the link and the
# access point in range, and ping reports the loss the test chose without
# sending anything.
source "$(dirname "$0")/lib.sh"

cat >"$T/inner.sh" <<'IN'
set -u
source "$BOX_LIB" inner
w=$BOARDBOX_SCRATCH/wifi
cli() { wpa_cli -i wlan0 "$@"; }
loss() { ping -w 3 "$1" | grep 'loss' | awk '{print $7}'; }
{
  cli status >/dev/null; echo "cli-down-$?"
  pidof wpa_supplicant >/dev/null || echo "no-supplicant"
  wpa_supplicant -i wlan0 -c "$KIVO_BOARD_ROOT/etc/wpa_supplicant.conf" -D nl80211 -B && echo "started"
  pid=$(pidof wpa_supplicant) && echo "pidof-finds-it"
  cli status | grep '^wpa_state='
  id=$(cli add_network); echo "id-$id"
  cli set_network "$id" ssid 486f6d65
  cli set_network "$id" psk '"short"'
  cli set_network "$id" psk '"password-one"'
  cli set_network "$id" key_mgmt WPA-PSK SAE
  cli enable_network "$id"
  cli status | grep -E '^(ssid|wpa_state)='
  printf 'Home\nother-pass\n' >"$w/ap"
  cli status | grep '^wpa_state='
  printf 'Home\npassword-one\n' >"$w/ap"
  echo down >"$w/link"
  cli status | grep '^wpa_state='
  echo up >"$w/link"
  cli status | grep '^wpa_state='
  echo "loss-$(loss 8.8.8.8)"
  echo down >"$w/internet"
  echo "loss-$(loss 8.8.8.8)"
  cli remove_network "$id"
  cli remove_network "$id"
  cli list_networks | wc -l
  kill "$pid"
  gone() { ! pidof wpa_supplicant >/dev/null; }
  wait_for 3 gone && echo "killed"
  wpa_supplicant -i wlan0 -c /x -D nl80211 -B && cli list_networks | wc -l
} >"$1" 2>&1
IN

"$BOX" --keep-scratch "$T/keep" -- bash "$T/inner.sh" "$T/out" || { cat "$T/out" >&2; fail "box failed"; }
expected=$(cat <<'EXP'
cli-down-255
no-supplicant
started
pidof-finds-it
wpa_state=INACTIVE
id-0
OK
FAIL
OK
OK
OK
ssid=Home
wpa_state=COMPLETED
wpa_state=DISCONNECTED
wpa_state=DISCONNECTED
wpa_state=COMPLETED
loss-0%
loss-100%
OK
FAIL
1
killed
1
EXP
)
[ "$(cat "$T/out")" = "$expected" ] || { diff <(echo "$expected") "$T/out" >&2; fail "the played supplicant answered otherwise"; }
pass "supplicant stand-in: start, pidof, network list, status by link and access point, kill, a fresh list after a restart"
grep -q '^ping -w 3 8.8.8.8$' "$T/keep/stub.log" || fail "ping not logged as a stub call"
pass "ping answers the chosen loss from the stub"
