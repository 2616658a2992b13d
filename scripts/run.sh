#!/usr/bin/env bash
# Installs what is missing, builds vyn-backend and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

build=build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DPLIMO_BUILD_TESTS=OFF -DPLIMO_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target vyn-backend
exec "$build/backend/vyn-backend" --help "$@"
