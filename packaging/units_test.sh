#!/usr/bin/env bash
# The service units as installed, checked by systemd-analyze verify with their
# programs pointing at this build. Usage: units_test.sh PACKAGING_DIR KIVO_HC
# Exit 77 (skipped) when systemd-analyze is missing or cannot run here.
set -euo pipefail
src=$(cd "$1" && pwd)
hc=$(realpath "$2")
if ! command -v systemd-analyze >/dev/null; then
  echo "SKIP: systemd-analyze is not installed (Debian package systemd)"
  exit 77
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
for unit in kivo_hc.service kivo_hc-watchdog.service kivo_hc-watchdog.timer; do
  sed -e "s|@bindir@|$(dirname "$hc")|g" -e "s|@libexecdir@|$src|g" "$src/$unit.in" >"$tmp/$unit"
done
[ "$(basename "$hc")" = kivo_hc ] || { echo "FAIL: the daemon is not named kivo_hc: $hc"; exit 1; }
rc=0
out=$(cd "$tmp" && SYSTEMD_LOG_LEVEL=notice systemd-analyze verify --man=no \
        kivo_hc.service kivo_hc-watchdog.service kivo_hc-watchdog.timer 2>&1) || rc=$?
echo "$out"
# Without a usable system manager directory (a bare container) verify stops
# before reading the units: that is no verdict on them.
if [ "$rc" != 0 ] && ! grep -q 'kivo_hc' <<<"$out"; then
  echo "SKIP: systemd-analyze verify cannot run here (exit $rc)"
  exit 77
fi
# Any remark on our units (unknown keys, bad values, missing programs) fails.
if grep 'kivo_hc' <<<"$out"; then
  echo "FAIL: systemd-analyze verify has remarks on the units"
  exit 1
fi
[ "$rc" = 0 ] || { echo "FAIL: systemd-analyze verify exited with $rc"; exit 1; }
echo "ok: the units verify"
