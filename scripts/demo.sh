#!/usr/bin/env bash
# The main job. Until the tunnel runs end to end this builds vesk and shows its usage text.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target vesk
./build/release/src/vesk || true
