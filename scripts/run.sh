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
# Configured once (and again when these settings change); later changes of
# the CMake files are the build's own business: ninja re-runs CMake itself.
configure=(-G Ninja -DCMAKE_CXX_COMPILER="${CXX:-clang++-16}" -DCMAKE_BUILD_TYPE=Release
  -DPLIMO_BUILD_TESTS=OFF -DPLIMO_BUILD_BENCH=OFF)
if [[ ! -f "$build/build.ninja" || "$(cat "$build/.plimo-run-configure" 2>/dev/null)" != "${configure[*]}" ]]; then
  cmake -S . -B "$build" "${configure[@]}" >/dev/null
  printf '%s' "${configure[*]}" >"$build/.plimo-run-configure"
fi
cmake --build "$build" --target plimo_desktop_bundle vyn-backend plimo-stand-ins

# The model hub stand-in serves a small speech model of the tests' kind (every
# spoken word comes out as "word"), written here with Debian's python3-onnx
# (again only when the script that writes it is newer).
stt_script=backend/quorv_ai_agent_vyn/dictation/testing/stt_models.py
if [[ ! -f "$build/stt-demo/voice/model.int8.onnx" || "$stt_script" -nt "$build/stt-demo/voice/model.int8.onnx" ]]; then
  /usr/bin/python3 "$stt_script" "$build/stt-demo" >/dev/null
fi

# The stand-ins keep the cloud's side of the sign-in and the chats (and
# their ports, while free) beside the backend's own state directory (its
# PLIMO_DATA_DIR, else $XDG_STATE_HOME/plimo, else ~/.local/state/plimo), so
# that the next run is still signed in and its chats still answer.
backend_state="${PLIMO_DATA_DIR:-${VYN_DATA_DIR:-${XDG_STATE_HOME:-$HOME/.local/state}/plimo}}"
stand_ins_state="${backend_state%/}-stand-ins"

# The stand-ins print "router=...", "identity=...", "content=...", "hub=..."
# and then "ready"; read as they come, so the window starts the moment
# they serve.
exec {stand_ins_out}< <(exec "$build/tools/stand_ins/plimo-stand-ins" --demo --hub-dir "$build/stt-demo/voice" \
  --state-dir "$stand_ins_state")
stand_ins_pid=$!
cleanup() {
  kill "$stand_ins_pid" 2>/dev/null || true
  # A process substitution is no child of this shell: waited for by hand
  # (bounded), so that its last state is written before the command ends.
  for _ in $(seq 1 100); do kill -0 "$stand_ins_pid" 2>/dev/null || break; sleep 0.05; done
}
trap cleanup EXIT
router_url='' identity_url='' content_url='' hub_url='' ready=''
while IFS= read -r -t 60 line <&"$stand_ins_out"; do
  case "$line" in
    router=*) router_url=${line#router=} ;;
    identity=*) identity_url=${line#identity=} ;;
    content=*) content_url=${line#content=} ;;
    hub=*) hub_url=${line#hub=} ;;
    ready) ready=1; break ;;
  esac
done
desktop="$build/desktop/bundle/plimo-desktop"
if [[ -z "$ready" ]]; then
  stand_ins_status=0
  wait "$stand_ins_pid" || stand_ins_status=$?
  # 3: another plimo-stand-ins holds the state folder, so a first run of this
  # script is still going; nothing of its state has been touched. With a
  # display the desktop hands over to the first window, which comes forward.
  if [[ $stand_ins_status -eq 3 ]]; then
    echo "Plimo is already running (its cloud stand-ins keep $stand_ins_state); close its window, or stop that run, to start afresh" >&2
    if [[ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]]; then exec "$desktop"; fi
    exit 1
  fi
  echo "plimo-stand-ins did not get ready" >&2
  exit 1
fi
echo "cloud stand-in router:            ${router_url} (health: ${router_url}/health)"
echo "cloud stand-in identity provider: ${identity_url}"
echo "public content site stand-in:     ${content_url}"

export PLIMO_MCP_ROUTER_URL="$router_url"
export PLIMO_IDENTITY_ISSUER="$identity_url"
export PLIMO_PUBLIC_CONTENT_BASE="$content_url"
export PLIMO_STT_MODEL_REPO_URL="$hub_url"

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
