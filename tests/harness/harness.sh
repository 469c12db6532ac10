#!/usr/bin/env bash
# Starts or stops the throwaway PostgreSQL 15 cluster and Redis server that the
# integration tests share.
#
#   harness.sh start <state-dir> <schema.sql>
#   harness.sh stop  <state-dir>
#
# start writes <state-dir>/env (KEY=VALUE lines, see README.md) once both
# servers answer; the database "vorn_template" holds the applied schema and is
# the template for each test's own database.
set -euo pipefail

cmd="${1:-}"
state="${2:-}"
[ -n "$cmd" ] && [ -n "$state" ] || { echo "usage: $0 start|stop <state-dir> [schema.sql]" >&2; exit 2; }

pgbin="${VORN_PG_BIN:-/usr/lib/postgresql/15/bin}"
redis_server="${VORN_REDIS_SERVER:-redis-server}"
user=vorn

# The server refuses to run as root; CI runs as root.
as_server() {
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u nobody -- "$@"
  else
    "$@"
  fi
}

random_port() { echo $((20000 + (RANDOM * 32768 + RANDOM) % 40000)); }

stop_all() {
  local pgdir
  if [ -f "$state/pgdir" ]; then
    pgdir="$(cat "$state/pgdir")"
    if [ -f "$pgdir/data/postmaster.pid" ]; then
      as_server "$pgbin/pg_ctl" -D "$pgdir/data" -m immediate -w -t 20 stop >/dev/null 2>&1 || true
    fi
    # A folder made under TMPDIR is ours to remove too.
    rm -rf "$pgdir"
  fi
  if [ -f "$state/redis.pid" ]; then
    local pid
    pid="$(cat "$state/redis.pid")"
    if kill -0 "$pid" 2>/dev/null; then
      kill "$pid" 2>/dev/null || true
      for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
      kill -9 "$pid" 2>/dev/null || true
    fi
  fi
  rm -f "$state/env" "$state/pgdir" "$state/redis.pid"
}

start_all() {
  local schema="$1"
  [ -f "$schema" ] || { echo "harness: schema not found: $schema" >&2; exit 1; }
  mkdir -p "$state"
  state="$(cd "$state" && pwd)"
  stop_all  # leftovers of an interrupted run

  # The cluster lives under the state folder when the server account can reach
  # it and the socket path fits the 107-byte limit; otherwise in a temp folder.
  local pgdir="$state/pg"
  if { [ "$(id -u)" -eq 0 ] && ! runuser -u nobody -- test -x "$state"; } ||
    [ "${#pgdir}" -gt 80 ]; then
    pgdir="$(mktemp -d "${TMPDIR:-/tmp}/vorn-pg.XXXXXX")"
  fi
  mkdir -p "$pgdir"
  echo "$pgdir" >"$state/pgdir"
  if [ "$(id -u)" -eq 0 ]; then chown nobody "$pgdir"; fi
  chmod 700 "$pgdir"

  as_server "$pgbin/initdb" -D "$pgdir/data" -U "$user" --auth=trust -E UTF8 --locale=C.UTF-8 \
    >"$pgdir/initdb.log" 2>&1 || { cat "$pgdir/initdb.log" >&2; exit 1; }

  local pgport="" try
  for try in 1 2 3 4 5 6 7 8; do
    pgport="$(random_port)"
    if as_server "$pgbin/pg_ctl" -D "$pgdir/data" -l "$pgdir/server.log" -w -t 60 \
      -o "-c listen_addresses=127.0.0.1 -c port=$pgport -c unix_socket_directories=$pgdir \
          -c timezone=UTC -c log_timezone=UTC -c fsync=off -c synchronous_commit=off \
          -c full_page_writes=off -c max_connections=400 -c shared_buffers=128MB" \
      start >/dev/null 2>&1; then
      break
    fi
    pgport=""
  done
  [ -n "$pgport" ] || { echo "harness: PostgreSQL did not start" >&2; cat "$pgdir/server.log" >&2 || true; exit 1; }

  local psql=("$pgbin/psql" -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$pgport" -U "$user")
  "${psql[@]}" -d postgres -c "CREATE DATABASE vorn_template"
  "${psql[@]}" -d vorn_template --single-transaction -f "$schema" >/dev/null

  local redisport=""
  for try in 1 2 3 4 5 6 7 8; do
    redisport="$(random_port)"
    if "$redis_server" --port "$redisport" --bind 127.0.0.1 --save "" --appendonly no \
      --daemonize yes --pidfile "$state/redis.pid" --logfile "$state/redis.log" --dir "$state" \
      >/dev/null 2>&1; then
      local ok=""
      for _ in $(seq 1 50); do
        if [ -s "$state/redis.pid" ] && kill -0 "$(cat "$state/redis.pid")" 2>/dev/null &&
          (exec 3<>"/dev/tcp/127.0.0.1/$redisport") 2>/dev/null; then
          ok=1
          break
        fi
        sleep 0.1
      done
      [ -n "$ok" ] && break
    fi
    redisport=""
  done
  [ -n "$redisport" ] || { echo "harness: redis-server did not start" >&2; cat "$state/redis.log" >&2 || true; exit 1; }

  cat >"$state/env.tmp" <<EOF
VORN_PG_HOST=127.0.0.1
VORN_PG_PORT=$pgport
VORN_PG_USER=$user
VORN_PG_SOCKET_DIR=$pgdir
VORN_PG_BIN=$pgbin
VORN_PG_TEMPLATE=vorn_template
VORN_PG_ADMIN_URL=postgresql://$user@127.0.0.1:$pgport/postgres
VORN_REDIS_ADDR=127.0.0.1:$redisport
VORN_REDIS_SERVER=$(command -v "$redis_server")
EOF
  mv "$state/env.tmp" "$state/env"
  echo "harness: PostgreSQL on 127.0.0.1:$pgport, Redis on 127.0.0.1:$redisport"
}

case "$cmd" in
  start) start_all "${3:-}" ;;
  stop) stop_all ;;
  *) echo "usage: $0 start|stop <state-dir> [schema.sql]" >&2; exit 2 ;;
esac
