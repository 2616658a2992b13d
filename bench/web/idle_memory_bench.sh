#!/usr/bin/env bash
# Idle memory of `vyn-backend serve` as the page leaves it: one tab attached
# to the UI event stream and three local workspaces added through it (a UI
# session's `workspace_add`, as the page adds one), then IDLE seconds with
# nothing asked. Beside it, in the same round, the same backend idle with no
# tab, and nginx (one worker, master and worker together) idle after one
# answer. Each round is a fresh start of each; the figures are the medians of
# ROUNDS: resident and anonymous KiB (smaps_rollup), and of the backend's
# resident KiB its own code and read-only data. Prints
# figures and the machine's load; not part of the test command.
#   bench/web/idle_memory_bench.sh [build dir, default build/clang] [ROUNDS (5)] [IDLE s (10)]
# BENCH_BEFORE_SERVER names another build's vyn-backend (an older one, say),
# measured with the tab and the three workspaces in the same rounds.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/clang}
rounds=${2:-5}
idle=${3:-10}
server_bin=$build/backend/vyn-backend
[[ -x $server_bin ]] || { echo "build vyn-backend in $build first" >&2; exit 1; }
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
source bench/web/nginx_conf.sh
echo "machine at start: load $(cut -d' ' -f1-3 /proc/loadavg) on $(getconf _NPROCESSORS_ONLN) cpus"

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

token=bench-launch-token-0123456789abcdef
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
rollup() { awk '/^Rss:/ {r=$2} /^Anonymous:/ {a=$2} END {print r, a}' "/proc/$1/smaps_rollup"; }
# The backend's own mappings: resident KiB of its code and of its read-only data.
own_code() {
  awk -v exe="$(readlink "/proc/$1/exe")" '
    /^[0-9a-f]+-[0-9a-f]+ / {own = ($6 == exe); perm = $2}
    own && /^Rss:/ {if (perm ~ /x/) x += $2; else if (perm ~ /^r--/) r += $2}
    END {print x + 0, r + 0}' "/proc/$1/smaps"
}
wait_health() {
  for _ in $(seq 600); do
    [[ $(curl -s -o /dev/null -w '%{http_code}' -H "X-Plimo-Token: $token" "http://127.0.0.1:$1$2") == 200 ]] && return 0
    sleep 0.05
  done
  echo "no 200 on port $1" >&2
  exit 1
}

# start_backend NAME [PROGRAM]: a fresh state; sets port and pid.
start_backend() {
  local name=$1 program=${2:-$server_bin}
  port=$(free_port)
  mkdir -p "$work/$name/home"
  HOME="$work/$name/home" PLIMO_DATA_DIR="$work/$name/state" PLIMO_CACHE_DIR="$work/$name/cache" \
    PLIMO_LAUNCH_TOKEN=$token "$program" serve --host 127.0.0.1 --port "$port" >"$work/$name/serve.out" 2>&1 &
  pid=$!
  pids+=("$pid")
  wait_health "$port" /health
}

# attach_tab_with_workspaces NAME: a session, its event stream, three
# workspaces added one after the other, each waited for on the stream.
attach_tab_with_workspaces() {
  local name=$1 base=http://127.0.0.1:$port sid
  sid=$(curl -sf -H "X-Plimo-Token: $token" -H 'Content-Type: application/json' -d '{}' "$base/api/ui/session" |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["session_id"])')
  curl -sN -H "X-Plimo-Token: $token" "$base/api/ui/events?sid=$sid" >"$work/$name/events" &
  pids+=($!)
  for _ in $(seq 200); do grep -q '"type":"ready"' "$work/$name/events" && break; sleep 0.05; done
  for i in 1 2 3; do
    mkdir -p "$work/$name/ws$i"
    echo "workspace $i" >"$work/$name/ws$i/README.md"
    curl -sf -o /dev/null -H "X-Plimo-Token: $token" -H 'Content-Type: application/json' \
      -d "{\"type\":\"workspace_add\",\"path\":\"$work/$name/ws$i\",\"sid\":\"$sid\"}" "$base/api/ui/cmd"
    local added=0
    for _ in $(seq 200); do
      added=$(grep -o '"workspace_id":"[^"]\+"' "$work/$name/events" | sort -u | wc -l)
      ((added >= i)) && break
      sleep 0.05
    done
    ((added >= i)) || { echo "workspace $i was not added" >&2; exit 1; }
  done
}

