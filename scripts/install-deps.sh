#!/usr/bin/env bash
# Installs every Debian package VORN needs to build, run and test, and any further packages
# named as arguments (the benchmarks' own, for example).
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config clang clang-format
  dpkg-dev file
  libclang-rt-14-dev
  libboost1.81-dev libpq-dev libhiredis-dev libssl-dev libcurl4-openssl-dev libcli11-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  prometheus-cpp-dev
  postgresql-15 redis-server
  chromium fonts-noto-cjk
  libjs-chart.js
  curl ca-certificates procps util-linux iproute2
  wrk
  libfaketime
  nginx openssl systemd
)
packages+=("$@")

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

if ! command -v npm >/dev/null; then $SUDO apt-get install -y -q nodejs npm; fi

# Browser tests drive Debian's chromium through playwright-core (no browser download).
root="$(cd "$(dirname "$0")/.." && pwd)"
if [ -f "$root/tests/browser/package.json" ] && [ ! -d "$root/tests/browser/node_modules/playwright-core" ]; then
  (cd "$root/tests/browser" && npm ci --no-audit --no-fund 2>/dev/null || npm install --no-audit --no-fund)
fi
