#!/usr/bin/env bash
# Throughput of the HTTP frame alone: wrk against "GET /healthz" of a real
# coordinator (the health check touches neither the database nor Redis, so
# and it is answered on the I/O thread, this measures accepting, parsing,
# routing and writing the reply). healthz_ab.sh compares builds and nginx.
#
#   bench/coordinator/healthz_wrk.sh [build-dir] [connections] [seconds]
#
# Starts a private PostgreSQL (the coordinator will not start without one),
# the coordinator on a free port, runs wrk with 2 threads, prints wrk's
# report and the coordinator's CPU time per request, and stops everything.
set -euo pipefail

root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build}"
conns="${2:-50}"
secs="${3:-10}"
bin="$build/bin/vorn-coordinator"
[ -x "$bin" ] || { echo "no coordinator at $bin (build it first)" >&2; exit 2; }
command -v wrk >/dev/null || { echo "wrk is not installed (scripts/install-deps.sh)" >&2; exit 2; }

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

ticks() { awk '{print $14 + $15}' "/proc/$coord_pid/stat"; }
before="$(ticks)"
wrk -t2 -c"$conns" -d"${secs}s" --latency "http://127.0.0.1:$port/healthz" | tee "$state/wrk.txt"
after="$(ticks)"
requests="$(awk '/requests in/ {print $1}' "$state/wrk.txt")"
hz="$(getconf CLK_TCK)"
echo "coordinator CPU per request: $(awk -v t=$((after - before)) -v n="$requests" -v hz="$hz" \
  'BEGIN { printf "%.1f us", t * 1e6 / hz / n }')  (nproc $(nproc), load $(cut -d' ' -f1 /proc/loadavg))"
