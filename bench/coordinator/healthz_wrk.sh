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

. "$root/bench/coordinator/bench_services.sh"
bench_start_database
bench_start_coordinator "$bin"

ticks() { awk '{print $14 + $15}' "/proc/$coord_pid/stat"; }
before="$(ticks)"
wrk -t2 -c"$conns" -d"${secs}s" --latency "http://127.0.0.1:$port/healthz" | tee "$state/wrk.txt"
after="$(ticks)"
requests="$(awk '/requests in/ {print $1}' "$state/wrk.txt")"
hz="$(getconf CLK_TCK)"
echo "coordinator CPU per request: $(awk -v t=$((after - before)) -v n="$requests" -v hz="$hz" \
  'BEGIN { printf "%.1f us", t * 1e6 / hz / n }')  (nproc $(nproc), load $(cut -d' ' -f1 /proc/loadavg))"
