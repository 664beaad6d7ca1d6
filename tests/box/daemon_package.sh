#!/usr/bin/env bash
# The daemon of the Debian package, unpacked into a scratch root (never onto
# the machine): started in the box with the package's model configuration, it
# answers a LAN peer's connect, and the package's kivo-ctl reads its health.
source "$(dirname "$0")/lib.sh"
[ -f "${HESTORA_DEB:-}" ] || fail "HESTORA_DEB does not name the package (made by the packaging_deb test)"
[ -x "${DEVSIM:-}" ] || fail "DEVSIM does not name the simulator binary"
dpkg -x "$HESTORA_DEB" "$T/pkg"
export KIVO_HC=$T/pkg/usr/bin/kivo_hc KIVO_CTL=$T/pkg/usr/bin/kivo-ctl
[ -x "$KIVO_HC" ] && [ -x "$KIVO_CTL" ] || fail "the package lacks kivo_hc or kivo-ctl"
mkdir -p "$T/root/data/hestora/data"
cp "$T/pkg/usr/share/hestora-host/mid_config.json" "$T/root/data/hestora/data/"

lan_connect_scn 5

cat >"$T/inner.sh" <<'IN'
set -u
T=$1
source "$BOX_LIB" inner
start_hc "$T/hc.log"
await 20 "$T/hc.log" "health snapshot served"
"$BOARDBOX_TOOLS/lan" "$DEVSIM" scenario "$T/connect.scn" >"$T/connect.out" 2>&1
echo $? >"$T/connect.rc"
"$KIVO_CTL" health >"$T/health.json" 2>&1
echo $? >"$T/health.rc"
finish
IN

"$BOX" --root "$T/root" -- env DEVSIM="$DEVSIM" bash "$T/inner.sh" "$T" || fail "box exited with $?"
no_misses
[ "$(cat "$T/connect.rc")" = 0 ] || { cat "$T/connect.out" >&2; tail -30 "$T/hc.log" >&2; fail "the packaged daemon did not answer the LAN peer"; }
[ "$(cat "$T/health.rc")" = 0 ] || { cat "$T/health.json" >&2; fail "the packaged kivo-ctl read no health snapshot"; }
grep -q '"registry"' "$T/health.json" || fail "no registry in the snapshot"
pass "the packaged daemon started in the box, answered a LAN peer and served its health snapshot"
