#!/usr/bin/env bash
# Installs what is missing, builds vyn-backend and serves it on a free
# loopback port until Ctrl+C. Extra arguments go to `vyn-backend serve`.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

build=build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_CXX_COMPILER="${CXX:-clang++-16}" -DCMAKE_BUILD_TYPE=Release \
  -DPLIMO_BUILD_TESTS=OFF -DPLIMO_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target vyn-backend

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
export PLIMO_LAUNCH_TOKEN="${PLIMO_LAUNCH_TOKEN:-$(python3 -c 'import secrets; print(secrets.token_urlsafe(32))')}"
echo "vyn-backend: open http://127.0.0.1:${port}/?token=${PLIMO_LAUNCH_TOKEN}"
exec "$build/backend/vyn-backend" serve --host 127.0.0.1 --port "$port" "$@"
