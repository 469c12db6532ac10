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

. "$root/bench/coordinator/bench_services.sh"
bench_start_database
bench_start_coordinator "$bin"

"$tool" --port "$port" --pid "$coord_pid" --connections "$conns" --body "$body"
