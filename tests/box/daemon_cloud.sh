#!/usr/bin/env bash
# The daemon in the box with its cloud: it asks the dispatch server (cloudsim)
# for its broker, connects to the box's cloud broker, and a cloud app (devsim)
# asking the host's status over that broker gets the answer under the home key.
source "$(dirname "$0")/lib.sh"
for v in KIVO_HC DEVSIM CLOUDSIM; do [ -x "${!v:-}" ] || fail "$v does not name its binary"; done
home=a1b2c3d4e5f60001 key=HomeKey000000000
mkdir -p "$T/root/data/hestora/data"
printf '{"t":"params","homeMac":"%s","homeKey":"%s","dishost":"127.0.0.1","disport":1885}' "$home" "$key" \
  >"$T/root/data/hestora/data/kivo_params.json"

cat >"$T/inner.sh" <<'IN'
set -u
T=$1 home=$2 key=$3
source "$BOX_LIB" inner
start_cloudsim
start_hc "$T/hc.log"
cloud_ready "$home" "$key"
"$DEVSIM" cloud --broker "127.0.0.1:$BOARDBOX_CLOUD_PORT" --home "$home" --key "$key" \
  send '{"t":"status","mac":"${home}","cols":["mid","ver","time"]}' --expect 't=dat r=200' --timeout 4 >"$T/cloud.out" 2>&1
echo $? >"$T/cloud.rc"
finish
IN

"$BOX" --cloud --root "$T/root" -- env DEVSIM="$DEVSIM" CLOUDSIM="$CLOUDSIM" bash "$T/inner.sh" "$T" "$home" "$key" ||
  fail "box exited with $?"
no_misses
if [ "$(cat "$T/cloud.rc")" != 0 ]; then
  cat "$T/cloud.out" >&2; tail -30 "$T/hc.log" >&2; cat "$T/dis.log" >&2
  fail "the cloud app got no status answer"
fi
grep -q "response/$home" "$T/cloud.out" || { cat "$T/cloud.out" >&2; fail "answer not on response/$home"; }
grep -q '"r":200' "$T/cloud.out" || { cat "$T/cloud.out" >&2; fail "answer without r 200"; }
no_sanitizer_report "$T/hc.log"
pass "the host found its broker through the dispatch server and answered the cloud app's status query"
