#!/usr/bin/env bash
# Builds both Debian packages with scripts/package.sh (a Release build of its
# own in <dir>, kept between runs so that later runs are incremental), checks
# their files, conffiles and dependencies, then unpacks vorn-worker into a
# scratch root and runs its --version and --check there.
#
#   package_test.sh <scripts/package.sh> <build dir for the packages> <version>
set -euo pipefail

package_sh="$1"
build="$2"
version="$3"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
failed=0
fail() {
  echo "FAIL: $*" >&2
  failed=1
}

VORN_PACKAGE_BUILD_DIR="$build" VORN_PACKAGE_JOBS="${VORN_PACKAGE_JOBS:-4}" "$package_sh" >"$tmp/build.log" 2>&1 ||
  { cat "$tmp/build.log" >&2; echo "FAIL: package.sh" >&2; exit 1; }
coordinator="$build/packages/vorn-coordinator_${version}_amd64.deb"
worker="$build/packages/vorn-worker_${version}_amd64.deb"
for deb in "$coordinator" "$worker"; do
  [ -f "$deb" ] || { echo "FAIL: no $deb" >&2; exit 1; }
done

# Files: "mode path" for each regular file, exactly these.
files() { dpkg-deb -c "$1" | awk '$1 !~ /^d/ { print $1, $6 }' | sort; }
expect_files() {
  local deb="$1" want="$2" got
  got="$(files "$deb")"
  [ "$got" = "$(printf '%s\n' "$want" | sort)" ] || fail "$(basename "$deb") files:"$'\n'"$got"
}
expect_files "$coordinator" "-rw------- ./etc/vorn/coordinator.env
-rw-r--r-- ./lib/systemd/system/vorn-coordinator.service
-rwxr-xr-x ./usr/bin/vorn
-rwxr-xr-x ./usr/bin/vorn-coordinator
-rw-r--r-- ./usr/share/vorn/nginx/vorn.conf
-rw-r--r-- ./usr/share/vorn/schema.sql"
expect_files "$worker" "-rw------- ./etc/vorn/worker.env
-rw-r--r-- ./lib/systemd/system/vorn-worker.service
-rwxr-xr-x ./usr/bin/vorn-worker"

# The environment files survive upgrades and local edits.
[ "$(dpkg-deb -I "$coordinator" conffiles)" = "/etc/vorn/coordinator.env" ] || fail "coordinator conffiles"
[ "$(dpkg-deb -I "$worker" conffiles)" = "/etc/vorn/worker.env" ] || fail "worker conffiles"

# Dependencies, one package name a line.
depends() { dpkg-deb -f "$1" Depends | tr ',' '\n' | sed 's/^ *//; s/[ (].*//' | sort; }
depends "$coordinator" >"$tmp/coordinator.deps"
depends "$worker" >"$tmp/worker.deps"
for lib in libc6 libpq5 libhiredis0.14 libcurl4 libssl3; do
  [ "$lib" = libcurl4 ] && continue  # the coordinator has no HTTP client
  grep -qx "$lib" "$tmp/coordinator.deps" || fail "coordinator does not depend on $lib: $(cat "$tmp/coordinator.deps")"
done
for lib in libc6 libcurl4 libssl3; do
  grep -qx "$lib" "$tmp/worker.deps" || fail "worker does not depend on $lib: $(cat "$tmp/worker.deps")"
done
# No database (server or client library), browser, compiler or web server.
if bad="$(grep -E '^(postgresql.*|libpq.*|redis.*|libhiredis.*|chromium.*|nginx.*|gcc(-[0-9]+)?|g\+\+(-[0-9]+)?|cpp(-[0-9]+)?|clang.*|libclang.*|llvm.*)$' "$tmp/worker.deps")"; then
  fail "worker depends on $bad"
fi

# Both units run the packaged binaries; the GPU runner stays the operator's.
dpkg-deb -x "$coordinator" "$tmp/coordinator-root"
grep -qx 'ExecStart=/usr/bin/vorn-coordinator' "$tmp/coordinator-root/lib/systemd/system/vorn-coordinator.service" ||
  fail "coordinator unit's ExecStart"
out="$("$tmp/coordinator-root/usr/bin/vorn" --version)" || fail "vorn --version failed"
[[ "$out" =~ ^vorn\ ${version//./\\.}$ ]] || fail "vorn --version printed '$out'"
root="$tmp/worker-root"
dpkg-deb -x "$worker" "$root"
grep -q '^ExecStart=/usr/bin/vorn-worker .*--gpu-worker /usr/local/bin/vorn-gpu-worker$' \
  "$root/lib/systemd/system/vorn-worker.service" || fail "worker unit's ExecStart"

# The unpacked worker runs from the scratch root: --version, and the
# self-test, which contacts nothing and needs no token or identity.
out="$("$root/usr/bin/vorn-worker" --version)" || fail "vorn-worker --version failed"
[[ "$out" =~ ^vorn-worker\ ${version//./\\.}\ \(revision\ ([0-9a-f]{12}(-dirty)?|unknown)\)$ ]] ||
  fail "vorn-worker --version printed '$out'"
mkdir "$tmp/cwd"
if ! out="$(cd "$tmp/cwd" && env -u VORN_ENROLLMENT_TOKEN PATH=/usr/bin:/bin "$root/usr/bin/vorn-worker" --check 2>&1)"; then
  fail "vorn-worker --check failed: $out"
fi
printf '%s\n' "$out" | grep -qx 'CPU SHA-256: PASS' || fail "--check printed: $out"
printf '%s\n' "$out" | grep -q '^NVIDIA CUDA vector add: ' || fail "--check printed: $out"
[ -z "$(ls -A "$tmp/cwd")" ] || fail "--check wrote into its working directory"

[ "$failed" -eq 0 ] && echo "packages check out: $(basename "$coordinator") $(basename "$worker")"
exit "$failed"
