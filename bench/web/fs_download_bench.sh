#!/usr/bin/env bash
# A 1 GB download from GET /api/fs/raw (download=1, the local file answer)
# of `vyn-backend serve` (the program as it runs, a local workspace added as
# the page adds one) against curl of the same file from nginx on the same
# machine, each the median of 5 curl runs to /dev/null, the two taking
# turns. Prints figures, the ratio and the machine's load; not part of the
# test command.
#   bench/web/fs_download_bench.sh [build dir, default build/test] [size in MiB, default 1024]
# BENCH_BEFORE_SERVER names another build's vyn-backend (an older one, say)
# that is measured beside, in the same run, on the same file.
# PLIMO_BENCH_SMOKE=1 (the test command's one run) installs nothing.
set -euo pipefail
cd "$(dirname "$0")/../.."
[[ ${PLIMO_BENCH_SMOKE:-0} == 1 ]] || scripts/install-deps.sh --bench
build=${1:-build/test}
mib=${2:-1024}
server_bin=$build/backend/vyn-backend
[[ -x $server_bin ]] || { echo "build vyn-backend in $build first" >&2; exit 1; }
source bench/web/serve_workspace.sh
echo "machine at start: load $(cut -d' ' -f1-3 /proc/loadavg) on $(getconf _NPROCESSORS_ONLN) cpus"

work=$(mktemp -d)
source bench/web/nginx_conf.sh
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/ws" "$work/nginx/logs"
head -c "$((mib * 1048576))" /dev/urandom >"$work/ws/big.bin"

start_serve_with_workspace "$server_bin" now "$work/ws"
port=$serve_port token=$serve_token wid=$serve_wid
before_port=""
if [[ -n ${BENCH_BEFORE_SERVER:-} ]]; then
  start_serve_with_workspace "$BENCH_BEFORE_SERVER" before "$work/ws"
  before_port=$serve_port before_token=$serve_token before_wid=$serve_wid
fi

nginx_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat >"$work/nginx/nginx.conf" <<CONF
$(nginx_main_section "$work/nginx" 64)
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
  read -r t n <<<"$(fetch -H "X-Plimo-Token: $2" "http://127.0.0.1:$1/api/fs/raw?path=big.bin&download=1&workspace_id=$3")"
  [[ $n -eq $((mib * 1048576)) ]] || { echo "the backend on port $1 sent $n bytes" >&2; exit 1; }
  echo "$t"
}
for _ in 1 2 3 4 5; do
  plimo+=("$(download "$port" "$token" "$wid")")
  read -r t n <<<"$(fetch "http://127.0.0.1:$nginx_port/big.bin")"
  nginx_times+=("$t")
  [[ -n $before_port ]] && before+=("$(download "$before_port" "$before_token" "$before_wid")")
done
median() { printf '%s\n' "$@" | sort -g | sed -n 3p; }
p=$(median "${plimo[@]}")
n=$(median "${nginx_times[@]}")
printf 'download of %s MiB  plimo %s s, nginx %s s (median of 5)\n' "$mib" "$p" "$n"
python3 -c "print(f'  ratio plimo/nginx {$p/$n:.2f}   plimo {$mib/$p:.0f} MiB/s, nginx {$mib/$n:.0f} MiB/s')"
echo "machine at the end: load $(cut -d' ' -f1-3 /proc/loadavg)"
if [[ -n $before_port ]]; then
  b=$(median "${before[@]}")
  printf '  before: %s s (median of 5)\n' "$b"
  python3 -c "print(f'  ratio before/nginx {$b/$n:.2f}   before {$mib/$b:.0f} MiB/s')"
fi
