#!/usr/bin/env bash
# Installs what is missing, builds plimo-desktop (with vyn-backend beside it)
# and the cloud stand-ins, starts the stand-ins in demo mode on loopback (a
# local stand-in of the cloud service: router with a scripted agent, identity
# provider, public content site) and opens the desktop window against them;
# plimo-desktop starts vyn-backend itself. Closing the window or Ctrl+C ends
# it all. Without a display it says so and serves vyn-backend on a free
# loopback port instead, printing the address to open in a browser. Extra
# arguments go to `vyn-backend serve` in that case.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

build=build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_CXX_COMPILER="${CXX:-clang++-16}" -DCMAKE_BUILD_TYPE=Release \
  -DPLIMO_BUILD_TESTS=OFF -DPLIMO_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target plimo_desktop_bundle vyn-backend plimo-stand-ins

# The model hub stand-in serves a small speech model of the tests' kind (every
# spoken word comes out as "word"), written here with Debian's python3-onnx.
/usr/bin/python3 backend/quorv_ai_agent_vyn/testing/stt_models.py "$build/stt-demo" >/dev/null

# The stand-ins print "router=...", "identity=..." and then "ready".
stand_ins_out=$(mktemp)
"$build/tools/stand_ins/plimo-stand-ins" --demo --hub-dir "$build/stt-demo/voice" >"$stand_ins_out" &
stand_ins_pid=$!
cleanup() {
  kill "$stand_ins_pid" 2>/dev/null || true
  wait "$stand_ins_pid" 2>/dev/null || true
  rm -f "$stand_ins_out"
}
trap cleanup EXIT
for _ in $(seq 1 100); do
  grep -qx ready "$stand_ins_out" && break
  kill -0 "$stand_ins_pid" 2>/dev/null || { echo "plimo-stand-ins failed to start" >&2; exit 1; }
  sleep 0.1
done
grep -qx ready "$stand_ins_out" || { echo "plimo-stand-ins did not get ready" >&2; exit 1; }
router_url=$(sed -n 's/^router=//p' "$stand_ins_out")
identity_url=$(sed -n 's/^identity=//p' "$stand_ins_out")
content_url=$(sed -n 's/^content=//p' "$stand_ins_out")
hub_url=$(sed -n 's/^hub=//p' "$stand_ins_out")
echo "cloud stand-in router:            ${router_url} (health: ${router_url}/health)"
echo "cloud stand-in identity provider: ${identity_url}"
echo "public content site stand-in:     ${content_url}"

export PLIMO_MCP_ROUTER_URL="$router_url"
export PLIMO_IDENTITY_ISSUER="$identity_url"
export PLIMO_PUBLIC_CONTENT_BASE="$content_url"
export PLIMO_STT_MODEL_REPO_URL="$hub_url"

desktop="$build/desktop/bundle/plimo-desktop"
if [[ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]]; then
  echo "plimo-desktop:                    opening the window (close it, or Ctrl+C, to stop)"
  status=0
  "$desktop" || status=$?
  # 1 is the desktop's own "no window could be opened"; anything else is its end.
  if [[ $status -ne 1 ]]; then exit "$status"; fi
  echo "plimo-desktop could not open a window on this display: serving the page for a browser instead"
else
  echo "no display (DISPLAY and WAYLAND_DISPLAY are unset): serving the page for a browser instead"
fi

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
export PLIMO_LAUNCH_TOKEN="${PLIMO_LAUNCH_TOKEN:-$(python3 -c 'import secrets; print(secrets.token_urlsafe(32))')}"
echo "vyn-backend:                      http://127.0.0.1:${port}/health (with the header X-Plimo-Token: ${PLIMO_LAUNCH_TOKEN})"
echo "vyn-backend: open http://127.0.0.1:${port}/?token=${PLIMO_LAUNCH_TOKEN}"
"$build/backend/vyn-backend" serve --host 127.0.0.1 --port "$port" "$@"