stop_all() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  pids=()
}

before_rss=() before_anon=() tab_rss=() tab_anon=() tab_code=() tab_ro=() bare_rss=() bare_anon=() nginx_rss=() nginx_anon=()
for round in $(seq "$rounds"); do
  start_backend "tab$round"
  attach_tab_with_workspaces "tab$round"
  sleep "$idle"
  read -r r a < <(rollup "$pid")
  read -r x ro < <(own_code "$pid")
  tab_rss+=("$r") tab_anon+=("$a") tab_code+=("$x") tab_ro+=("$ro")
  stop_all

  if [[ -n ${BENCH_BEFORE_SERVER:-} ]]; then
    start_backend "before$round" "$BENCH_BEFORE_SERVER"
    attach_tab_with_workspaces "before$round"
    sleep "$idle"
    read -r r a < <(rollup "$pid")
    before_rss+=("$r") before_anon+=("$a")
    stop_all
  fi

  start_backend "bare$round"
  sleep "$idle"
  read -r r a < <(rollup "$pid")
  bare_rss+=("$r") bare_anon+=("$a")
  stop_all

  nd=$work/nginx$round
  mkdir -p "$nd/html" "$nd/logs"
  echo '{}' >"$nd/html/health.json"
  nport=$(free_port)
  { nginx_main_section "$nd" 1024; echo "http { access_log off; server { listen 127.0.0.1:$nport; root $nd/html; } }"; } >"$nd/nginx.conf"
  "$nginx_bin" -p "$nd" -c "$nd/nginx.conf" -g 'daemon off;' &
  pids+=($!)
  wait_health "$nport" /health.json
  sleep "$idle"
  nr=0 na=0
  for p in $(cat "$nd/nginx.pid") $(pgrep -P "$(cat "$nd/nginx.pid")"); do
    read -r r a < <(rollup "$p")
    nr=$((nr + r)) na=$((na + a))
  done
  nginx_rss+=("$nr") nginx_anon+=("$na")
  stop_all
  before_note=""
  ((${#before_rss[@]})) && before_note=", before ${before_rss[-1]} KiB"
  echo "round $round: tab + 3 workspaces ${tab_rss[-1]} KiB (anonymous ${tab_anon[-1]})$before_note, no tab ${bare_rss[-1]} KiB, nginx ${nginx_rss[-1]} KiB; load $(cut -d' ' -f1 /proc/loadavg)"
done

median() { printf '%s\n' "$@" | sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
echo "idle ${idle} s, median of $rounds:"
printf 'tab + 3 workspaces   %s KiB resident (%.2f MB), %s KiB anonymous; own code %s KiB, own read-only data %s KiB\n' \
  "$(median "${tab_rss[@]}")" "$(echo "$(median "${tab_rss[@]}") * 1.024 / 1000" | bc -l)" "$(median "${tab_anon[@]}")" \
  "$(median "${tab_code[@]}")" "$(median "${tab_ro[@]}")"
if ((${#before_rss[@]})); then
  printf 'before, tab + 3 ws   %s KiB resident, %s KiB anonymous\n' "$(median "${before_rss[@]}")" "$(median "${before_anon[@]}")"
fi
printf 'no tab               %s KiB resident, %s KiB anonymous\n' "$(median "${bare_rss[@]}")" "$(median "${bare_anon[@]}")"
printf 'nginx (master+worker) %s KiB resident, %s KiB anonymous\n' "$(median "${nginx_rss[@]}")" "$(median "${nginx_anon[@]}")"
echo "machine at end: load $(cut -d' ' -f1-3 /proc/loadavg)"
