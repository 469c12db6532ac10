#!/usr/bin/env bash
# Pruning of a backlog of expired finished tasks by a real coordinator.
#
#   bench/coordinator/prune_backlog.sh [-n tasks] [-l] [-b] build-dir
#
# Starts a private PostgreSQL (the test harness's: durability off), fills it
# with `tasks` finished tasks (default 1,000,000) and their attempts and
# events in the coordinator's shape (prune_backlog.sql), all finished more
# than an hour ago, then starts build-dir/bin/vorn-coordinator with a
# retention of 30 minutes for every final status and reads
# vorn_tasks_pruned_total from /metrics every half second until the whole
# backlog is gone. With -l, build-dir/bin/vorn-loadgen (64 workers) runs
# against the same coordinator meanwhile; its tasks finish inside the
# retention, so they stay and it checks them as usual. Prints the time from
# the first pruned task to the last and the tasks per second. -b (with -l)
# is the baseline: the same backlog and load without any retention.
set -euo pipefail

tasks=1000000 load=0 baseline=0
while getopts "n:lb" opt; do
  case "$opt" in
    n) tasks="$OPTARG" ;;
    l) load=1 ;;
    b) baseline=1 load=1 ;;
    *) exit 2 ;;
  esac
done
shift $((OPTIND - 1))
[ "$#" -eq 1 ] || { echo "usage: $0 [-n tasks] [-l] build-dir" >&2; exit 2; }
build="$(cd "$1" && pwd)"
root="$(cd "$(dirname "$0")/../.." && pwd)"
# shellcheck source=bench_services.sh
. "$root/bench/coordinator/bench_services.sh"

bench_start_database
psql_db() { "$VORN_PG_BIN/psql" -q -v ON_ERROR_STOP=1 -d "$db_url" "$@"; }
echo "filling $tasks finished tasks ..."
psql_db -v n="$tasks" -v age="'1 hour'" -f "$root/bench/coordinator/prune_backlog.sql" >/dev/null
psql_db -c "CHECKPOINT" >/dev/null
psql_db -Atc "SELECT 'tasks ' || (SELECT count(*) FROM tasks) || ', attempts ' ||
  (SELECT count(*) FROM task_attempts) || ', events ' || (SELECT count(*) FROM task_events) ||
  ', database ' || pg_size_pretty(pg_database_size(current_database()))"

if [ "$baseline" = 0 ]; then
  export VORN_RETAIN_SUCCEEDED=30m VORN_RETAIN_FAILED=30m VORN_RETAIN_CANCELLED=30m
fi
bench_start_coordinator "$build/bin/vorn-coordinator"

if [ "$load" = 1 ]; then
  "$build/bin/vorn-loadgen" --url "http://127.0.0.1:$port" --api-token bench-api \
    --enrollment-token bench-enroll --workers 64 --tasks 50000 \
    >"$state/loadgen.log" 2>&1 &
  loadgen_pid=$!
  bench_pids+=("$loadgen_pid")
fi

pruned() {
  curl -fs -H "Authorization: Bearer bench-api" "http://127.0.0.1:$port/metrics" |
    awk '/^vorn_tasks_pruned_total\{/ { s += $2 } END { printf "%d\n", s }'
}
first="" last_count=0
while [ "$baseline" = 0 ]; do
  n="$(pruned || echo "$last_count")"
  now="$(date +%s.%N)"
  if [ -z "$first" ] && [ "$n" -gt 0 ]; then first="$now" first_count="$n"; fi
  last_count="$n"
  [ "$n" -ge "$tasks" ] && break
  sleep 0.5
done
# The first reading already counts the tasks of the round's first batches.
[ "$baseline" = 1 ] || awk -v a="$first" -v b="$now" -v n="$tasks" -v f="$first_count" \
  'BEGIN { printf "pruned %d tasks in %.1f s: %.0f tasks/s\n", n - f, b - a, (n - f) / (b - a) }'
psql_db -Atc "SELECT 'left: tasks ' || (SELECT count(*) FROM tasks) || ', attempts ' ||
  (SELECT count(*) FROM task_attempts) || ', events ' || (SELECT count(*) FROM task_events)"
if [ "$load" = 1 ]; then
  wait "$loadgen_pid" && echo "loadgen: ok" || echo "loadgen: FAILED"
  grep -E "tasks/s|claim|result" "$state/loadgen.log" | head -8 || true
fi
