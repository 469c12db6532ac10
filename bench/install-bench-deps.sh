#!/usr/bin/env bash
# Debian packages that only the benchmarks need, on top of what scripts/install-deps.sh installs:
# nginx as the reference server of healthz_ab.sh, perf for instruction counts.
# The test command does not need them.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
exec "$root/scripts/install-deps.sh" nginx linux-perf
