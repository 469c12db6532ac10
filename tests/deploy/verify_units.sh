#!/usr/bin/env bash
# Checks the systemd units of deploy/systemd/ offline, on copies whose
# ExecStart points at the binaries just built (verify wants them to exist):
# systemd-analyze verify must print nothing at all (an unknown or misspelt
# key is only a warning there), the sandbox must keep its exposure score low,
# and the settings the deployment relies on must be present.
#
#   verify_units.sh <deploy/systemd> <vorn-coordinator> <vorn-worker>
set -euo pipefail

src="$1"
coordinator="$2"
worker="$3"
analyze="${VORN_SYSTEMD_ANALYZE:-systemd-analyze}"

tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
failed=0
fail() {
  echo "FAIL: $*" >&2
  failed=1
}

sed "s#^ExecStart=/usr/local/bin/vorn-coordinator\$#ExecStart=$coordinator#" \
  "$src/vorn-coordinator.service" >"$tmp/vorn-coordinator.service"
sed "s#^ExecStart=/usr/local/bin/vorn-worker #ExecStart=$worker #" \
  "$src/vorn-worker.service" >"$tmp/vorn-worker.service"
grep -qx "ExecStart=$coordinator" "$tmp/vorn-coordinator.service" ||
  fail "vorn-coordinator.service: ExecStart is not /usr/local/bin/vorn-coordinator"
grep -q "^ExecStart=$worker " "$tmp/vorn-worker.service" ||
  fail "vorn-worker.service: ExecStart is not /usr/local/bin/vorn-worker with flags"

if ! out="$("$analyze" verify "$tmp/vorn-coordinator.service" "$tmp/vorn-worker.service" 2>&1)"; then
  fail "systemd-analyze verify: $out"
elif [ -n "$out" ]; then
  fail "systemd-analyze verify warns: $out"
fi

# Exposure scores run from 0 (locked down) to 10 and the threshold counts in
# tenths; the worker needs the GPU's devices and executable memory, so it may
# score a little higher.
for pair in vorn-coordinator.service:15 vorn-worker.service:25; do
  unit="${pair%%:*}"
  limit="${pair##*:}"
  if ! report="$("$analyze" security --offline=yes --threshold="$limit" "$tmp/$unit" 2>&1)"; then
    fail "$unit: exposure above $limit: $(printf '%s\n' "$report" | grep -E 'Overall|✗' || true)"
  fi
done

# Settings the deployment depends on, one "unit: line" each.
required=(
  "vorn-coordinator.service: EnvironmentFile=/etc/vorn/coordinator.env"
  "vorn-coordinator.service: DynamicUser=yes"
  "vorn-coordinator.service: Restart=on-failure"
  "vorn-coordinator.service: KillSignal=SIGTERM"
  "vorn-coordinator.service: ProtectSystem=strict"
  "vorn-coordinator.service: NoNewPrivileges=yes"
  "vorn-coordinator.service: CapabilityBoundingSet="
  "vorn-coordinator.service: SystemCallFilter=@system-service"
  "vorn-worker.service: EnvironmentFile=/etc/vorn/worker.env"
  "vorn-worker.service: DynamicUser=yes"
  "vorn-worker.service: StateDirectory=vorn-worker"
  "vorn-worker.service: Restart=on-failure"
  "vorn-worker.service: KillMode=mixed"
)
for entry in "${required[@]}"; do
  unit="${entry%%: *}"
  line="${entry#*: }"
  grep -qxF "$line" "$src/$unit" || fail "$unit lacks $line"
done
grep -q -- "--identity-file %S/vorn-worker/identity.json" "$src/vorn-worker.service" ||
  fail "vorn-worker.service: the identity file is not in its state directory"

# The graceful stop takes up to 10 s; systemd must wait longer before SIGKILL.
stop="$(sed -n 's/^TimeoutStopSec=\([0-9]*\)s$/\1/p' "$src/vorn-coordinator.service")"
[ -n "$stop" ] && [ "$stop" -gt 10 ] ||
  fail "vorn-coordinator.service: TimeoutStopSec must be more than 10 s (got '${stop}')"

# The worker's grace period is 30 s by default, plus the hand-back.
stop="$(sed -n 's/^TimeoutStopSec=\([0-9]*\)s$/\1/p' "$src/vorn-worker.service")"
[ -n "$stop" ] && [ "$stop" -gt 30 ] ||
  fail "vorn-worker.service: TimeoutStopSec must be more than 30 s (got '${stop}')"

[ "$failed" -eq 0 ] && echo "units verify"
exit "$failed"
