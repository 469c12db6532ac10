#!/usr/bin/env bash
# GET /healthz of one or more coordinator builds against nginx answering the
# same body with "return 200", under the same wrk command, in one run.
#
#   bench/coordinator/healthz_ab.sh [-r rounds] [-d seconds] [-t threads] [-c conns]
#                                   [-w nginx-workers] build-dir [build-dir ...]
#
# Starts a private PostgreSQL (the coordinator will not start without one),
# every coordinator on a free port and nginx (bench/install-bench-deps.sh
# installs it), then for each round runs wrk against every target in turn,
# the order rotating from round to round so that no target always goes first.
# Prints each run, then the median requests/s per target, its ratio to nginx
# and the coordinator's CPU time per request.
set -euo pipefail

rounds=5 secs=10 threads=4 conns=64 nginx_workers=auto
while getopts "r:d:t:c:w:" opt; do
  case "$opt" in
    r) rounds="$OPTARG" ;;
    d) secs="$OPTARG" ;;
    t) threads="$OPTARG" ;;
    c) conns="$OPTARG" ;;
    w) nginx_workers="$OPTARG" ;;
    *) exit 2 ;;
  esac
done
shift $((OPTIND - 1))
[ "$#" -ge 1 ] || { echo "usage: $0 [-r rounds] [-d seconds] build-dir [build-dir ...]" >&2; exit 2; }

root="$(cd "$(dirname "$0")/../.." && pwd)"
command -v wrk >/dev/null || { echo "wrk is not installed (scripts/install-deps.sh)" >&2; exit 2; }
nginx_bin="$(command -v nginx || true)"
[ -n "$nginx_bin" ] || { echo "nginx is not installed or not on PATH (bench/install-bench-deps.sh)" >&2; exit 2; }
for b in "$@"; do
  [ -x "$b/bin/vorn-coordinator" ] || { echo "no coordinator at $b/bin (build it first)" >&2; exit 2; }
done

. "$root/bench/coordinator/bench_services.sh"
bench_start_database

names=() ports=() cpids=()
for b in "$@"; do
  bench_start_coordinator "$b/bin/vorn-coordinator"
  cpids+=("$coord_pid")
  names+=("$b")
  ports+=("$port")
done

# nginx: the coordinator's body and content type; no access log, as the
# coordinator writes none for health checks.
nport="$(bench_free_port)"
mkdir -p "$state/nginx"
cat >"$state/nginx/nginx.conf" <<CONF
worker_processes $nginx_workers;
daemon off;
pid $state/nginx/nginx.pid;
error_log $state/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $state/nginx;
  proxy_temp_path $state/nginx;
  fastcgi_temp_path $state/nginx;
  uwsgi_temp_path $state/nginx;
  scgi_temp_path $state/nginx;
  server_tokens off;
  keepalive_requests 100000000;
  server {
    listen 127.0.0.1:$nport;
    location = /healthz {
      default_type application/json;
      return 200 '{"service":"vorn-coordinator","status":"ok"}\n';
    }
  }
}
CONF
"$nginx_bin" -p "$state/nginx" -c "$state/nginx/nginx.conf" &
bench_pids+=($!)
bench_wait_up "$nport"
names+=("nginx")
ports+=("$nport")
cpids+=("")

echo "coordinator reply:"
curl -si "http://127.0.0.1:${ports[0]}/healthz" | sed 's/^/  /'
echo "nginx reply:"
curl -si "http://127.0.0.1:$nport/healthz" | sed 's/^/  /'

ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
hz="$(getconf CLK_TCK)"
n="${#names[@]}"
for ((r = 0; r < rounds; r++)); do
  for ((k = 0; k < n; k++)); do
    t=$(((k + r) % n))
    before=0
    [ -n "${cpids[$t]}" ] && before="$(ticks "${cpids[$t]}")"
    out="$(wrk -t"$threads" -c"$conns" -d"${secs}s" "http://127.0.0.1:${ports[$t]}/healthz")"
    rps="$(awk '/Requests\/sec/ {print $2}' <<<"$out")"
    reqs="$(awk '/requests in/ {print $1}' <<<"$out")"
    cpu=""
    if [ -n "${cpids[$t]}" ]; then
      after="$(ticks "${cpids[$t]}")"
      cpu="$(awk -v t=$((after - before)) -v n="$reqs" -v hz="$hz" 'BEGIN { printf "%.1f", t * 1e6 / hz / n }')"
    fi
    echo "round $((r + 1)) ${names[$t]}: $rps requests/s${cpu:+, $cpu us CPU per request} (load $(cut -d' ' -f1 /proc/loadavg))"
    echo "$t $rps ${cpu:-0}" >>"$state/results"
  done
done

median() { sort -g | awk '{a[NR]=$1} END { if (NR % 2) print a[(NR+1)/2]; else printf "%.2f\n", (a[NR/2]+a[NR/2+1])/2 }'; }
nginx_med="$(awk -v t=$((n - 1)) '$1 == t {print $2}' "$state/results" | median)"
echo
echo "wrk -t$threads -c$conns -d${secs}s, $rounds rounds, nginx worker_processes $nginx_workers, nproc $(nproc)"
for ((t = 0; t < n; t++)); do
  med="$(awk -v t=$t '$1 == t {print $2}' "$state/results" | median)"
  lo="$(awk -v t=$t '$1 == t {print $2}' "$state/results" | sort -g | head -1)"
  hi="$(awk -v t=$t '$1 == t {print $2}' "$state/results" | sort -g | tail -1)"
  cpu="$(awk -v t=$t '$1 == t {print $3}' "$state/results" | median)"
  ratio="$(awk -v a="$med" -v b="$nginx_med" 'BEGIN { printf "%.2f", a / b }')"
  line="${names[$t]}: median $med requests/s (min $lo, max $hi), ${ratio}x nginx"
  [ -n "${cpids[$t]}" ] && line="$line, median $cpu us coordinator CPU per request"
  echo "$line"
done
