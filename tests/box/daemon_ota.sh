#!/usr/bin/env bash
# The host's software update in the box. At start a leftover package without
# its check file is removed. The box's nginx serves the update
# package with its "Md5" header and file name, behind the fault-injecting
# relay (faultproxy) that cuts the first two body transfers. A cloud
# "upgrade" fetches the package through the cuts, resuming, verifies it and
# runs the installer (a stub recording its arguments and whether the update
# lock was held while it ran) exactly once. A second package whose MD5
# differs from its header never reaches the installer: after five failed
# checks it is removed and the host reboots (the stub's reboot). The version
# query on the bus ("updateHid") answers the version from a server with the
# box's certificate, and "fail" from one whose certificate nothing trusts.
source "$(dirname "$0")/lib.sh"
for v in KIVO_HC DEVSIM CLOUDSIM FAULTPROXY; do [ -x "${!v:-}" ] || fail "$v does not name its binary"; done
home=a1b2c3d4e5f60001 key=HomeKey000000000
data=$T/root/data/hestora/data
mkdir -p "$data"
printf '{"t":"params","homeMac":"%s","homeKey":"%s","dishost":"127.0.0.1","disport":1885}' "$home" "$key" \
  >"$data/kivo_params.json"

# The package (its size is the URL's last segment) and the installer stub.
size=307200
mkdir -p "$T/www/ota/good" "$T/www/ota/bad" "$T/www/ver/svr/wifiModule/Lastversion"
head -c "$size" /dev/urandom >"$T/www/ota/good/$size"
cp "$T/www/ota/good/$size" "$T/www/ota/bad/$size"
md5=$(md5sum "$T/www/ota/good/$size" | cut -c1-32)
echo '{"r":200,"ver":"1101"}' >"$T/www/ver/svr/wifiModule/Lastversion/481502093317"
disposition="add_header Content-Disposition 'attachment; filename=\"481502093317+QMX27C6.tar.gz\"';"
cat >"$T/ota.conf" <<EOF
location ^~ /ota/good/ { add_header Md5 $md5; $disposition }
location ^~ /ota/bad/ { add_header Md5 00112233445566778899aabbccddeeff; $disposition }
EOF
cat >"$T/root/data/hestora/kivo_hc_ota" <<'EOF'
#!/bin/sh
# Installer stand-in: records its arguments and whether the update lock was
# held by someone else while it ran (a non-blocking lock of its own fails).
if flock -xn "$KIVO_BOARD_ROOT/run/ota.lock" true; then held=no; else held=yes; fi
echo "args=$* held=$held" >>"$KIVO_BOARD_ROOT/installer.log"
EOF
chmod +x "$T/root/data/hestora/kivo_hc_ota"
# A package left from before without its check file: start-up removes it.
mkdir -p "$T/root/data/hestora/compress"
echo leftover >"$T/root/data/hestora/compress/481502093317+QMX27C6.tar.gz"

