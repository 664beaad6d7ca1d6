#!/bin/sh
# Checks kivo-pack against the openssl command on fixed vectors, round-trips
# seal -> open, and checks that bad input gives a non-zero status.
# Usage: kivo_pack_test.sh PATH_TO_KIVO_PACK
set -u
PACK="$1"
KEY=0123456789abcdef
KEYHEX=30313233343536373839616263646566
failures=0

. "$(dirname "$0")/../checks.sh"

fails() {  # name command...: the command must exit non-zero and say why
  name="$1"
  shift
  if err=$("$@" 2>&1 >/dev/null); then
    echo "FAIL $name: exit status 0"
    failures=$((failures + 1))
  elif [ -z "$err" ]; then
    echo "FAIL $name: no message"
    failures=$((failures + 1))
  else
    echo "ok   $name ($err)" | head -1
  fi
}

# The packet cipher encrypts the text plus "\n".
for text in '{}' '{"t":"status"}' '{"t":"cmd","mac":"a1b2c3d4e5f6","on":1}'; do
  ref=$(printf '%s\n' "$text" | openssl enc -aes-128-ecb -K "$KEYHEX" -base64 -A)
  check "encrypt $text" "$ref" "$("$PACK" encrypt "$KEY" "$text")"
  check "encrypt from stdin $text" "$ref" "$(printf '%s\n' "$text" | "$PACK" encrypt "$KEY" -)"
  check "decrypt $text" "$text" "$("$PACK" decrypt "$KEY" "$ref")"
done
check "empty text encrypts to one block" 24 "$("$PACK" encrypt "$KEY" '' | tr -d '\n' | wc -c | tr -d ' ')"

# seal -> open round trip, with the envelope's members.
inner='{"t":"cmd","mac":"a1b2c3d4e5f6","on":1}'
env=$("$PACK" seal "$KEY" "$inner" --cid 112233445566 --tcid a1b2c3d4e5f6 --i 1)
pack=$(printf '%s' "$env" | sed 's/.*"pack":"\([^"]*\)".*/\1/')
check "seal envelope" "{\"t\":\"pack\",\"i\":1,\"uid\":0,\"cid\":\"112233445566\",\"tcid\":\"a1b2c3d4e5f6\",\"pack\":\"$pack\"}" "$env"
check "seal pack is openssl's" "$(printf '%s\n' "$inner" | openssl enc -aes-128-ecb -K "$KEYHEX" -base64 -A)" "$pack"
check "open sealed" "{\"t\":\"pack\",\"i\":1,\"uid\":0,\"cid\":\"112233445566\",\"tcid\":\"a1b2c3d4e5f6\",\"pack\":$inner}" \
  "$("$PACK" open "$KEY" "$env")"
check "open sealed from stdin" "$("$PACK" open "$KEY" "$env")" "$(printf '%s\n' "$env" | "$PACK" open "$KEY" -)"
plain=$("$PACK" seal "$KEY" '{"a":1}' --i 2)
check "seal plain" '{"t":"pack","i":2,"uid":0,"cid":"","tcid":"","pack":"{\"a\":1}"}' "$plain"
check "open plain" '{"t":"pack","i":2,"uid":0,"cid":"","tcid":"","pack":{"a":1}}' "$("$PACK" open "$KEY" "$plain")"

# Bad input.
fails "short key" "$PACK" encrypt short '{}'
fails "unknown command" "$PACK" frobnicate "$KEY" '{}'
fails "missing argument" "$PACK" decrypt "$KEY"
fails "malformed Base64" "$PACK" decrypt "$KEY" 'A=='
fails "not whole blocks" "$PACK" decrypt "$KEY" 'YWJj'
fails "wrong key" "$PACK" decrypt fedcba9876543210 "$pack"
fails "envelope not JSON" "$PACK" open "$KEY" '{"t":"pack"'
fails "envelope without pack" "$PACK" open "$KEY" '{"t":"pack","i":0}'
fails "envelope with bad i" "$PACK" open "$KEY" "{\"t\":\"pack\",\"i\":\"0\",\"pack\":\"$pack\"}"
fails "envelope with wrong key" "$PACK" open fedcba9876543210 "$env"
fails "inner not JSON" "$PACK" seal "$KEY" 'not json'
fails "seal bad --i" "$PACK" seal "$KEY" '{}' --i 3
fails "seal option without value" "$PACK" seal "$KEY" '{}' --cid

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
