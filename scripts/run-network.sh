#!/usr/bin/env bash
# Runs a whole VORN network on this machine: a private PostgreSQL (kept under .vorn/),
# a private Redis, the coordinator on 127.0.0.1:8080 and one local worker.
# Ctrl-C stops everything; the database, tokens and worker identity stay for the next run.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
state="$root/.vorn"
pgdata="$state/pg/data"
pgrun="$state/pg/run"
pgport="${VORN_PG_PORT:-55432}"
redisport="${VORN_REDIS_PORT:-56379}"
listen="${LISTEN_ADDR:-127.0.0.1:8080}"
pgbin="/usr/lib/postgresql/15/bin"

"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORN_BENCH=OFF >/dev/null
cmake --build "$root/build" -j"$(nproc)" --target vorn-coordinator vorn-worker

mkdir -p "$state"
chmod 700 "$state"

# PostgreSQL refuses to run as root; use an unprivileged account for the private cluster.
as_pg=()
if [ "$(id -u)" -eq 0 ]; then as_pg=(runuser -u nobody --); fi

if [ ! -f "$pgdata/PG_VERSION" ]; then
  mkdir -p "$pgdata" "$pgrun"
  if [ "$(id -u)" -eq 0 ]; then chown -R nobody "$state/pg"; chmod 755 "$state"; fi
  "${as_pg[@]}" "$pgbin/initdb" -D "$pgdata" -U vorn --auth=trust -E UTF8 >/dev/null
fi
if [ "$(id -u)" -eq 0 ]; then chmod 755 "$state"; fi
"${as_pg[@]}" "$pgbin/pg_ctl" -D "$pgdata" -l "$state/pg/server.log" -w \
  -o "-k $pgrun -p $pgport -c listen_addresses=127.0.0.1" start >/dev/null
database_url="postgresql://vorn@127.0.0.1:$pgport/vorn"
if ! psql -h 127.0.0.1 -p "$pgport" -U vorn -d postgres -tAc "SELECT 1 FROM pg_database WHERE datname='vorn'" | grep -q 1; then
  psql -q -h 127.0.0.1 -p "$pgport" -U vorn -d postgres -c "CREATE DATABASE vorn"
  psql -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$pgport" -U vorn -d vorn -f "$root/schema/schema.sql"
fi

# Tokens are made once and kept private to this folder.
if [ ! -f "$state/tokens" ]; then
  (umask 077
   printf 'VORN_API_TOKEN=%s\nVORN_ENROLLMENT_TOKEN=%s\n' \
     "$(openssl rand -hex 24)" "$(openssl rand -hex 24)" >"$state/tokens")
fi
# shellcheck disable=SC1091
. "$state/tokens"

pids=()
cleanup() {
  trap - INT TERM EXIT
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  "${as_pg[@]}" "$pgbin/pg_ctl" -D "$pgdata" -m fast -w stop >/dev/null 2>&1 || true
}
trap cleanup INT TERM EXIT

redis-server --port "$redisport" --bind 127.0.0.1 --save "" --appendonly no --daemonize no \
  >"$state/redis.log" 2>&1 &
pids+=($!)

DATABASE_URL="$database_url" VORN_API_TOKEN="$VORN_API_TOKEN" \
  VORN_ENROLLMENT_TOKEN="$VORN_ENROLLMENT_TOKEN" REDIS_ADDR="127.0.0.1:$redisport" \
  LISTEN_ADDR="$listen" "$root/build/bin/vorn-coordinator" &
pids+=($!)

host="${listen%:*}"; port="${listen##*:}"; [ -n "$host" ] || host=127.0.0.1
for _ in $(seq 1 100); do
  curl -fsS "http://$host:$port/healthz" >/dev/null 2>&1 && break
  sleep 0.1
done

if [ -x "$root/build/bin/vorn-worker" ]; then
  (cd "$state" && VORN_ENROLLMENT_TOKEN="$VORN_ENROLLMENT_TOKEN" \
    exec "$root/build/bin/vorn-worker" --coordinator "http://$host:$port" --name "local-worker" \
      --identity-file "$state/vorn-identity.json" --gpu-worker "$state/vorn-gpu-worker") &
  pids+=($!)
fi

cat <<MSG

VORN is running.
  Console:     http://$host:$port/#token=$VORN_API_TOKEN
  API token:   $VORN_API_TOKEN  (also in .vorn/tokens)
  Enrollment:  VORN_ENROLLMENT_TOKEN from .vorn/tokens
  Database:    $database_url
Press Ctrl-C to stop.

MSG
wait -n "${pids[@]}" || true
