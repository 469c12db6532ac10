#!/usr/bin/env bash
# Memory of a real coordinator while many unauthenticated clients each hold
# an unfinished request body, and whether /healthz keeps answering.
#
#   bench/coordinator/hold_bodies.sh [build-dir] [connections] [body-bytes]
#
# Starts a private PostgreSQL (the coordinator will not start without one)
# and the coordinator on a free port, runs vorn-hold-bodies against it, and
# stops everything.
set -euo pipefail

root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build}"
conns="${2:-500}"
body="${3:-1048576}"
bin="$build/bin/vorn-coordinator"
tool="$build/bin/vorn-hold-bodies"
[ -x "$bin" ] && [ -x "$tool" ] || { echo "build vorn-coordinator and vorn-hold-bodies first" >&2; exit 2; }

state="$(mktemp -d)"
coord_pid=""
cleanup() {
  if [ -n "$coord_pid" ]; then kill -INT "$coord_pid" 2>/dev/null || true; wait "$coord_pid" 2>/dev/null || true; fi
  "$root/tests/harness/harness.sh" stop "$state" >/dev/null 2>&1 || true
  rm -rf "$state"
}
trap cleanup EXIT

"$root/tests/harness/harness.sh" start "$state" "$root/schema/schema.sql" >/dev/null
# shellcheck disable=SC1091
. "$state/env"
db_url="postgresql://$VORN_PG_USER@$VORN_PG_HOST:$VORN_PG_PORT/$VORN_PG_TEMPLATE"
port=$((20000 + RANDOM % 20000))

DATABASE_URL="$db_url" VORN_API_TOKEN=bench-api VORN_ENROLLMENT_TOKEN=bench-enroll \
  LISTEN_ADDR="127.0.0.1:$port" "$bin" 2>"$state/coordinator.log" &
coord_pid=$!
for _ in $(seq 100); do
  curl -fs "http://127.0.0.1:$port/healthz" >/dev/null 2>&1 && break
  sleep 0.1
done

"$tool" --port "$port" --pid "$coord_pid" --connections "$conns" --body "$body"
