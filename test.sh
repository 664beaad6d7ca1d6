#!/usr/bin/env bash
# Installs what is missing, builds the presets and runs their tests, printing
# the time of each stage. Usage: ./test.sh [preset ...]
# (default: dev asan tsan aarch64)
#   dev, asan, tsan  native builds; every test (unit, fuzz replays, box tests)
#   aarch64          cross build for the board; unit tests and fuzz replays run
#                    under qemu-aarch64 (the box tests need the native daemon);
#                    prints the stripped size of the arm64 kivo_hc
set -euo pipefail
cd "$(dirname "$0")"

presets=("$@")
[ ${#presets[@]} -eq 0 ] && presets=(dev asan tsan aarch64)
jobs=$(nproc)
all_start=$(date +%s)

stage() {  # stage NAME COMMAND...: runs the command and prints how long it took
  local name=$1 start=$SECONDS
  shift
  "$@"
  echo "=== ${name}: $((SECONDS - start)) s"
}

stage "setup-deps" ./scripts/setup-deps
for preset in "${presets[@]}"; do
  [ "$preset" = aarch64 ] && stage "setup-cross" ./scripts/setup-cross
  echo "=== ${preset}: configure and build"
  cmake --preset "$preset" >/dev/null
  stage "${preset} build" cmake --build --preset "$preset" -j "$jobs"
  echo "=== ${preset}: test"
  # Most tests wait on brokers, sockets and the box rather than compute, so
  # ctest runs twice as many as there are cores; a box test takes two slots.
  stage "${preset} test" ctest --preset "$preset" -j "$((jobs * 2))" --timeout 600
  if [ "$preset" = aarch64 ]; then
    tmp=$(mktemp)
    aarch64-linux-gnu-strip -o "$tmp" build/aarch64/kivo_hc
    echo "=== aarch64: stripped kivo_hc is $(stat -c %s "$tmp") bytes"
    rm -f "$tmp"
  fi
done
echo "=== all: $(( $(date +%s) - all_start )) s"
