#!/usr/bin/env bash
# Installs what is missing, builds the program and starts it in the current folder
# (received files go into ./Download).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

"$root/scripts/deps.sh"
cmake -S "$root" -B "$root/build-release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DFT_BUILD_TESTS=OFF >/dev/null
cmake --build "$root/build-release" -j "$(nproc)" --target filetransfer
exec "$root/build-release/console/filetransfer"
