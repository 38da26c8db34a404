#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
#   FT_BUILD_DIR   build folder (default: build)
#   FT_WERROR=1    warnings are errors
#   FT_SANITIZE    e.g. address,undefined or thread
#   FT_TEST_LABELS run only the tests whose label matches this regex
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh

build_dir=${FT_BUILD_DIR:-build}
build_type=RelWithDebInfo
if [ -n "${FT_SANITIZE:-}" ]; then
  build_type=Debug
fi

cmake -S . -B "$build_dir" -G Ninja \
  -DCMAKE_BUILD_TYPE="$build_type" \
  -DFT_WERROR="${FT_WERROR:-0}" \
  -DFT_SANITIZE="${FT_SANITIZE:-}"
# The Beast sources need a few GiB each under the sanitizers: keep the parallel jobs
# within the memory.
jobs=$(nproc)
memory_jobs=$(awk '/MemAvailable/ { print int($2 / 1024 / 1024 / 3) }' /proc/meminfo)
if [ "${memory_jobs:-0}" -ge 1 ] && [ "$memory_jobs" -lt "$jobs" ]; then
  jobs=$memory_jobs
fi
cmake --build "$build_dir" -j "$jobs"

ctest_args=(--test-dir "$build_dir" --output-on-failure -j "$(nproc)")
if [ -n "${FT_TEST_LABELS:-}" ]; then
  ctest_args+=(-L "$FT_TEST_LABELS")
fi
ctest "${ctest_args[@]}"
