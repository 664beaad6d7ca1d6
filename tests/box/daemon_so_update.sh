#!/usr/bin/env bash
# Plug-in releases reach the daemon and install conversion libraries over
# HTTPS from the box's file server. Releases are published sealed under the
# product default key, retained, with their release lists.
# On the local broker, for the host's own model (70503), host packages: one
# whose MD5 is not the one the notice names, then one with a member that
# climbs out of its directory (both install nothing and leave so_config.json
# as it was), then a sound one with a "cfg" archive (version record and model
# configuration) and two "lib" archives for models 70001 and 70002; the next
# cloud command for the bound 70001 device comes out converted by the
# package's library. On the cloud broker, a single-library release of 70001
# (the model the daemon subscribed when the app registered the device through
# the web front end) installs a newer library, the package's kept as the last
# good one, and the next cloud command comes out converted by it.
source "$(dirname "$0")/lib.sh"
for v in KIVO_HC DEVSIM CLOUDSIM; do [ -x "${!v:-}" ] || fail "$v does not name its binary"; done
for v in MODEL_PLUGIN SO_PLUGIN_V2 SO_PLUGIN_V3; do [ -f "${!v:-}" ] || fail "$v does not name its plug-in"; done
home=a1b2c3d4e5f60001 key=HomeKey000000000
lan_ac_home "$home" "$key"
data=$T/root/data/hestora/data
# The installed record: 70001 at 1.0.0 (its library is the control tests' one).
record='{"70001":{"ver":"1.0.0"}}'
printf '%s' "$record" >"$data/so_config.json"
# The device expects the package library's command ("v2" -> 7632), then the
# single release's ("v3" -> 7633).
sed -i 's/expect t=binCmd hex=A1B2 within=60s/expect t=binCmd hex=7632 within=150s\nexpect t=binCmd hex=7633 within=120s/' \
  "$T/ac.scn"

# The packages: good, and one with a member "../evil.so".
mkdir -p "$T/www"
python3 - "$T" "$SO_PLUGIN_V2" "$SO_PLUGIN_V3" <<'PY'
import io, sys, tarfile
t, plugin, plugin3 = sys.argv[1], sys.argv[2], sys.argv[3]
def tgz(path, members):
    with tarfile.open(path, "w:gz") as tf:
        for name, data in members:
            info = tarfile.TarInfo(name); info.size = len(data); info.mode = 0o644
            tf.addfile(info, io.BytesIO(data))
def inner(members):
    b = io.BytesIO()
    with tarfile.open(fileobj=b, mode="w:gz") as tf:
        for name, data in members:
            info = tarfile.TarInfo(name); info.size = len(data); info.mode = 0o644
            tf.addfile(info, io.BytesIO(data))
    return b.getvalue()
lib = open(plugin, "rb").read()
cfg = inner([("so_config.json", b'{"70001":{"ver":"1.0.5"},"70002":{"ver":"1.0.5"}}'),
             ("mid_config.json", b'{"70001":{"type_value":3,"class_value":10},"70002":{"type_value":3,"class_value":10},"70900":{"type_value":11}}')])
tgz(t + "/www/good.tar.gz", [("cfg.tar.gz", cfg), ("lib70001.tar.gz", inner([("lib70001.so", lib)])),
                             ("lib70002.tar.gz", inner([("lib70002.so", lib)]))])
tgz(t + "/www/hostile.tar.gz", [("cfg.tar.gz", cfg), ("../evil.so", lib)])
tgz(t + "/www/single.tar.gz", [("lib70001.so", open(plugin3, "rb").read())])
PY
md5() { md5sum "$1" | cut -c1-32; }
notice() { # URL VERSION [MID]
  printf '{"mid":"%s","code":"481502093317","so":{"fileHttps":"%s","version":"%s","fileHttp":"","extention":""},"lua":null}' \
    "${3:-70503}" "$1" "$2"
}
base=https://127.0.0.1:8443
notice "$base/good.tar.gz?m=00112233445566778899aabbccddeeff" 1.0.1 >"$T/n1.json"
notice "$base/hostile.tar.gz?m=$(md5 "$T/www/hostile.tar.gz")" 1.0.2 >"$T/n2.json"
notice "$base/good.tar.gz?m=$(md5 "$T/www/good.tar.gz")" 1.0.3 >"$T/n3.json"
notice "$base/single.tar.gz?m=$(md5 "$T/www/single.tar.gz")" 1.0.6 70001 >"$T/s1.json"

