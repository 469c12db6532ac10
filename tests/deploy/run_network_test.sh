#!/usr/bin/env bash
# Runs scripts/run-network.sh as an operator would, with the binaries already
# built, in a private folder and on free ports:
#   1. the network comes up; its Redis runs unprivileged and asks for the
#      password kept in the state folder, which the coordinator has;
#   2. Ctrl-C (SIGINT to the script's process group, as a terminal sends it)
#      lets the worker finish the task in hand: one signal reaches it;
#   3. with the coordinator's port held by another program the script fails
#      with a clear message instead of announcing a running network.
# Everything the script started is gone after each run.
#
#   run_network_test.sh <run-network.sh> <bin dir> <fake GPU runner> <fakes dir>
set -euo pipefail

script="$1"
bin="$2"
runner="$3"
fakes="$4"

tmp="$(mktemp -d /tmp/vorn-run-network-test-XXXXXX)"
# Run as root, the script's PostgreSQL runs as `postgres`, which must pass
# through here to reach the state folder.
chmod 711 "$tmp"
state="$tmp/state"
mkdir "$state"
failed=0
fail() {
  echo "FAIL: $*" >&2
  failed=1
}

# Free ports below the ephemeral range, none of them twice.
taken=""
free_port() {
  local p
  for _ in $(seq 1 200); do
    p=$((20000 + RANDOM % 12000))
    case " $taken " in *" $p "*) continue ;; esac
    if [ -z "$(ss -Hltn "sport = :$p")" ]; then
      taken="$taken $p"
      echo "$p"
      return 0
    fi
  done
  echo "no free port" >&2
  exit 1
}
pgport="$(free_port)"
redisport="$(free_port)"
port="$(free_port)"

script_pid=""
holder_pid=""
# Whatever is still up after a failure: the script's own session first, then
# what it started in sessions of their own (found by their ports).
cleanup() {
  if [ -n "$script_pid" ]; then kill -KILL -- "-$script_pid" 2>/dev/null || true; fi
  if [ -n "$holder_pid" ]; then kill -KILL "$holder_pid" 2>/dev/null || true; fi
  for p in $port $redisport; do
    for pid in $(ss -Hltnp "sport = :$p" | grep -o 'pid=[0-9]*' | cut -d= -f2 | sort -u); do
      kill -KILL "$pid" 2>/dev/null || true
    done
  done
  if [ -f "$state/pg/data/postmaster.pid" ]; then
    kill -QUIT "$(head -n 1 "$state/pg/data/postmaster.pid")" 2>/dev/null || true
  fi
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

# Starts the script in a process group of its own, as a terminal's foreground
# job: job control, so that its SIGINT is not ignored as a background job's
# would be. The fake nvidia-smi and GPU runner give the worker a task that
# takes a while.
set -m
cp "$runner" "$state/vorn-gpu-worker"
start_network() {
  : >"$tmp/out"
  : >"$tmp/err"
  env VORN_STATE_DIR="$state" VORN_BIN_DIR="$bin" VORN_PG_PORT="$pgport" \
    VORN_REDIS_PORT="$redisport" LISTEN_ADDR="127.0.0.1:$port" \
    PATH="$fakes:$PATH" FAKE_RUNNER_PROBE_OK=1 FAKE_RUNNER_DELAY_MS=4000 \
    "$script" >"$tmp/out" 2>"$tmp/err" </dev/null &
  script_pid=$!
}

# Waits up to $2 seconds for the script's output to hold $1; false if the
# script ended first or time ran out.
wait_out() {
  local deadline=$((SECONDS + $2))
  until grep -qF -- "$1" "$tmp/out"; do
    kill -0 "$script_pid" 2>/dev/null || return 1
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.2
  done
}

# Waits up to $1 seconds for the script to end; its exit status in $status.
wait_script() {
  local deadline=$((SECONDS + $1))
  while kill -0 "$script_pid" 2>/dev/null && [ "$SECONDS" -lt "$deadline" ]; do sleep 0.2; done
  status=0
  if kill -0 "$script_pid" 2>/dev/null; then
    status=timeout
  else
    wait "$script_pid" || status=$?
  fi
}

show_output() {
  echo "--- output:" >&2
  cat "$tmp/out" >&2
  echo "--- errors:" >&2
  cat "$tmp/err" >&2
}

all_stopped() {
  for p in $port $redisport $pgport; do
    [ -z "$(ss -Hltn "sport = :$p")" ] || fail "$1: port $p still has a listener"
  done
  [ ! -e "$state/pg/data/postmaster.pid" ] || fail "$1: PostgreSQL still runs"
}

# --- 1 and 2: up, Redis, Ctrl-C with a task in hand.
start_network
if ! wait_out "VORN is running." 180; then
  show_output
  fail "the network did not come up"
  exit 1
fi
# shellcheck disable=SC1091
. "$state/tokens"

redis_pid="$(ss -Hltnp "sport = :$redisport" | grep -o 'pid=[0-9]*' | head -n 1 | cut -d= -f2 || true)"
[ -n "$redis_pid" ] || { show_output; fail "nothing listens on the Redis port"; exit 1; }
redis_user="$(ps -o user= -p "$redis_pid" || true)"
if [ "$(id -u)" -eq 0 ]; then
  [ "$redis_user" != root ] || fail "Redis runs as root"
else
  [ "$redis_user" = "$(id -un)" ] || fail "Redis runs as $redis_user"
fi
[ "$(stat -c %a "$state/redis-password")" = 600 ] || fail "redis-password is not private"
password="$(cat "$state/redis-password" 2>/dev/null || true)"
[ "${#password}" -ge 32 ] || fail "the Redis password is short: ${#password} characters"
if [ -n "$password" ] && tr '\0' ' ' <"/proc/$redis_pid/cmdline" | grep -qF -- "$password"; then
  fail "the Redis password is in its command line"
fi
reply="$(redis-cli -p "$redisport" PING 2>&1 || true)"
[[ "$reply" == NOAUTH* ]] || fail "Redis without the password answered: $reply"
reply="$(redis-cli -p "$redisport" SHUTDOWN 2>&1 || true)"
[[ "$reply" == NOAUTH* ]] || fail "Redis SHUTDOWN without the password answered: $reply"

task="$(curl -fsS -H "Authorization: Bearer $VORN_API_TOKEN" -H 'Content-Type: application/json' \
  -d '{"kind":"vector_add_f32","payload":{"a":[1.25,-3.0],"b":[0.5,1.0]}}' \
  "http://127.0.0.1:$port/v1/tasks" | sed -n 's/.*"task_id":"\([0-9a-f-]*\)".*/\1/p' || true)"
[ -n "$task" ] || fail "no task created"
# The coordinator announced it on Redis: it has the password.
published="$(REDISCLI_AUTH="$password" redis-cli -p "$redisport" INFO commandstats |
  sed -n 's/^cmdstat_publish:calls=\([0-9]*\),.*/\1/p' || true)"
