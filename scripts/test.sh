#!/usr/bin/env bash
# Builds VORN with AddressSanitizer and UndefinedBehaviorSanitizer and runs every test.
# The tests start their own PostgreSQL and Redis; nothing needs to be running beforehand.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${VORN_TEST_BUILD_DIR:-$root/build-test}"

"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVORN_SANITIZE=ON -DVORN_WERROR=ON -DVORN_BENCH=OFF
cmake --build "$build" -j"$(nproc)"
ctest --test-dir "$build" --output-on-failure -j"$(nproc)" --timeout 600
