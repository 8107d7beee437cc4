#!/usr/bin/env bash
# Installs every build and test dependency on a Debian 12 machine. Safe to run again: it only
# installs what is missing. Never install libboost-dev or any unversioned libboost-*-dev: they
# pull Boost 1.74, which conflicts with 1.81.
set -euo pipefail

packages=(
  g++ cmake ninja-build clang libclang-rt-14-dev pkg-config
  libboost1.81-dev libboost-json1.81-dev libssl-dev libcrypt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-bcrypt curl openssl procps
  caddy nginx wrk
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} > 0)); then
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  echo "installing: ${missing[*]}"
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi

# The dashboard's browser test: Chromium from Debian and playwright-core from the npm registry.
bash "$(dirname "$0")/../tests/system/browser/setup.sh"
