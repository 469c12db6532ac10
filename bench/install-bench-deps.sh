#!/usr/bin/env bash
# Debian packages that only the benchmarks need, on top of scripts/install-deps.sh:
# nginx as the reference server of healthz_ab.sh, perf for instruction counts.
# The test command does not need them.
set -euo pipefail

packages=(nginx linux-perf)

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
