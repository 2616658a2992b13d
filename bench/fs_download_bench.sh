#!/usr/bin/env bash
# A 1 GB download from GET /api/fs/raw (download=1, the local file answer)
# against curl of the same file from nginx on the same machine, each the
# median of 5 curl runs to /dev/null, the two taking turns. Prints figures
# and the ratio; not part of the test command.
#   bench/fs_download_bench.sh [build dir, default build/test] [size in MiB, default 1024]
# BENCH_BEFORE_SERVER names another build of vyn_web_test_server (an older
# one, say) that is measured beside, in the same run, on the same file.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --bench
build=${1:-build/test}
mib=${2:-1024}
server_bin=$build/backend/quorv_ai_agent_vyn/web/vyn_web_test_server
[[ -x $server_bin ]] || { echo "build vyn_web_test_server in $build first" >&2; exit 1; }
echo "machine at start: load $(cut -d' ' -f1-3 /proc/loadavg) on $(getconf _NPROCESSORS_ONLN) cpus"

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/ws" "$work/nginx/logs"
head -c "$((mib * 1048576))" /dev/urandom >"$work/ws/big.bin"

python3 -c 'import json,sys; json.dump({"workspaces": [{"id": "ws", "path": sys.argv[2]}]}, open(sys.argv[1], "w"))' \
  "$work/workspaces.json" "$work/ws"
# The registry file is consumed when read: the older build gets its own copy.
cp "$work/workspaces.json" "$work/workspaces.before.json"
PLIMO_WORKSPACE_REGISTRY=$work/workspaces.json "$server_bin" "$work/marker" >"$work/server.out" &
pids+=($!)
for _ in $(seq 100); do [[ -s $work/server.out ]] && break; sleep 0.05; done
read -r port token <"$work/server.out"
before_port=""
if [[ -n ${BENCH_BEFORE_SERVER:-} ]]; then
  PLIMO_WORKSPACE_REGISTRY=$work/workspaces.before.json "$BENCH_BEFORE_SERVER" "$work/marker.before" \
    >"$work/server.before.out" &
  pids+=($!)
  for _ in $(seq 100); do [[ -s $work/server.before.out ]] && break; sleep 0.05; done
  read -r before_port before_token <"$work/server.before.out"
fi

nginx_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
user_line=""
[[ $(id -u) -eq 0 ]] && user_line="user root;"
cat >"$work/nginx/nginx.conf" <<CONF
$user_line
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 64; }
http {
  access_log off;
  sendfile on;
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/ws;
  }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' &
pids+=($!)
for _ in $(seq 100); do curl -sf -o /dev/null -r 0-0 "http://127.0.0.1:$nginx_port/big.bin" && break; sleep 0.05; done

fetch() { curl -sf -o /dev/null -w '%{time_total} %{size_download}\n' "$@"; }
plimo=()
nginx_times=()
before=()
download() {
  local t n
  read -r t n <<<"$(fetch -H "X-Plimo-Token: $2" "http://127.0.0.1:$1/api/fs/raw?path=big.bin&download=1&workspace_id=ws")"
  [[ $n -eq $((mib * 1048576)) ]] || { echo "the backend on port $1 sent $n bytes" >&2; exit 1; }
  echo "$t"
}
for _ in 1 2 3 4 5; do
  plimo+=("$(download "$port" "$token")")
  read -r t n <<<"$(fetch "http://127.0.0.1:$nginx_port/big.bin")"
  nginx_times+=("$t")
  [[ -n $before_port ]] && before+=("$(download "$before_port" "$before_token")")
done
median() { printf '%s\n' "$@" | sort -g | sed -n 3p; }
p=$(median "${plimo[@]}")
n=$(median "${nginx_times[@]}")
printf 'download of %s MiB  plimo %s s, nginx %s s (median of 5)\n' "$mib" "$p" "$n"
python3 -c "print(f'  ratio plimo/nginx {$p/$n:.2f}   plimo {$mib/$p:.0f} MiB/s, nginx {$mib/$n:.0f} MiB/s')"
if [[ -n $before_port ]]; then
  b=$(median "${before[@]}")
  printf '  before: %s s (median of 5)\n' "$b"
  python3 -c "print(f'  ratio before/nginx {$b/$n:.2f}   before {$mib/$b:.0f} MiB/s')"
fi
