#!/usr/bin/env bash
# Installs what the browser test needs: Debian's Chromium and playwright-core from npm (pinned in
# package.json and package-lock.json). Safe to run again.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
# The emoji font draws the dashboard's lock symbols in screenshots. Node and npm may come from
# elsewhere than Debian: only their commands are looked for.
missing=()
for p in chromium fonts-noto-color-emoji; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  missing+=(nodejs npm)
fi
if ((${#missing[@]} > 0)); then
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi

cd "$here"
# npm ci starts from an empty node_modules every time: skip it when the pinned version is there.
pinned=$(node -p "require('./package.json').dependencies['playwright-core']")
installed=$(node -p "try { require('./node_modules/playwright-core/package.json').version } catch { '' }")
if [ "$pinned" = "$installed" ]; then
  exit 0
fi
if [ -f package-lock.json ]; then
  npm ci --no-audit --no-fund
else
  npm install --no-audit --no-fund
fi
