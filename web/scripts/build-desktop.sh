#!/usr/bin/env bash
# Builds the front end's desktop files into $ORV_WEB_OUT (default web/dist-desktop).
# Installs the locked npm packages first when node_modules is missing or older than the lock.
set -euo pipefail
web=$(cd "$(dirname "$0")/.." && pwd)
cd "$web"
if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund --prefer-offline --loglevel=error
fi
node_modules/.bin/tsc -p .
node_modules/.bin/vite build --logLevel warn
