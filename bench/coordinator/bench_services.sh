# Sourced by the coordinator benchmark scripts (needs `root`, the project folder): a throw-away
# PostgreSQL from the test harness and coordinators on it, all stopped when the script exits.
#   bench_start_database            sets `state` (a temporary folder) and `db_url`
#   bench_start_coordinator BIN     starts BIN on a free port; sets `port` and `coord_pid`
#   bench_wait_up PORT              waits until GET /healthz answers on PORT, or exits 1
#   bench_pids                      every process to stop at exit (add your own)

state="$(mktemp -d)"
bench_pids=()
bench_cleanup() {
  local p
  for p in "${bench_pids[@]}"; do kill -INT "$p" 2>/dev/null || true; done
  for p in "${bench_pids[@]}"; do wait "$p" 2>/dev/null || true; done
  "$root/tests/harness/harness.sh" stop "$state" >/dev/null 2>&1 || true
  rm -rf "$state"
}
trap bench_cleanup EXIT

bench_start_database() {
  "$root/tests/harness/harness.sh" start "$state" "$root/schema/schema.sql" >/dev/null
  # shellcheck disable=SC1091
  . "$state/env"
  db_url="postgresql://$VORN_PG_USER@$VORN_PG_HOST:$VORN_PG_PORT/$VORN_PG_TEMPLATE"
}

bench_free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])' \
    2>/dev/null || echo $((20000 + RANDOM % 20000))
}

bench_wait_up() {
  for _ in $(seq 100); do
    curl -fs "http://127.0.0.1:$1/healthz" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "nothing answers on port $1" >&2
  exit 1
}

bench_start_coordinator() {
  port="$(bench_free_port)"
  DATABASE_URL="$db_url" VORN_API_TOKEN=bench-api VORN_ENROLLMENT_TOKEN=bench-enroll \
    LISTEN_ADDR="127.0.0.1:$port" "$1" 2>"$state/coordinator-${#bench_pids[@]}.log" &
  coord_pid=$!
  bench_pids+=("$coord_pid")
  bench_wait_up "$port"
}
