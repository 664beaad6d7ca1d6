#!/usr/bin/env bash
# Installs what is missing, builds the dev and asan presets and runs every
# test in both. Usage: ./test.sh [preset ...]   (default: dev asan)
set -euo pipefail
cd "$(dirname "$0")"

./scripts/setup-deps

presets=("$@")
[ ${#presets[@]} -eq 0 ] && presets=(dev asan)
jobs=$(nproc)

for preset in "${presets[@]}"; do
  start=$(date +%s)
  echo "=== ${preset}: configure and build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "=== ${preset}: test"
  ctest --preset "$preset" -j "$jobs" --timeout 600
  echo "=== ${preset}: done in $(( $(date +%s) - start )) s"
done
