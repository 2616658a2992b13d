#!/usr/bin/env bash
# Compressed static files: the page's own script (app.js of the built page)
# and a 16 KiB script, asked for with "Accept-Encoding: gzip, br" as the page
# asks, at 32 and 64 connections, from the backend's static route against
# nginx serving the same files precompressed (gzip_static, one worker), in
# the same run. Prints requests per second, the 99th percentile and the
# ratio nginx/backend; not part of the test command.
#   bench/static_gzip_bench.sh [build dir, default build/h]
# BENCH_BEFORE_SERVER names another build of vyn_web_test_server (an older
# one) measured beside, on the same files.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/h}
server_bin=$build/backend/quorv_ai_agent_vyn/web/vyn_web_test_server
page_dir=${PLIMO_UI_STATIC_DIR:-$build/backend/static}
[[ -x $server_bin && -f $page_dir/app.js ]] || { echo "build vyn_web_test_server and plimo_ui in $build first" >&2; exit 1; }

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/static" "$work/nginx/logs"
cp "$page_dir/app.js" "$work/static/app.js"
head -c 16384 "$page_dir/app.js" >"$work/static/small.js"
# nginx's precompressed copies, made once, as a build would.
for f in app.js small.js; do gzip -6 -k -c "$work/static/$f" >"$work/static/$f.gz"; done
touch -r "$work/static/app.js" "$work/static/app.js.gz"
touch -r "$work/static/small.js" "$work/static/small.js.gz"

port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
nginx_port=$(port)
user_line=""
[[ $(id -u) -eq 0 ]] && user_line="user root;"
cat >"$work/nginx/nginx.conf" <<CONF
$user_line
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  gzip_static on;
  gzip_vary on;
  types { text/javascript js; }
  charset utf-8;
  charset_types text/javascript;
  server {
    listen 127.0.0.1:$nginx_port;
    location /static/ { alias $work/static/; }
  }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' &
pids+=($!)

start_server() {
  VYN_WEB_TEST_STATIC_DIR="$work/static" "$1" "$work/marker.$2" >"$work/server.$2.out" &
  pids+=($!)
  for _ in $(seq 100); do [[ -s $work/server.$2.out ]] && break; sleep 0.05; done
}
start_server "$server_bin" now
read -r plimo_port _ <"$work/server.now.out"
before_port=""
if [[ -n ${BENCH_BEFORE_SERVER:-} ]]; then
  start_server "$BENCH_BEFORE_SERVER" before
  read -r before_port _ <"$work/server.before.out"
fi
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$nginx_port/static/small.js" >/dev/null && break; sleep 0.05; done

# Both answer compressed, and the same bytes once decoded.
for f in app.js small.js; do
  for u in "http://127.0.0.1:$nginx_port/static/$f" "http://127.0.0.1:$plimo_port/static/$f?v=1"; do
    enc=$(curl -s -o /dev/null -D - -H 'Accept-Encoding: gzip, br' "$u" | tr -d '\r' | awk -F': ' 'tolower($1) == "content-encoding" {print $2}')
    [[ $enc == gzip ]] || { echo "$u is not answered compressed" >&2; exit 1; }
    cmp -s <(curl -s --compressed "$u") "$work/static/$f" || { echo "$u decodes to other bytes" >&2; exit 1; }
  done
done

# "REQ_PER_S P99_MS" of one wrk run.
load() {
  local conns=$1
  shift
  wrk -t2 -c"$conns" -d"${BENCH_SECONDS:-5}"s --latency -H 'Accept-Encoding: gzip, br' "$@" | awk '
    /Requests\/sec/ {rps = $2}
    $1 == "99%" {v = $2; ms = v + 0; if (v ~ /us$/) ms /= 1000; else if (v ~ /[^m]s$/) ms *= 1000; p99 = ms}
    END {printf "%s %.3f\n", rps, p99}'
}

for f in app.js small.js; do
  for conns in 32 64; do
    read -r n_rps n_p99 <<<"$(load "$conns" "http://127.0.0.1:$nginx_port/static/$f")"
    read -r p_rps p_p99 <<<"$(load "$conns" "http://127.0.0.1:$plimo_port/static/$f?v=1")"
    line="$f ($(stat -c %s "$work/static/$f") bytes, $(stat -c %s "$work/static/$f.gz") compressed), $conns connections:"
    line+=" nginx $n_rps req/s p99 $n_p99 ms; plimo $p_rps req/s p99 $p_p99 ms;"
    line+=" ratio nginx/plimo $(python3 -c "print(f'{$n_rps / $p_rps:.2f}')")"
    if [[ -n $before_port ]]; then
      read -r b_rps b_p99 <<<"$(load "$conns" "http://127.0.0.1:$before_port/static/$f?v=1")"
      line+="; before $b_rps req/s p99 $b_p99 ms, ratio nginx/before $(python3 -c "print(f'{$n_rps / $b_rps:.2f}')")"
    fi
    echo "$line (load average $(cut -d' ' -f1 /proc/loadavg))"
  done
done