cat >"$T/inner.sh" <<'IN'
set -u
T=$1 home=$2 key=$3
source "$BOX_LIB" inner
cp "$T"/www/* "$BOARDBOX_WWW/"
rec=$KIVO_BOARD_ROOT/data/hestora/data/so_config.json
# release PORT MID NUMBERS N FILE: the release list NUMBERS of model MID and
# its release N (the notice in FILE), sealed and retained on the broker at PORT.
release() {
  local topic=firmware/$2_481502093317
  "$CLOUDSIM" seal <<<"$3" | mosquitto_pub -p "$1" -q 1 -r -t "$topic/number" -s || missed "publishing a release list"
  "$CLOUDSIM" seal <"$5" | mosquitto_pub -p "$1" -q 1 -r -t "$topic/$4" -s || missed "publishing release $2/$4"
}
# cloud_cmd N: a cloud command to the device, its output in cmdN.out, its status in cmdN.rc.
cloud_cmd() {
  "$DEVSIM" cloud --broker "127.0.0.1:$BOARDBOX_CLOUD_PORT" --home "$home" --key "$key" \
    --dev a1b2c3d4e501 --devkey Ac0nitKey0000001 \
    send '{"t":"cmd","opt":["Pow"],"p":[1]}' --expect res --timeout 5 >"$T/cmd$1.out" 2>&1
  echo $? >"$T/cmd$1.rc"
}
start_cloudsim
start_hc "$T/hc.log"
"$BOARDBOX_TOOLS/lan" "$DEVSIM" scenario "$T/ac.scn" >"$T/ac.out" 2>&1 &
ac=$!
pids+=("$ac")
await 10 "$T/ac.out" "expect t=ret"
cloud_ready "$home" "$key"
# The app registers the bound device through the web front end, which
# subscribes its model's releases.
read_random_key
"$DEVSIM" bus --key "$rk" --topic "devInfoHttp/$home/a1b2c3d4e501" send \
  "{\"t\":\"devinfo\",\"newly\":1,\"pairMode\":1,\"infolist\":[\"a1b2c3d4e501\",\"70001\",-1,3,0,\"ac-fw-1\",\"1.0.0\",\"v\",\"Ac0nitKey0000001\",\"ac\",\"\",\"\",1]}" \
  --wait 0 >"$T/bus_sent.out" 2>&1 || missed "the app's registration of the device"

release "$BOARDBOX_MQTT_PORT" 70503 "[1]" 1 "$T/n1.json"
await 30 "$T/hc.log" "so file md5 verify failed!"
cp "$rec" "$T/rec1.json"
release "$BOARDBOX_MQTT_PORT" 70503 "[1, 2]" 2 "$T/n2.json"
await 30 "$T/hc.log" "archive .* refused"
cp "$rec" "$T/rec2.json"
release "$BOARDBOX_MQTT_PORT" 70503 "[1, 2, 3]" 3 "$T/n3.json"
await 30 "$T/hc.log" "librar.* installed"
await 10 "$rec" '"1.0.3"'
cp "$rec" "$T/rec3.json"
cloud_cmd 1
# The device's model was subscribed when the app registered it.
await 30 "$T/hc.log" "will subscribe topic firmware/70001_481502093317/number"
release "$BOARDBOX_CLOUD_PORT" 70001 "[4]" 4 "$T/s1.json"
await 60 "$rec" '"1.0.6"'
cp "$rec" "$T/rec4.json"
cloud_cmd 2
reap "$ac"
echo $? >"$T/ac.rc"
finish
IN

"$BOX" --cloud --root "$T/root" -- env DEVSIM="$DEVSIM" CLOUDSIM="$CLOUDSIM" bash "$T/inner.sh" "$T" "$home" "$key" ||
  fail "box exited with $?"
show() { echo "--- $1" >&2; cat "$T/$1" >&2; }
no_misses
json_eq() { python3 -c 'import json,sys; sys.exit(json.load(open(sys.argv[1])) != json.loads(sys.argv[2]))' "$1" "$2"; }
json_eq "$T/rec1.json" "$record" || { show rec1.json; fail "a notice with a wrong MD5 changed the version record"; }
json_eq "$T/rec2.json" "$record" || { show rec2.json; fail "a hostile package changed the version record"; }
[ -z "$(find "$T/root" -name evil.so)" ] || fail "a member of the hostile package was written"
grep -q "mid configuration update successed" "$T/hc.log" || fail "the model configuration was not reloaded"
json_eq "$T/rec3.json" '{"70001":{"ver":"1.0.5"},"70002":{"ver":"1.0.5"},"70503":{"ver":"1.0.3"}}' ||
  { show rec3.json; fail "the version record after the host package is not the package's"; }
cmp -s "$SO_PLUGIN_V2" "$T/root/data/hestora/data/lib/lib70002.so" || fail "lib70002.so was not installed"
json_eq "$T/rec4.json" '{"70001":{"ver":"1.0.6"},"70002":{"ver":"1.0.5"},"70503":{"ver":"1.0.3"}}' ||
  { show rec4.json; fail "the version record after the single release is not the release's"; }
lib=$T/root/data/hestora/data/lib
cmp -s "$SO_PLUGIN_V3" "$lib/lib70001.so" || fail "the single release did not install lib70001.so"
cmp -s "$SO_PLUGIN_V2" "$lib/lib70001.so.last" || fail "the package's lib70001.so was not kept as the last good one"
for n in 1 2; do
  [ "$(cat "$T/cmd$n.rc")" = 0 ] || { show "cmd$n.out"; tail -30 "$T/hc.log" >&2; fail "cloud command $n was not answered"; }
done
[ "$(cat "$T/ac.rc")" = 0 ] || { show ac.out; tail -40 "$T/hc.log" >&2; fail "the commands did not reach the device converted by the newly installed libraries"; }
no_sanitizer_report "$T/hc.log"
pass "a host package released on the local broker and a single library released on the cloud broker installed over HTTPS and the next command was converted by each; a wrong MD5 and a hostile package installed nothing"
