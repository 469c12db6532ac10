#!/usr/bin/env bash
# Builds every libFuzzer target with clang and runs each one briefly over its seed corpus, so the
# targets keep compiling and their seeds keep passing. Convention: the target `vorn_<name>_fuzz`
# reads the seeds in fuzz/corpus/<name>/ and, when it exists, the dictionary fuzz/<name>.dict.
# New inputs go to a temporary folder; the seed corpus in the tree is never written.
#   VORN_FUZZ_BUILD_DIR  build folder (default build-fuzz)
#   VORN_FUZZ_SECONDS    run time per target (default 20)
#   VORN_FUZZ_JOBS       parallel build jobs (default: one per CPU)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${VORN_FUZZ_BUILD_DIR:-$root/build-fuzz}"
seconds="${VORN_FUZZ_SECONDS:-20}"

"$root/scripts/install-deps.sh"
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVORN_FUZZ=ON -DVORN_BENCH=OFF -DVORN_WERROR=ON >/dev/null
# Executables only: the instrumented libraries carry the same suffix.
targets=$(ninja -C "$build" -t targets all | sed -n 's|^bin/\(vorn_[A-Za-z0-9_]*_fuzz\): .*|\1|p' | sort -u)
if [ -z "$targets" ]; then
  echo "fuzz-smoke: no fuzz targets found (is clang installed?)" >&2
  exit 1
fi
# shellcheck disable=SC2086
cmake --build "$build" -j"${VORN_FUZZ_JOBS:-$(nproc)}" --target $targets

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failed=0
for target in $targets; do
  name="${target#vorn_}"; name="${name%_fuzz}"
  seeds="$root/fuzz/corpus/$name"
  if [ ! -d "$seeds" ] || [ -z "$(ls -A "$seeds")" ]; then
    echo "fuzz-smoke: $target has no seeds in fuzz/corpus/$name/" >&2
    failed=1
    continue
  fi
  args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
        -artifact_prefix="$work/$name-")
  [ -f "$root/fuzz/$name.dict" ] && args+=(-dict="$root/fuzz/$name.dict")
  mkdir -p "$work/$name"
  echo "fuzz-smoke: $target for ${seconds}s over fuzz/corpus/$name/"
  if ! "$build/bin/$target" "${args[@]}" "$work/$name" "$seeds" >"$work/$name.log" 2>&1; then
    echo "fuzz-smoke: $target FAILED; its log:" >&2
    tail -n 60 "$work/$name.log" >&2
    for crash in "$work/$name"-*; do
      [ -f "$crash" ] && echo "reproducer: $(basename "$crash") = $(base64 -w0 "$crash")" >&2
    done
    failed=1
    continue
  fi
  grep -E '^stat::number_of_executed_units|^Done [0-9]+ runs' "$work/$name.log" | sed 's/^/  /' || true
done
exit "$failed"
