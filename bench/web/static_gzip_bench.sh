#!/usr/bin/env bash
# Compressed static files: the page's own script (app.js of the built page)
# and the page's file nearest 16 KiB, asked for with "Accept-Encoding: gzip,
# br" as the page asks, at 32 and 64 connections, from `vyn-backend serve`
# (the program as it runs, state of its own in a scratch folder, the page
# folder beside it) against nginx serving the same files precompressed
# (gzip_static, one worker; its copies are the backend's own compressed
# answers, so both send the same bytes), in the same run, taking turns.
# Prints requests per second, the 99th percentile, the ratio nginx/backend
# and the machine's load; not part of the test command.
#   bench/web/static_gzip_bench.sh [build dir, default build/h]
# BENCH_BEFORE_SERVER names another build's vyn-backend (an older one)
# measured beside, on the same files. PLIMO_BENCH_SMOKE=1 (the test
# command's one run, whose figures mean nothing) takes 1 s (wrk's least) on
# one connection paced to a request a millisecond, next to no processor time.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/h}
server_bin=$build/backend/vyn-backend
page_dir=$build/backend/static
[[ -x $server_bin && -f $page_dir/app.js ]] || { echo "build vyn-backend and plimo_ui in $build first" >&2; exit 1; }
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

mkdir -p "$work/static" "$work/nginx/logs"
# The page's script and its file nearest 16 KiB (among those the backend
# answers compressed: scripts and style sheets).
small=$(cd "$page_dir" && find . -type f \( -name '*.js' -o -name '*.css' \) -printf '%s %P\n' |
  awk '{d = $1 - 16384; if (d < 0) d = -d; print d, $2}' | sort -n | awk 'NR == 1 {print $2}')
files=(app.js "$small")
for f in "${files[@]}"; do mkdir -p "$work/static/$(dirname "$f")"; cp "$page_dir/$f" "$work/static/$f"; done

port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
nginx_port=$(port)
cat >"$work/nginx/nginx.conf" <<CONF
$(nginx_main_section "$work/nginx" 1024)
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

# `vyn-backend serve` with its own state, cache and token; waits for /health
# and sets started_port. Not run in a subshell, so that its pid reaches the
# cleanup.
start_server() {
  local at token=bench-launch-token-0123456789abcdef
  at=$(port)
  PLIMO_DATA_DIR="$work/state.$2" PLIMO_CACHE_DIR="$work/cache.$2" PLIMO_LAUNCH_TOKEN=$token \
    "$1" serve --host 127.0.0.1 --port "$at" >"$work/server.$2.out" 2>&1 &
  pids+=($!)
  for _ in $(seq 600); do
    [[ $(curl -s -o /dev/null -w '%{http_code}' -H "X-Plimo-Token: $token" "http://127.0.0.1:$at/health") == 200 ]] && break
    sleep 0.05
  done
  started_port=$at
}
start_server "$server_bin" now
plimo_port=$started_port
before_port=""
if [[ -n ${BENCH_BEFORE_SERVER:-} ]]; then
  start_server "$BENCH_BEFORE_SERVER" before
  before_port=$started_port
fi

# nginx's precompressed copies: the backend's own compressed answers.
for f in "${files[@]}"; do
  curl -sf -H 'Accept-Encoding: gzip, br' -o "$work/static/$f.gz" "http://127.0.0.1:$plimo_port/static/$f?v=1"
  touch -r "$work/static/$f" "$work/static/$f.gz"
done
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' &
pids+=($!)
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$nginx_port/static/app.js" >/dev/null && break; sleep 0.05; done

# Both answer compressed, and the same bytes once decoded.
for f in "${files[@]}"; do
  for u in "http://127.0.0.1:$nginx_port/static/$f" "http://127.0.0.1:$plimo_port/static/$f?v=1"; do
    enc=$(curl -s -o /dev/null -D - -H 'Accept-Encoding: gzip, br' "$u" | tr -d '\r' | awk -F': ' 'tolower($1) == "content-encoding" {print $2}')
    [[ $enc == gzip ]] || { echo "$u is not answered compressed" >&2; exit 1; }
    cmp -s <(curl -s --compressed "$u") "$work/static/$f" || { echo "$u decodes to other bytes" >&2; exit 1; }
  done
done

# "REQ_PER_S P99_MS" of one wrk run.
load() {
  local conns=$1 pace=()
  shift
  [[ ${PLIMO_BENCH_SMOKE:-0} == 1 ]] && pace=(-s "$work/pace.lua")
  wrk -t$((conns < 2 ? conns : 2)) -c"$conns" -d"${seconds}"s --latency -H 'Accept-Encoding: gzip, br' "${pace[@]}" "$@" | awk '
    /Requests\/sec/ {rps = $2}
    $1 == "99%" {v = $2; ms = v + 0; if (v ~ /us$/) ms /= 1000; else if (v ~ /[^m]s$/) ms *= 1000; p99 = ms}
    END {printf "%s %.3f\n", rps, p99}'
}

seconds=${BENCH_SECONDS:-5} conn_counts=(32 64)
if [[ ${PLIMO_BENCH_SMOKE:-0} == 1 ]]; then
  seconds=${BENCH_SECONDS:-1} conn_counts=(1)
  echo 'delay = function() return 1 end' >"$work/pace.lua"
fi
for f in "${files[@]}"; do
  for conns in "${conn_counts[@]}"; do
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
