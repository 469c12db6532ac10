#!/usr/bin/env bash
# Runs a whole VORN network on this machine: a private PostgreSQL (kept under .vorn/),
# a private Redis, the coordinator on 127.0.0.1:8080 and one local worker.
# Ctrl-C stops everything; the database, its password, the tokens and the worker identity stay
# for the next run.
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

# Everything under .vorn/ is private to this account: tokens, the database password, the
# cluster, the logs and the worker's identity.
umask 077
mkdir -p "$state"
chmod 700 "$state"
chmod -R go-rwx "$state"  # files an earlier run left readable

# PostgreSQL refuses to run as root; as root, the private cluster runs as the `postgres` account
# that the PostgreSQL package creates. It alone may pass through .vorn/ (group, search only).
as_pg=()
if [ "$(id -u)" -eq 0 ]; then
  as_pg=(runuser -u postgres --)
  chgrp postgres "$state"
  chmod 710 "$state"
fi

# The superuser's password, made once; every connection, local or TCP, must give it.
fresh_password=0
if [ ! -s "$state/pg-password" ]; then
  openssl rand -hex 24 >"$state/pg-password"
  fresh_password=1
fi
pgpassword="$(cat "$state/pg-password")"

mkdir -p "$pgdata" "$pgrun"
if [ "$(id -u)" -eq 0 ] && [ "$(stat -c %U "$state/pg")" != postgres ]; then
  chown -R postgres:postgres "$state/pg"  # also a cluster of an earlier run, made as nobody
fi
chmod 700 "$state/pg" "$pgdata" "$pgrun"
if [ ! -f "$pgdata/PG_VERSION" ]; then
  # initdb reads the password from a file the cluster's account can open; it goes right after.
  printf '%s\n' "$pgpassword" | "${as_pg[@]}" sh -c 'cat >"$1"' sh "$state/pg/initdb-password"
  "${as_pg[@]}" "$pgbin/initdb" -D "$pgdata" -U vorn --auth=scram-sha-256 -E UTF8 \
    --pwfile="$state/pg/initdb-password" >/dev/null
  rm -f "$state/pg/initdb-password"
elif [ "$fresh_password" -eq 1 ] || grep -Eq '^[^#]*[[:space:]]trust([[:space:]]|$)' "$pgdata/pg_hba.conf"; then
  # A cluster of an earlier run that trusted every local account: give the superuser the
  # password, in single-user mode so the server never listens meanwhile.
  status=0
  out="$(printf "ALTER ROLE vorn PASSWORD '%s';\n" "$pgpassword" |
    "${as_pg[@]}" "$pgbin/postgres" --single -D "$pgdata" postgres 2>&1)" || status=$?
  if [ "$status" -ne 0 ] || grep -Eq 'ERROR|FATAL' <<<"$out"; then
    echo "run-network.sh: could not set the database password in $pgdata:" >&2
    echo "${out//$pgpassword/<password>}" >&2
    exit 1
  fi
fi
cat >"$pgdata/pg_hba.conf" <<'HBA'
# Written by scripts/run-network.sh: a password for every connection.
local all all                scram-sha-256
host  all all 127.0.0.1/32   scram-sha-256
HBA
if [ "$(id -u)" -eq 0 ]; then chown postgres:postgres "$pgdata/pg_hba.conf"; fi

"${as_pg[@]}" "$pgbin/pg_ctl" -D "$pgdata" -l "$state/pg/server.log" -w \
  -o "-k $pgrun -p $pgport -c listen_addresses=127.0.0.1 -c unix_socket_permissions=0700 -c password_encryption=scram-sha-256" \
  start >/dev/null
# The URL carries the password: it goes to the coordinator's environment only, never to output.
database_url="postgresql://vorn:$pgpassword@127.0.0.1:$pgport/vorn"
export PGPASSWORD="$pgpassword"
if ! psql -h 127.0.0.1 -p "$pgport" -U vorn -d postgres -tAc "SELECT 1 FROM pg_database WHERE datname='vorn'" | grep -q 1; then
  psql -q -h 127.0.0.1 -p "$pgport" -U vorn -d postgres -c "CREATE DATABASE vorn"
  psql -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$pgport" -U vorn -d vorn -f "$root/schema/schema.sql"
fi
unset PGPASSWORD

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
  Database:    postgresql://vorn@127.0.0.1:$pgport/vorn  (password in .vorn/pg-password)
Press Ctrl-C to stop.

MSG
wait -n "${pids[@]}" || true
