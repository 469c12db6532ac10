#!/usr/bin/env bash
# Runs a whole VORN network on this machine: a private PostgreSQL (kept under .vorn/),
# a private Redis, the coordinator on 127.0.0.1:8080 and one local worker.
# Ctrl-C stops everything, the worker first so that it finishes or hands back the task in hand;
# the database, the passwords, the tokens and the worker identity stay for the next run.
#
# Settings (environment): LISTEN_ADDR, VORN_PG_PORT, VORN_REDIS_PORT; VORN_STATE_DIR instead of
# .vorn/; VORN_BIN_DIR, a folder holding vorn-coordinator and vorn-worker already built, skips
# the package check and the build.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
state="${VORN_STATE_DIR:-$root/.vorn}"
pgdata="$state/pg/data"
pgrun="$state/pg/run"
pgport="${VORN_PG_PORT:-55432}"
redisport="${VORN_REDIS_PORT:-56379}"
listen="${LISTEN_ADDR:-127.0.0.1:8080}"
pgbin="/usr/lib/postgresql/15/bin"

if [ -n "${VORN_BIN_DIR:-}" ]; then
  bin="$VORN_BIN_DIR"
else
  "$root/scripts/install-deps.sh"
  cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORN_BENCH=OFF >/dev/null
  cmake --build "$root/build" -j"$(nproc)" --target vorn-coordinator vorn-worker vorn
  bin="$root/build/bin"
fi

host="${listen%:*}"; port="${listen##*:}"; [ -n "$host" ] || host=127.0.0.1
command -v ss >/dev/null || { echo "run-network.sh: ss (Debian package iproute2) is needed" >&2; exit 1; }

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

# The programs run in sessions of their own, so that the terminal's Ctrl-C reaches only this
# script, which then gives each of them exactly one SIGTERM: a second signal would stop the
# worker at once instead of letting it finish or hand back its task.
redis_pid=""
coordinator_pid=""
worker_pid=""
stopping_pid=""
stop_one() {
  [ -n "$1" ] || return 0
  stopping_pid="$1"
  kill -TERM "$1" 2>/dev/null || return 0
  while kill -0 "$1" 2>/dev/null; do wait "$1" 2>/dev/null || true; done
}
# A further Ctrl-C while the network stops passes one more SIGTERM on: the worker then stops
# at once.
hurry() { [ -z "$stopping_pid" ] || kill -TERM "$stopping_pid" 2>/dev/null || true; }
stop_network() {
  trap hurry INT TERM HUP
  trap - EXIT
  if [ -n "$worker_pid" ] && kill -0 "$worker_pid" 2>/dev/null; then
    echo "Stopping VORN: the worker finishes or hands back its task first (Ctrl-C again: at once)."
  fi
  stop_one "$worker_pid"
  stop_one "$coordinator_pid"
  stop_one "$redis_pid"
  "${as_pg[@]}" "$pgbin/pg_ctl" -D "$pgdata" -m fast -w stop >/dev/null 2>&1 || true
}
trap 'stop_network; exit 0' INT TERM HUP
trap stop_network EXIT

fail() {
  echo "run-network.sh: $*" >&2
  exit 1
}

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

# Redis listens on loopback TCP (the coordinator's client speaks nothing else) and asks every
# client for the password in .vorn/redis-password, made once. It runs unprivileged: as root,
# as the account of Debian's Redis package. It reads its settings from standard input, so the
# password never shows in the process list; the coordinator gets it in its environment.
if [ ! -s "$state/redis-password" ]; then
  openssl rand -hex 24 >"$state/redis-password"
fi
redispassword="$(cat "$state/redis-password")"
as_redis=()
if [ "$(id -u)" -eq 0 ]; then
  redis_account=redis
  id -u redis >/dev/null 2>&1 || redis_account=postgres
  as_redis=(setpriv --reuid="$redis_account" --regid="$redis_account" --init-groups --)
fi

"${as_redis[@]}" setsid redis-server - >"$state/redis.log" 2>&1 <<CONF &
port $redisport
bind 127.0.0.1
protected-mode yes
requirepass $redispassword
save ""
appendonly no
dir /
CONF
redis_pid=$!
deadline=$((SECONDS + 30))
until grep -q 'Ready to accept connections' "$state/redis.log"; do
  kill -0 "$redis_pid" 2>/dev/null ||
    fail "Redis did not start on 127.0.0.1:$redisport (another program on that port? VORN_REDIS_PORT moves it):
$(tail -n 3 "$state/redis.log")"
  [ "$SECONDS" -lt "$deadline" ] || fail "Redis is not ready after 30 s; see $state/redis.log"
  sleep 0.1
done

DATABASE_URL="$database_url" VORN_API_TOKEN="$VORN_API_TOKEN" \
  VORN_ENROLLMENT_TOKEN="$VORN_ENROLLMENT_TOKEN" REDIS_ADDR="127.0.0.1:$redisport" \
  REDIS_PASSWORD="$redispassword" LISTEN_ADDR="$listen" setsid "$bin/vorn-coordinator" &
coordinator_pid=$!

# Up means this very coordinator holds the listening socket: an answer on the port alone could
# come from any program that had it first, and the worker must not enrol there.
deadline=$((SECONDS + 60))
until grep -q "pid=$coordinator_pid," <<<"$(ss -Hltnp "sport = :$port")"; do
  if ! kill -0 "$coordinator_pid" 2>/dev/null; then
    if [ -n "$(ss -Hltn "sport = :$port")" ]; then
      fail "the coordinator could not listen on $listen: another program holds that port. Stop it, or choose another address: LISTEN_ADDR=127.0.0.1:8081 $0"
    fi
    fail "the coordinator stopped at start; its message is above."
  fi
  [ "$SECONDS" -lt "$deadline" ] || fail "the coordinator does not listen on $listen after 60 s."
  sleep 0.1
done

if [ -x "$bin/vorn-worker" ]; then
  (cd "$state" && VORN_ENROLLMENT_TOKEN="$VORN_ENROLLMENT_TOKEN" \
    exec setsid "$bin/vorn-worker" --coordinator "http://$host:$port" --name "local-worker" \
      --identity-file "$state/vorn-identity.json" --gpu-worker "$state/vorn-gpu-worker") &
  worker_pid=$!
fi

cat <<MSG

VORN is running.
  Console:     http://$host:$port/#token=$VORN_API_TOKEN
  API token:   $VORN_API_TOKEN  (also in .vorn/tokens)
  Enrollment:  VORN_ENROLLMENT_TOKEN from .vorn/tokens
  Database:    postgresql://vorn@127.0.0.1:$pgport/vorn  (password in .vorn/pg-password)
  Redis:       127.0.0.1:$redisport  (password in .vorn/redis-password)
Press Ctrl-C to stop.

MSG
# Reached only when a program ends on its own; Ctrl-C goes through the trap above.
status=0
ended=""
wait -n -p ended $worker_pid $coordinator_pid $redis_pid || status=$?
case "$ended" in
  "$worker_pid") what="the worker" ;;
  "$coordinator_pid") what="the coordinator" ;;
  *) what="Redis" ;;
esac
fail "$what ended (status $status); stopping the network."
