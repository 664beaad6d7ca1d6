#!/usr/bin/env bash
# System commands reach only the stubs: by name, by absolute path, with an
# empty environment; each call is one line in the stub log; the stubs answer
# as the board does; and the machine's binaries are untouched afterwards.
source "$(dirname "$0")/lib.sh"

stub=$(dirname "$BOX")/stubs/board-stub
sum_before=$(sha256sum /usr/bin/systemctl | cut -d' ' -f1)

cat >"$T/inner.sh" <<'IN'
set -u
out=$1
source "$BOX_LIB" inner
reboot
/usr/sbin/reboot -f
/usr/bin/systemctl reboot
/sbin/halt
env -i /usr/sbin/poweroff
sh -c 'timedatectl set-ntp false'
{
  cmp -s /usr/bin/systemctl "$2" && echo "systemctl-is-stub"
  ifconfig eth0 | grep 'HWaddr' | awk '{ print $5}'
  ifconfig eth0 | grep 'inet addr' | awk '{ print $2}' | awk -F: '{print $2}'
  ifconfig wlan0 | grep 'HWaddr' | awk '{ print $5}'
  ifconfig nosuch0 >/dev/null 2>&1 || echo "unknown-if-fails"
  timedatectl status | grep -q 'Local time: ... [0-9-]\{10\} [0-9:]\{8\}' && echo "local-time-line"
  mosquitto_passwd -b "$KIVO_BOARD_ROOT/pw" alice secret1
  mosquitto_passwd -b "$KIVO_BOARD_ROOT/pw" bob secret2
  mosquitto_passwd -b "$KIVO_BOARD_ROOT/pw" alice secret3
  cut -d: -f1 "$KIVO_BOARD_ROOT/pw" | tr '\n' ' '; echo
  grep -q secret "$KIVO_BOARD_ROOT/pw" || echo "no-plain-password"
  top -b -n 1 | grep -q '^Mem:' && echo "top-mem"
  qid=$(ipcmk -Q | awk '{print $NF}')
  ipcs -q | awk -v q="$qid" '$2 == q {f=1} END {exit !f}' && echo "ipcs-shows-queue-$qid"
  # systemctl restart mosquitto makes the box's broker reload (SIGHUP)
  systemctl restart mosquitto
  wait_for 10 has "$BOARDBOX_SCRATCH/mosquitto.log" 'Reloading config' && echo "broker-reloaded"
  mosquitto_pub -h 127.0.0.1 -t x -m y && echo "broker-still-up"
} >"$out"
exit 7
IN

rc=0
"$BOX" --keep-scratch "$T/keep" -- bash "$T/inner.sh" "$T/out" "$stub" || rc=$?
[ "$rc" = 7 ] || fail "box exit status $rc, wanted the command's 7"
pass "the box exits with its command's status"

for w in systemctl-is-stub 02:00:00:00:00:01 192.0.2.1 02:00:00:00:00:02 unknown-if-fails \
         local-time-line "bob alice " no-plain-password top-mem broker-reloaded broker-still-up; do
  # "bob alice ": a second password for alice replaces her line
  grep -qx -- "$w" "$T/out" || { cat "$T/out" >&2; fail "stub answer missing: '$w'"; }
done
grep -q '^ipcs-shows-queue-[0-9]' "$T/out" || { cat "$T/out" >&2; fail "ipcs stub does not list the box's queue"; }
pass "ifconfig, timedatectl, mosquitto_passwd, top, ipcs and systemctl answer as the board's"

expected=$(cat <<'EXP'
reboot
reboot -f
systemctl reboot
halt
poweroff
timedatectl set-ntp false
EXP
)
got=$(grep -E '^(reboot|halt|poweroff|systemctl reboot|timedatectl set)' "$T/keep/stub.log" || true)
[ "$got" = "$expected" ] || { printf 'stub log:\n%s\n' "$(cat "$T/keep/stub.log")" >&2; fail "stub log differs"; }
grep -qx 'systemctl restart mosquitto' "$T/keep/stub.log" || fail "systemctl restart not logged"
pass "reboot by name and by /usr/sbin, /usr/bin/systemctl, /sbin paths reach only the stub log"

[ "$(sha256sum /usr/bin/systemctl | cut -d' ' -f1)" = "$sum_before" ] || fail "the machine's systemctl changed"
cmp -s /usr/bin/systemctl "$stub" && fail "the stub is still bound over the machine's systemctl"
[ -e /run/boardbox ] && fail "the box's /run leaked to the machine"
pass "the machine's binaries and /run are untouched"