[ "${published:-0}" -ge 1 ] || fail "the coordinator published nothing on Redis"

if wait_out "Received task: $task" 60; then
  kill -INT -- "-$script_pid"
  wait_script 120
  [ "$status" = 0 ] || fail "after Ctrl-C the script ended with status $status"
  for line in "Finishing task before stopping: $task" "Task verified: $task" "Worker stopped"; do
    grep -qxF -- "$line" "$tmp/out" || fail "after Ctrl-C the worker did not print \"$line\""
  done
  ! grep -qF "Stopping at once" "$tmp/out" || fail "the worker got a second signal"
  grep -qF "shutting down VORN" "$tmp/err" || fail "the coordinator did not shut down gracefully"
else
  fail "the worker did not take the task"
  kill -INT -- "-$script_pid"
  wait_script 120
fi
[ "$failed" -eq 0 ] || show_output
all_stopped "after Ctrl-C"
script_pid=""

# --- 3: the coordinator's port held by another program.
redis-server --port "$port" --bind 127.0.0.1 --save "" --appendonly no --dir "$tmp" \
  >"$tmp/holder.log" 2>&1 &
holder_pid=$!
deadline=$((SECONDS + 30))
until [ -n "$(ss -Hltn "sport = :$port")" ] || [ "$SECONDS" -ge "$deadline" ]; do sleep 0.1; done
start_network
wait_script 180
if [ "$status" = 0 ] || [ "$status" = timeout ]; then
  fail "with the port taken the script ended with status $status"
fi
grep -qF "another program holds that port" "$tmp/err" ||
  fail "with the port taken the script did not say so"
! grep -qF "VORN is running." "$tmp/out" || fail "with the port taken the script said VORN is running"
[ "$failed" -eq 0 ] || show_output
kill -0 "$holder_pid" 2>/dev/null || fail "the program holding the port was stopped"
kill -TERM "$holder_pid"
wait "$holder_pid" 2>/dev/null || true
holder_pid=""
all_stopped "after the failed start"
script_pid=""

[ "$failed" -eq 0 ] && echo "run-network.sh behaves"
exit "$failed"
