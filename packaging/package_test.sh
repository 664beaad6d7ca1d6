#!/usr/bin/env bash
# The install and the Debian package of a build.
#   package_test.sh BUILD_DIR OUT_DIR LAYOUT (folders joined by ":") OBJDUMP MULTIARCH [EMULATOR...]
# - `cmake --install` with DESTDIR and prefix /usr: the daemon, the units
#   naming it, the helper, the data layout and the seeded model configuration;
# - `cpack -G DEB` into OUT_DIR (kept as OUT_DIR/hestora-host.deb for the box
#   test): its files are only under /usr and /data/hestora, the layout's
#   folders are there, the seeded model configuration is not; each library
#   the daemon needs comes from a package named in Depends;
# - the package unpacked into a scratch root: the daemon there runs.
set -euo pipefail
build=$(cd "$1" && pwd) out=$2 layout=$3 objdump=$4 multiarch=$5
shift 5
emulator=("$@")
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

# ---- cmake --install into an image ----------------------------------------------
img=$tmp/img
DESTDIR=$img cmake --install "$build" --prefix /usr >"$tmp/install.log" || { cat "$tmp/install.log"; fail "cmake --install"; }
[ -x "$img/usr/bin/kivo_hc" ] || fail "no daemon in the image"
[ -x "$img/usr/libexec/hestora-host/kivo_hc-supervise" ] || fail "no supervise helper in the image"
grep -qx "ExecStart=/usr/bin/kivo_hc" "$img/usr/lib/systemd/system/kivo_hc.service" ||
  fail "the unit does not start /usr/bin/kivo_hc: $(grep ExecStart "$img/usr/lib/systemd/system/kivo_hc.service")"
grep -qx "ExecStartPre=/usr/libexec/hestora-host/kivo_hc-supervise start-pre" "$img/usr/lib/systemd/system/kivo_hc.service" ||
  fail "the unit does not name the installed helper"
IFS=':' read -r -a dirs <<<"$layout"
[ ${#dirs[@]} -ge 5 ] || fail "the data layout has only ${#dirs[@]} folders: $layout"
for d in "${dirs[@]}"; do [ -d "$img$d" ] || fail "the image lacks $d"; done
cmp -s "$img/data/hestora/data/mid_config.json" "$img/usr/share/hestora-host/mid_config.json" ||
  fail "the model configuration is not seeded in the image"
# An image built with another prefix names its own programs.
DESTDIR=$tmp/img2 cmake --install "$build" --prefix /opt/hestora >/dev/null
grep -qx "ExecStart=/opt/hestora/bin/kivo_hc" "$tmp/img2/opt/hestora/lib/systemd/system/kivo_hc.service" ||
  fail "the unit ignores the install prefix"

# ---- the Debian package ------------------------------------------------------------
mkdir -p "$out"
rm -f "$out"/*.deb
(cd "$tmp" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$out" >"$tmp/cpack.log" 2>&1) ||
  { cat "$tmp/cpack.log"; fail "cpack"; }
debs=("$out"/hestora-host_*.deb)
[ -f "${debs[0]}" ] || { cat "$tmp/cpack.log"; fail "no package made"; }
cp "${debs[0]}" "$out/hestora-host.deb"
deb=$out/hestora-host.deb
echo "package: $(basename "${debs[0]}")"

dpkg-deb --contents "$deb" | awk '{print $6}' | sed 's|/$||' >"$tmp/contents"
while read -r p; do
  case "$p" in
    .|./usr|./usr/*|./data|./data/hestora|./data/hestora/*) ;;
    *) fail "the package holds $p, outside /usr and /data/hestora" ;;
  esac
done <"$tmp/contents"
for f in ./usr/bin/kivo_hc ./usr/libexec/hestora-host/kivo_hc-supervise ./usr/share/hestora-host/mid_config.json \
         ./usr/lib/systemd/system/kivo_hc.service ./usr/lib/systemd/system/kivo_hc-watchdog.service \
         ./usr/lib/systemd/system/kivo_hc-watchdog.timer; do
  grep -qx -- "$f" "$tmp/contents" || fail "the package lacks $f"
done
for d in "${dirs[@]}"; do grep -qx -- ".$d" "$tmp/contents" || fail "the package lacks the folder $d"; done
# Files under /data/hestora are the daemon's own: the package holds folders only there.
dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ && $6 ~ /^\.\/data\// {print $6}' >"$tmp/datafiles"
[ ! -s "$tmp/datafiles" ] || fail "the package owns files of the data folder: $(tr '\n' ' ' <"$tmp/datafiles")"
dpkg-deb --ctrl-tarfile "$deb" | tar -t >"$tmp/control"
grep -qx './postinst' "$tmp/control" || fail "no postinst in the package"

# Each library the daemon loads comes from a package in Depends.
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
needed=$("$objdump" -p "$build/kivo_hc" | awk '$1 == "NEEDED" {print $2}')
[ -n "$needed" ] || fail "no libraries read from the daemon"
for so in $needed; do
  pkg=$(dpkg -S "*/$multiarch/$so" 2>/dev/null | head -1 | cut -d: -f1) || true
  [ -n "$pkg" ] || fail "no installed package holds $so"
  grep -qxF -- "$pkg" <<<"$(tr ',|' '\n\n' <<<"$depends" | awk '{print $1}')" ||
    fail "$so (package $pkg) is not in Depends: $depends"
done

# ---- unpacked into a scratch root ------------------------------------------------
dpkg -x "$deb" "$tmp/scratch"
"${emulator[@]}" "$tmp/scratch/usr/bin/kivo_hc" --version >"$tmp/version" || fail "the unpacked daemon does not run"
grep -q '^kivo_hc [0-9]' "$tmp/version" || fail "unexpected --version: $(cat "$tmp/version")"
grep -q '^commit ' "$tmp/version" && grep -q '^target ' "$tmp/version" || fail "--version lacks commit or target"
echo "ok: install image, package contents and dependencies, unpacked daemon runs"