cat >"$T/inner.sh" <<'IN'
set -u
T=$1 home=$2 key=$3 size=$4
source "$BOX_LIB" inner
cp -r "$T"/www/* "$BOARDBOX_WWW/"
cp "$T/ota.conf" "$BOARDBOX_SCRATCH/nginx.d/"
"$BOARDBOX_TOOLS/service" restart nginx || missed "nginx with the update locations"
services=$KIVO_BOARD_ROOT/data/hestora/data/ota_service.json
service_at() { # production base address
  printf '{"development":"https://127.0.0.1:1/dev","test":"https://127.0.0.1:1/test","production":"%s"}' "$1" >"$services"
}
"$FAULTPROXY" --to "$BOARDBOX_HTTPS_PORT" --listen 9443 --cut 100000 --cut-times 2 >"$T/proxy.log" 2>&1 &
proxy=$!
pids+=("$proxy")
await 10 "$T/proxy.log" "listening on 9443"

start_cloudsim
start_hc "$T/hc.log"
ls "$KIVO_BOARD_ROOT/data/hestora/compress" >"$T/start.ls" 2>&1
await 20 "$T/hc.log" "$HC_ON_BUS"
read_random_key
cloud_ready "$home" "$key"

# The version query, from the trusted server, then from an untrusted one
# (a second nginx with a certificate of its own).
check_version() { # OUT
  "$DEVSIM" bus --key "$rk" --topic /check send '{"cols":["type"],"dat":["updateHid"]}' --wait 4 >"$1" 2>&1
}
service_at "https://127.0.0.1:$BOARDBOX_HTTPS_PORT/ver"
check_version "$T/ver_trusted.out"
u=$T/untrusted
mkdir -p "$u/tmp"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$u/key.pem" -out "$u/cert.pem" \
  -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 >"$u/openssl.log" 2>&1 || missed "a self-signed certificate"
cat >"$u/nginx.conf" <<EOF
daemon off;
master_process off;
worker_processes 1;
pid $u/nginx.pid;
error_log $u/error.log info;
events { worker_connections 16; }
http {
  access_log $u/access.log;
  client_body_temp_path $u/tmp/body;
  proxy_temp_path $u/tmp/proxy;
  fastcgi_temp_path $u/tmp/fastcgi;
  uwsgi_temp_path $u/tmp/uwsgi;
  scgi_temp_path $u/tmp/scgi;
  server {
    listen 127.0.0.1:9444 ssl;
    ssl_certificate $u/cert.pem;
    ssl_certificate_key $u/key.pem;
    root $BOARDBOX_WWW;
  }
}
EOF
nginx -p "$u/" -e "$u/error.log" -c "$u/nginx.conf" >>"$u/error.log" 2>&1 &
pids+=($!)
wait_for 10 bash -c '(exec 3<>/dev/tcp/127.0.0.1/9444) 2>/dev/null' || missed "the untrusted server"
service_at "https://127.0.0.1:9444/ver"
check_version "$T/ver_untrusted.out"

# The update through the cuts.
"$DEVSIM" cloud --broker "127.0.0.1:$BOARDBOX_CLOUD_PORT" --home "$home" --key "$key" --name upgrade \
  send '{"t":"upgrade","mac":"${home}","url":"https://127.0.0.1:9443/ota/good/'"$size"'"}' --wait 2 >"$T/up1.out" 2>&1
await 60 "$T/hc.log" "the installer ended"
cp "$KIVO_BOARD_ROOT/data/hestora/compress/481502093317+QMX27C6.tar.gz" "$T/fetched.tar.gz" 2>/dev/null
# The package whose MD5 differs: five checks fail, then the reboot.
n=$(count "$T/hc.log" "running the upgrade thread")
"$DEVSIM" cloud --broker "127.0.0.1:$BOARDBOX_CLOUD_PORT" --home "$home" --key "$key" --name upgrade2 \
  send '{"t":"upgrade","mac":"${home}","url":"https://127.0.0.1:'"$BOARDBOX_HTTPS_PORT"'/ota/bad/'"$size"'"}' \
  --wait 2 >"$T/up2.out" 2>&1
await_more 10 "$n" "$T/hc.log" "running the upgrade thread"
await 90 "$BOARDBOX_STUB_LOG" '^reboot'
ls "$KIVO_BOARD_ROOT/data/hestora/compress" >"$T/compress.ls" 2>&1
kill -TERM "$proxy"
reap "$proxy"
cp "$BOARDBOX_SCRATCH/nginx-access.log" "$T/access.log"
cp "$BOARDBOX_STUB_LOG" "$T/stub.log"
finish
IN

"$BOX" --cloud --root "$T/root" -- env DEVSIM="$DEVSIM" CLOUDSIM="$CLOUDSIM" KIVO_HC="$KIVO_HC" \
  FAULTPROXY="$FAULTPROXY" bash "$T/inner.sh" "$T" "$home" "$key" "$size" || fail "box exited with $?"
show() { for f in ver_trusted.out ver_untrusted.out up1.out up2.out proxy.log; do echo "--- $f"; cat "$T/$f"; done; echo "--- host"; tail -40 "$T/hc.log"; } >&2
no_misses show
! grep -q 'QMX27C6.tar.gz' "$T/start.ls" || fail "start-up kept a package without its check file"
grep -q '<- /checkRes.*"cols":\["updateHid"\],"dat":\["1101"\]' "$T/ver_trusted.out" ||
  { show; fail "the version query did not answer 1101 from the trusted server"; }
grep -q '<- /checkRes.*"cols":\["updateHid"\],"dat":\["fail"\]' "$T/ver_untrusted.out" ||
  { show; fail "the version query did not answer fail from the untrusted server"; }
grep -q '2 cut' "$T/proxy.log" || { show; fail "the relay did not cut two transfers"; }
gets=$(grep -c "\"GET /ota/good/$size " "$T/access.log" || true)
[ "$gets" = 3 ] || { cat "$T/access.log" >&2; fail "the package took $gets body requests, not 3"; }
[ "$(grep "\"GET /ota/good/$size " "$T/access.log" | sed -n '2,3p' | grep -c '" 206 ')" = 2 ] ||
  { cat "$T/access.log" >&2; fail "the requests after the cuts did not resume"; }
cmp -s "$T/fetched.tar.gz" "$T/www/ota/good/$size" || fail "the fetched package differs from the served one"
installer=$(cat "$T/root/installer.log")
[ "$installer" = "args=ota held=yes" ] || { show; fail "the installer ran as '$installer', not once under the lock"; }
bad_gets=$(grep -c "\"GET /ota/bad/$size " "$T/access.log" || true)
[ "$bad_gets" = 5 ] || { show; fail "the package with another MD5 was fetched $bad_gets times, not 5"; }
! grep -q '481502093317+QMX27C6.tar.gz$' "$T/compress.ls" || fail "the package that failed its check was kept"
grep -q '^reboot' "$T/stub.log" || fail "no reboot reached the stub"
no_sanitizer_report "$T/hc.log"
pass "a cloud upgrade resumed through two cuts, verified and ran the installer once under its lock; a package with another MD5 never reached it and was removed before the reboot; the version query answered 1101 from the trusted server and fail from the untrusted one"
