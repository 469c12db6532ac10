#!/usr/bin/env bash
# Steady load with a short retention, against the same load without one.
#
#   bench/coordinator/prune_steady.sh [-m minutes] [-r retention] [-b] build-dir
#
# Starts a private PostgreSQL (the test harness's: durability off) and
# build-dir/bin/vorn-coordinator with VORN_RETAIN_SUCCEEDED, _FAILED and
# _CANCELLED set to `retention` (default 1m), then runs build-dir/bin/vorn-loadgen
# (64 workers, 20,000 tasks created while they are drained) back to back for
# `minutes` (default 30). After each run it prints one line: minutes since the
# start, the run's tasks/s and claim and result latency, and the rows and
# on-disk size of tasks, task_attempts and task_events (with their indexes).
# -b is the baseline: the same, with no retention. Run both at once to compare
# them under the same machine load.
set -euo pipefail

minutes=30 retention=1m baseline=0
while getopts "m:r:b" opt; do
  case "$opt" in
    m) minutes="$OPTARG" ;;
    r) retention="$OPTARG" ;;
    b) baseline=1 ;;
    *) exit 2 ;;
  esac
done
shift $((OPTIND - 1))
[ "$#" -eq 1 ] || { echo "usage: $0 [-m minutes] [-r retention] [-b] build-dir" >&2; exit 2; }
build="$(cd "$1" && pwd)"
root="$(cd "$(dirname "$0")/../.." && pwd)"
# shellcheck source=bench_services.sh
. "$root/bench/coordinator/bench_services.sh"

bench_start_database
psql_db() { "$VORN_PG_BIN/psql" -q -v ON_ERROR_STOP=1 -d "$db_url" "$@"; }
if [ "$baseline" = 0 ]; then
  export VORN_RETAIN_SUCCEEDED="$retention" VORN_RETAIN_FAILED="$retention"
  export VORN_RETAIN_CANCELLED="$retention"
  echo "retention $retention"
else
  echo "no retention"
fi
bench_start_coordinator "$build/bin/vorn-coordinator"

start="$(date +%s)"
echo "| min | tasks/s | claim p50 / p99 ms | result p50 / p99 ms | tasks | attempts | events | tables MB |"
echo "|---|---|---|---|---|---|---|---|"
while [ $(($(date +%s) - start)) -lt $((minutes * 60)) ]; do
  "$build/bin/vorn-loadgen" --url "http://127.0.0.1:$port" --api-token bench-api \
    --enrollment-token bench-enroll --workers 64 --tasks 20000 >"$state/loadgen.log" 2>&1 ||
    { echo "loadgen failed:"; tail -5 "$state/loadgen.log"; exit 1; }
  line="$(grep -m1 -E '^N=64 ' "$state/loadgen.log")"
  figures="$(awk '{
    for (i = 1; i <= NF; i++) {
      if ($(i + 1) == "tasks/s") rate = $i
      if ($i == "claim" && $(i + 1) == "p50") { cp50 = $(i + 2); cp99 = $(i + 5) }
      if ($i == "result" && $(i + 1) == "p50") { rp50 = $(i + 2); rp99 = $(i + 4) }
    }
    printf "%s | %s / %s | %s / %s", rate, cp50, cp99, rp50, rp99
  }' <<<"$line")"
  sizes="$(psql_db -Atc "SELECT (SELECT count(*) FROM tasks) || ' | ' ||
    (SELECT count(*) FROM task_attempts) || ' | ' || (SELECT count(*) FROM task_events) || ' | ' ||
    round((pg_total_relation_size('tasks') + pg_total_relation_size('task_attempts') +
           pg_total_relation_size('task_events')) / 1048576.0)")"
  printf "| %.1f | %s | %s |\n" "$(echo "($(date +%s) - $start) / 60" | bc -l)" "$figures" "$sizes"
done
