#!/usr/bin/env bash
# Backup and restore through the file service (tools/filesim behind the box's
# nginx). A host bound into a home with a UDP device and two rooms backs up on
# a "backup" key event: a package lands in the file service. The host is then
# wiped (no home, no device, no rooms) and started; the mini app's restore
# request brings the package back, the host reports 200 and asks for the
# reboot; after the restart the home, the device and the rooms are back and
# the device answers a cloud command. A restore from a package with a bad
# checksum reports 500 to the mini app and leaves the data directory as it
# was.
source "$(dirname "$0")/lib.sh"
for v in KIVO_HC DEVSIM CLOUDSIM FILESIM; do [ -x "${!v:-}" ] || fail "$v does not name its binary"; done
[ -f "${MODEL_PLUGIN:-}" ] || fail "MODEL_PLUGIN does not name the test model plug-in"
home=a1b2c3d4e5f60001 key=HomeKey000000000 ac=a1b2c3d4e501
lan_ac_home "$home" "$key"
sed -i 's/}$/,"active":1}/' "$T/root/data/hestora/data/kivo_params.json"
cat >"$T/ac.scn" <<'SCN'
role udp name=ac mac=a1b2c3d4e501 mid=70001 key=Ac0nitKey0000001 host=192.0.2.1 bind=192.0.2.10
send i=1 {"t":"UBind","mid":"${mid}","ver":"1.0.0","devkey":"${key}","hid":"ac-fw-1"}
expect t=UBindok within=5s
send i=0 {"t":"upRoomInfo","roomList":[{"id":31,"sId":1,"name":"Living room"},{"id":32,"sId":2,"name":"Hall"}]}
stay 400s
SCN

cat >"$T/inner.sh" <<'IN'
set -u
T=$1 home=$2 key=$3 ac=$4
source "$BOX_LIB" inner
data=$KIVO_BOARD_ROOT/data/hestora
sim=http://127.0.0.1:$BOARDBOX_FILESIM_PORT
"$FILESIM" --port "$BOARDBOX_FILESIM_PORT" >"$T/filesim.out" 2>&1 &
pids+=($!)
await 10 "$T/filesim.out" "filesim ready"
bus() { "$DEVSIM" bus --key "$rk" --topic "$1" send "$2" --wait 0 >>"$T/bus_sent.out" 2>&1; }
# The data directory's files and their checksums (the logs aside).
tree() { (cd "$data" && find . -path ./logs -prune -o -type f -print | sort | xargs -r md5sum); }

start_cloudsim
start_hc "$T/hc.log"
await 20 "$T/hc.log" "$HC_ON_BUS"
"$BOARDBOX_TOOLS/lan" "$DEVSIM" scenario "$T/ac.scn" >"$T/ac.out" 2>&1 &
pids+=($!)
await 10 "$T/ac.out" "expect t=UBindok.*met"
kept() { has "$data/data/kivo_devlist.json" "$ac" && has "$data/data/kivo_devlist.json" Hall; }
wait_for 20 kept || missed "the device and the rooms in kivo_devlist.json"
cloud_ready "$home" "$key"
read_random_key

# The backup: the switch on, then the key.
bus /appInsInfo '{"t":"appInfo","cloudBackup":{"cloud_backup_sw":1,"cloud_backup_time":""},"restart":{"restart_timer_sw":0,"restart_timer_info":{"restart_month":1,"restart_day":1,"restart_hour":0,"restart_min":0,"restart_interval":7}}}'
bus /key '{"cols":["key"],"dat":["backup"]}'
await 120 "$T/hc.log" "webBackup success"
curl -s "$sim/filesim/list" >"$T/list.json"
stop_hc

# The host loses its home.
rm -rf "$data/data/kivo_devlist.json" "$data/data/kivo_params.json" "$data/data/params_file_bk_"* \
  "$KIVO_BOARD_ROOT/usr/local/etc/kivo_params_bk.json"
printf '{"t":"params","dishost":"127.0.0.1","disport":1885}' >"$data/data/kivo_params.json"
start_hc "$T/hc.log"
await 20 "$T/hc.log" "$HC_ON_BUS"
read_random_key
"$DEVSIM" bus --key "$rk" --name watch --timeout 300 >"$T/bus.out" 2>&1 &
pids+=($!)
# The report to the mini app is missed unless the watcher has subscribed.
await 10 "$T/bus.out" "board process on"
read -r id mac < <(python3 -c 'import json,sys; f=json.load(open(sys.argv[1]))[-1]; print(f["id"], f["mac"])' "$T/list.json")
bus restore/cloud/touch "{\"fileId\":$id,\"hostMac\":\"$mac\",\"env\":\"prod\"}"
await 120 "$T/hc.log" "restore success!"
await 60 "$BOARDBOX_STUB_LOG" "^reboot"
await 30 "$T/bus.out" '"r":200'
stop_hc

# The restart after the restore: the board comes up with its broker and
# Redis, which the restore stopped.
"$BOARDBOX_TOOLS/service" start mosquitto
"$BOARDBOX_TOOLS/service" start redis
start_hc "$T/hc.log"
cloud_ready "$home" "$key"
"$DEVSIM" cloud --broker "127.0.0.1:$BOARDBOX_CLOUD_PORT" --home "$home" --key "$key" \
  --dev "$ac" --devkey Ac0nitKey0000001 \
  send '{"t":"cmd","opt":["Pow"],"p":[1]}' --expect res --timeout 10 >"$T/cmd.out" 2>&1
echo $? >"$T/cmd.rc"
cp "$data/data/kivo_devlist.json" "$T/devlist.json" 2>/dev/null

# A package whose checksum does not match.
read_random_key
curl -s -X POST --data badsum "$sim/filesim/mode" >/dev/null
tree >"$T/tree.before"
"$DEVSIM" bus --key "$rk" --name watch2 --timeout 200 >"$T/bus2.out" 2>&1 &
pids+=($!)
await 10 "$T/bus2.out" "board process on"
bus restore/cloud/touch "{\"fileId\":$id,\"hostMac\":\"$mac\",\"env\":\"prod\"}"
await 120 "$T/hc.log" "kivo_file_md5_verify failed"
await 30 "$T/bus2.out" '"r":500'
tree >"$T/tree.after"
stop_hc
finish
IN

"$BOX" --cloud --root "$T/root" -- env DEVSIM="$DEVSIM" CLOUDSIM="$CLOUDSIM" FILESIM="$FILESIM" \
  bash "$T/inner.sh" "$T" "$home" "$key" "$ac" || fail "box exited with $?"
show() { echo "--- $1" >&2; cat "$T/$1" >&2; }
no_misses
grep -q '"env":"prod"' "$T/list.json" || { show list.json; fail "no package reached the file service"; }
grep -q '"Hall"' "$T/devlist.json" || { show devlist.json; fail "the rooms did not come back"; }
grep -q "$ac" "$T/devlist.json" || { show devlist.json; fail "the device did not come back"; }
[ "$(cat "$T/cmd.rc")" = 0 ] || { show cmd.out; tail -30 "$T/hc.log" >&2; fail "the restored device did not answer a cloud command"; }
cmp -s "$T/tree.before" "$T/tree.after" ||
  { diff "$T/tree.before" "$T/tree.after" >&2; fail "a package with a bad checksum changed the data directory"; }
no_sanitizer_report "$T/hc.log"
no_secrets "$T/hc.log" Ac0nitKey0000001 "$(board_param mqttPsw)" "$(board_param redisPsw)"
pass "a backup key event uploaded a package; a mini-app restore brought a wiped host back with its device and rooms, answering a cloud command; a bad checksum reported 500 and changed nothing"
