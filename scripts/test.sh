#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test tier:
#   release build: unit, integration and system tests;
#   asan build (ASan + UBSan): unit and integration tests;
#   tsan build (clang): the multiplexer and integration tests.
# Pass --quick to run only the release build.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh

run_preset() {
  local preset=$1
  echo "=== $preset: configure and build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  echo "=== $preset: test"
  ctest --preset "$preset"
}

run_preset release
if [ "${1:-}" != "--quick" ]; then
  run_preset asan
  run_preset tsan
fi
echo "=== all tests passed"
