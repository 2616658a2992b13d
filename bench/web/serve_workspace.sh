# Sourced by the file route benchmarks: `vyn-backend serve` as it runs, with
# its own HOME, state and cache in the caller's scratch folder ($work) and a
# local workspace on FOLDER, added the way the page adds one (a UI session's
# `workspace_add`). Sets serve_port, serve_token, serve_pid and serve_wid
# (the workspace's id) and adds the backend and the session's event reader
# to the caller's pids.
#   start_serve_with_workspace PROGRAM NAME FOLDER
start_serve_with_workspace() {
  local program=$1 name=$2 folder=$3 sid
  serve_token=bench-launch-token-0123456789abcdef
  serve_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  mkdir -p "$work/$name/home"
  HOME="$work/$name/home" PLIMO_DATA_DIR="$work/$name/state" PLIMO_CACHE_DIR="$work/$name/cache" \
    PLIMO_LAUNCH_TOKEN=$serve_token "$program" serve --host 127.0.0.1 --port "$serve_port" >"$work/$name/serve.out" 2>&1 &
  serve_pid=$!
  pids+=("$serve_pid")
  local base=http://127.0.0.1:$serve_port
  for _ in $(seq 600); do
    [[ $(curl -s -o /dev/null -w '%{http_code}' -H "X-Plimo-Token: $serve_token" "$base/health") == 200 ]] && break
    sleep 0.05
  done
  sid=$(curl -sf -H "X-Plimo-Token: $serve_token" -H 'Content-Type: application/json' -d '{}' "$base/api/ui/session" |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["session_id"])')
  # Commands go once the session's event stream is open; the workspace's id
  # comes on it, in the "ready" that follows the add.
  curl -sN -H "X-Plimo-Token: $serve_token" "$base/api/ui/events?sid=$sid" >"$work/$name/events" &
  pids+=($!)
  for _ in $(seq 200); do grep -q '"type":"ready"' "$work/$name/events" && break; sleep 0.05; done
  curl -sf -o /dev/null -H "X-Plimo-Token: $serve_token" -H 'Content-Type: application/json' \
    -d "{\"type\":\"workspace_add\",\"path\":\"$folder\",\"sid\":\"$sid\"}" "$base/api/ui/cmd"
  serve_wid=""
  for _ in $(seq 200); do
    serve_wid=$(grep -o '"workspace_id":"[^"]\+"' "$work/$name/events" | head -1 | cut -d'"' -f4)
    [[ -n $serve_wid ]] && break
    sleep 0.05
  done
  [[ -n $serve_wid ]] || { echo "$program: the workspace on $folder was not added" >&2; exit 1; }
}
