#!/usr/bin/env bash
# Drain throughput of two coordinator builds and of the peer job queue, in one
# run, alternating: per round the older build, the newer build, then the peer
# queue's drain (synchronous commit on). The load generator is always the
# newer build's, so both coordinators are measured the same way; each runs on
# its own schema. Prints each run, then the medians and their ratios.
#
#   bench/coordinator/throughput_ab.sh [-r rounds] [-w workers] [-t tasks] [-j jobs] \
#       <older build dir> <newer build dir> <peer-queue.sh>
#
# Build dirs are Release builds with -DVORN_BENCH=ON (the newer one needs
# vorn-loadgen and vorn-coordinator, the older one vorn-coordinator). The peer
# queue's script runs from this checkout's root and needs node, npm and
# PostgreSQL 15; pass "-" to leave it out.
set -euo pipefail

rounds=3 workers=64 tasks=8000 jobs=50000
while getopts "r:w:t:j:" o; do
  case $o in
    r) rounds=$OPTARG ;;
    w) workers=$OPTARG ;;
    t) tasks=$OPTARG ;;
    j) jobs=$OPTARG ;;
    *) exit 2 ;;
  esac
done
shift $((OPTIND - 1))
[ $# -eq 3 ] || { sed -n '2,14p' "$0" >&2; exit 2; }
old=$(cd "$1" && pwd) new=$(cd "$2" && pwd) peer=$3
root=$(cd "$(dirname "$0")/../.." && pwd)

source_of() {  # the source folder a build dir was configured from
  sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$1/CMakeCache.txt"
}
loadgen=$new/bin/vorn-loadgen
for f in "$loadgen" "$old/bin/vorn-coordinator" "$new/bin/vorn-coordinator"; do
  [ -x "$f" ] || { echo "missing $f" >&2; exit 1; }
done

log=$(mktemp -d "${TMPDIR:-/tmp}/vorn-throughput.XXXXXX")
trap 'rm -rf "$log"' EXIT
declare -A rate cpu p50 p99 rss
runs=()

coordinator_run() {  # name build round
  local out=$log/$1-$3.txt
  "$loadgen" --workers "$workers" --tasks "$tasks" --preload --durable \
    --coordinator-bin "$2/bin/vorn-coordinator" --schema "$(source_of "$2")/schema/schema.sql" \
    >"$out" 2>&1 || { cat "$out" >&2; echo "$1 run $3 failed" >&2; exit 1; }
  local line
  line=$(grep "^N=" "$out" | tail -1)
  rate[$1-$3]=$(sed -E 's/.* ([0-9.]+) tasks\/s.*/\1/' <<<"$line")
  cpu[$1-$3]=$(sed -E 's/.*coordinator ([0-9.]+) postgres.*/\1/' <<<"$line" |
    awk -v t="$tasks" '{printf "%.3f", $1 * 1000 / t}')
  p50[$1-$3]=$(sed -E 's/.*claim p50 ([0-9.]+) ms.*/\1/' <<<"$line")
  p99[$1-$3]=$(sed -E 's/.*claim p50 [0-9.]+ ms p99 ([0-9.]+) ms.*/\1/' <<<"$line")
  rss[$1-$3]=$(sed -E 's/.*peak RSS ([0-9.]+) MiB.*/\1/' <<<"$line")
  grep -q " OK$" <<<"$line" || { cat "$out" >&2; echo "$1 run $3 not verified" >&2; exit 1; }
  printf '%-5s #%d  %8.1f tasks/s  coordinator CPU %s ms/task  claim p50 %s p99 %s ms  peak RSS %s MiB\n' \
    "$1" "$3" "${rate[$1-$3]}" "${cpu[$1-$3]}" "${p50[$1-$3]}" "${p99[$1-$3]}" "${rss[$1-$3]}"
}

peer_run() {  # round; true when the peer finished a run
  local out=$log/peer-$1.txt try
  # On a loaded machine a peer worker process sometimes fails to stop in
  # time and the run is void: try again.
  for try in 1 2 3; do
    if (cd "$root" && RUNS=1 SYNCS=on JOBS=$jobs "$peer") >"$out" 2>&1; then
      rate[peer-$1]=$(awk -F'\t' '$1 == "on" {print $2}' "$out" | tail -1)
      printf 'peer  #%d  %8.1f jobs/s\n' "$1" "${rate[peer-$1]}"
      return 0
    fi
    echo "peer #$1: run $try failed ($(grep -m1 -i 'fail' "$out" || true))"
  done
  return 1
}

median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
values() { local k; for k in "${!rate[@]}"; do [[ $k == "$1-"* ]] && printf '%s ' "${rate[$k]}"; done; }
cpus() { local k; for k in "${!cpu[@]}"; do [[ $k == "$1-"* ]] && printf '%s ' "${cpu[$k]}"; done; }

echo "$workers workers, $tasks tasks (--preload --durable); peer: $jobs jobs; $rounds rounds; nproc=$(nproc)"
for r in $(seq "$rounds"); do
  coordinator_run old "$old" "$r"
  coordinator_run new "$new" "$r"
  have_peer=false
  [ "$peer" = - ] || ! peer_run "$r" || have_peer=true
  # Ratios within the round: the machine's load moves all three together.
  if ! $have_peer; then
    awk -v o="${rate[old-$r]}" -v n="${rate[new-$r]}" 'BEGIN {printf "  round %d: new/old %.2f\n", '"$r"', n/o}'
  else
    awk -v o="${rate[old-$r]}" -v n="${rate[new-$r]}" -v p="${rate[peer-$r]}" \
      'BEGIN {printf "  round %d: new/old %.2f  new/peer %.2f  old/peer %.2f\n", '"$r"', n/o, n/p, o/p}'
  fi
done

# shellcheck disable=SC2046
mo=$(median $(values old)) mn=$(median $(values new))
# shellcheck disable=SC2046
co=$(median $(cpus old)) cn=$(median $(cpus new))
echo
echo "median tasks/s: old $mo, new $mn (new/old $(awk -v a="$mn" -v b="$mo" 'BEGIN{printf "%.2f", a/b}'))"
echo "median coordinator CPU ms/task: old $co, new $cn"
if [ -n "$(values peer)" ]; then
  # shellcheck disable=SC2046
  mp=$(median $(values peer))
  echo "median peer jobs/s: $mp (new/peer $(awk -v a="$mn" -v b="$mp" 'BEGIN{printf "%.2f", a/b}'), old/peer $(awk -v a="$mo" -v b="$mp" 'BEGIN{printf "%.2f", a/b}'))"
fi
