#!/usr/bin/env bash
# Builds every fuzz target (each fuzz/<name>/ folder) into build-fuzz with clang, libFuzzer and
# the sanitizers, then runs them side by side for SECONDS seconds each (default 20).
# Exits non-zero when a target fails to build or any run ends in a crash, a sanitizer report,
# a time-out or running out of memory; the crashing input is kept in build-fuzz/artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
build_dir=build-fuzz

cmake -S . -B "$build_dir" -G Ninja -DVELMORA_FUZZ=ON -DVELMORA_GTK=OFF -DVELMORA_BENCH=OFF \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/fuzz/toolchain.cmake" >/dev/null
cmake --build "$build_dir" --target fuzzers -j "$(nproc)"

mkdir -p "$build_dir/logs"
pids=() names=()
while read -r exe seeds; do
  [ -n "$exe" ] || continue
  name=$(basename "$exe")
  corpus="$build_dir/corpus/$name" artifacts="$build_dir/artifacts/$name"
  mkdir -p "$corpus" "$artifacts"
  dirs=("$corpus")
  [ -d "$seeds" ] && dirs+=("$seeds")
  # The first folder collects what the run finds; the seeds are only read.
  "$exe" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$artifacts/" "${dirs[@]}" >"$build_dir/logs/$name.log" 2>&1 &
  pids+=($!) names+=("$name")
done <"$build_dir/fuzz/targets.txt"

failed=0
for i in "${!pids[@]}"; do
  if wait "${pids[$i]}"; then
    echo "fuzz ${names[$i]}: ok ($(grep -o 'stat::number_of_executed_units: *[0-9]*' \
      "$build_dir/logs/${names[$i]}.log" | grep -o '[0-9]*$' || echo '?') runs)"
  else
    failed=1
    echo "fuzz ${names[$i]}: FAILED, log: $build_dir/logs/${names[$i]}.log" >&2
    tail -n 40 "$build_dir/logs/${names[$i]}.log" >&2
  fi
done
exit "$failed"
