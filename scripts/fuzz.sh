#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time.
#   scripts/fuzz.sh [seconds per target, default 60]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
build_dir=build-fuzz

CXX=clang++ cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFT_FUZZ=ON
cmake --build "$build_dir" -j "$(nproc)"

for target in "$build_dir"/fuzz/*_fuzz; do
  [ -x "$target" ] || continue
  corpus="$build_dir/corpus/$(basename "$target")"
  mkdir -p "$corpus"
  echo "Fuzzing $(basename "$target") for ${seconds}s"
  "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 "$corpus"
done
