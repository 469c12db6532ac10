#!/usr/bin/env bash
# Builds the Debian packages vorn-coordinator and vorn-worker from a Release
# build of its own (default build-package/, or VORN_PACKAGE_BUILD_DIR) and
# prints their paths. The programs in build/bin/ are not touched.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${VORN_PACKAGE_BUILD_DIR:-$root/build-package}"
jobs="${VORN_PACKAGE_JOBS:-$(nproc)}"

for tool in dpkg-shlibdeps file; do
  command -v "$tool" >/dev/null ||
    { echo "package.sh: $tool is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
done

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DBUILD_TESTING=OFF -DVORN_BENCH=OFF -DVORN_WERROR=ON >/dev/null
cmake --build "$build" -j"$jobs"
rm -f "$build"/packages/*.deb
(cd "$build" && cpack -G DEB >/dev/null)
ls "$build"/packages/*.deb
