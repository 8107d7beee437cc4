#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test tier:
#   release build: unit, integration and system tests;
#   asan build (ASan + UBSan): unit and integration tests;
#   tsan build (clang): the multiplexer's tests;
#   fuzz build (clang, libFuzzer): the frame reader, for a short fixed time.
# Pass --quick to run only the release build.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh

# run_preset PRESET [TARGET...]: configure, build (everything, or only the targets), test.
run_preset() {
  local preset=$1
  shift
  echo "=== $preset: configure and build"
  cmake --preset "$preset" >/dev/null
  if (($# > 0)); then
    cmake --build --preset "$preset" --target "$@"
  else
    cmake --build --preset "$preset"
  fi
  echo "=== $preset: test"
  ctest --preset "$preset"
}

run_preset release
if [ "${1:-}" != "--quick" ]; then
  run_preset asan
  run_preset tsan vesk_mux_tests
  echo "=== fuzz: frame reader for 20 s"
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz --target fuzz_mux_frames
  corpus=$(mktemp -d)
  cp fuzz/corpus/mux_frames/* "$corpus"/
  ./build/fuzz/fuzz/fuzz_mux_frames -max_total_time=20 "$corpus" 2>&1 | tail -n 3
  rm -rf "$corpus"
fi
echo "=== all tests passed"
