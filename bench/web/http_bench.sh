#!/usr/bin/env bash
# HTTP server benchmark on `vyn-backend serve` (the program as it runs: its
# own worker pool, state and cache folders of its own in a scratch folder):
# requests per second and 99th percentile latency on the small /health
# answer at 32 and 64 connections against nginx serving a static file of the
# same size (same machine, same run, nginx with as many workers as the
# backend's server has pool threads, both pinned to the same cores and wrk to
# others, the two taking turns over BENCH_ROUNDS rounds, the median kept),
# cold start of `vyn-backend serve` to its first 200 on /health with a fresh
# state directory against nginx's start to its first answer (median of 20),
# time to the first event byte of an event stream, idle memory, static file
# requests per second against nginx serving the same file, and the time of a
# proxied news request against curl fetching the content stand-in directly
# (median of 100 each), and the page's own static files (the built page's
# folder: single files from 10 KiB to 480 KiB, and every file the page loads
# in turn) at 32 and 64 connections against nginx serving the same folder.
# The first event byte of a stream is measured on the test server's /stream
# (serve has no such route) and printed as a second figure, named so.
# Prints figures, ratios and the machine's load; not part of the test
# command. It builds nothing: the build dir must hold vyn-backend,
# vyn_web_test_server, plimo-stand-ins and the built page (plimo_ui).
#   bench/web/http_bench.sh [build dir, default build/test]
# PLIMO_BENCH_SMOKE=1 (the test command's one run, whose figures mean
# nothing) installs nothing and takes the least of everything: one round of
# 1 s (wrk's least) on one connection paced to a request a millisecond (so
# that its dozen wrk runs cost next to no processor time), app.js alone of
# the page's files, one cold start, a few requests of the latency figures.
# BENCH_PART=static runs only the page's static files; BENCH_BEFORE_SERVER
# names another build of vyn_web_test_server (an older one, say) that is
# measured beside, in the same run, on the same files. BENCH_SERVER_CPUS and
# BENCH_CLIENT_CPUS (taskset lists) choose the servers' cores and wrk's;
# by default the servers take the first of the cores this script may run on,
# as many as the backend's threads, and wrk the rest (all of them when no
# core is left).
set -euo pipefail
cd "$(dirname "$0")/../.."
smoke=${PLIMO_BENCH_SMOKE:-0}
[[ $smoke == 1 ]] || scripts/install-deps.sh --bench
build=${1:-build/test}
part=${BENCH_PART:-all}
server_bin=$build/backend/quorv_ai_agent_vyn/web/vyn_web_test_server
stand_ins_bin=$build/tools/stand_ins/plimo-stand-ins
backend_bin=$(find "$build/backend" -maxdepth 1 -name vyn-backend -type f | head -1)
for f in "$server_bin" "$stand_ins_bin" "$backend_bin" "$build/backend/static/index.html"; do
  [[ -n $f && -e $f ]] || { echo "missing ${f:-vyn-backend}: build vyn-backend vyn_web_test_server plimo-stand-ins plimo_ui in $build first" >&2; exit 1; }
done
page_dir=$(realpath "$build/backend/static")
if [[ $smoke == 1 ]]; then
  rounds=${BENCH_ROUNDS:-1} seconds=${BENCH_SECONDS:-1} conn_counts=(1) cold_rounds=1 latency_runs=5
else
  rounds=${BENCH_ROUNDS:-3} seconds=${BENCH_SECONDS:-5} conn_counts=(32 64) cold_rounds=20 latency_runs=100
fi
load_now() { awk '{print $1, $2, $3}' /proc/loadavg; }
echo "machine at start: load $(load_now) on $(getconf _NPROCESSORS_ONLN) cpus"

# `vyn-backend serve` runs its server on one event loop with a pool of
# HttpServerOptions' worker_threads (read from the source, so that the two
# stay alike); nginx gets as many workers, on the same cores.
backend_threads=$(sed -n 's/^ *std::size_t worker_threads = \([0-9][0-9]*\);.*/\1/p' \
  backend/quorv_ai_agent_vyn/web/http/server.hpp)
[[ -n $backend_threads ]] || { echo "cannot read the server's worker_threads" >&2; exit 1; }
read -r default_server_cpus default_client_cpus <<<"$(python3 - "$backend_threads" <<'PY'
import os, sys
n = int(sys.argv[1])
cpus = sorted(os.sched_getaffinity(0))
server, client = cpus[:n], cpus[n:] or cpus
print(",".join(map(str, server)), ",".join(map(str, client)))
PY
)"
server_cpus=${BENCH_SERVER_CPUS:-$default_server_cpus}
client_cpus=${BENCH_CLIENT_CPUS:-$default_client_cpus}
pin_server=(taskset -c "$server_cpus")
pin_client=(taskset -c "$client_cpus")
echo "backend pool threads $backend_threads, nginx workers $backend_threads; servers on cpus $server_cpus, wrk on $client_cpus"

work=$(mktemp -d)
source bench/web/nginx_conf.sh
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
# The smoke run's pace for wrk (see above).
[[ $smoke == 1 ]] && echo 'delay = function() return 1 end' >"$work/pace.lua"

# The public content site's stand-in, for the proxied news request.
"$stand_ins_bin" --host 127.0.0.1 >"$work/stand_ins.out" &
pids+=($!)
for _ in $(seq 100); do grep -qx ready "$work/stand_ins.out" && break; sleep 0.05; done
content_url=$(sed -n 's/^content=//p' "$work/stand_ins.out")

# A static folder: one script of 16 KiB, served by both servers.
mkdir -p "$work/static"
head -c 16384 /dev/zero | tr '\0' 'x' >"$work/static/app.js"

VYN_WEB_TEST_STATIC_DIR="$work/static" PLIMO_PUBLIC_CONTENT_BASE="$content_url" \
  "${pin_server[@]}" "$server_bin" "$work/marker" >"$work/server.out" &
pids+=($!)
server_pid=$!
for _ in $(seq 100); do [[ -s $work/server.out ]] && break; sleep 0.05; done
read -r port token <"$work/server.out"
url=http://127.0.0.1:$port

test_url=$url
test_port=$port
test_token=$token

# The backend as it runs: `vyn-backend serve` with state of its own.
token=bench-launch-token-0123456789abcdef
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
PLIMO_DATA_DIR="$work/serve-state" PLIMO_CACHE_DIR="$work/serve-cache" PLIMO_LAUNCH_TOKEN=$token \
  PLIMO_PUBLIC_CONTENT_BASE="$content_url" "${pin_server[@]}" "$backend_bin" serve --port "$port" >"$work/serve.out" 2>&1 &
pids+=($!)
server_pid=$!
url=http://127.0.0.1:$port
for _ in $(seq 600); do
  [[ $(curl -s -o /dev/null -w '%{http_code}' -H "X-Plimo-Token: $token" "$url/health") == 200 ]] && break
  sleep 0.05
done
sleep 1
idle_rss_kb=$(awk '/VmRSS/ {print $2}' "/proc/$server_pid/status")
backend_all_threads=$(ls "/proc/$server_pid/task" | wc -l)

curl -s -H "X-Plimo-Token: $token" "$url/health" >"$work/health.json"
size=$(stat -c %s "$work/health.json")
# The page's script or style sheet nearest 16 KiB, served by nginx too: a
# text both send as it is to a client that asks for no coding (a font or an
# image of that size would be bytes of no text type, which neither
# compresses either, but they are not the page's typical file).
static_file=$(cd "$page_dir" && find . -type f \( -name '*.js' -o -name '*.css' \) -printf '%s %P\n' |
  awk '{d = $1 - 16384; if (d < 0) d = -d; print d, $2}' | sort -n | awk 'NR == 1 {print $2}')
cp "$page_dir/$static_file" "$work/static/app.js"

# nginx: as many workers as the backend's pool threads, each with a
# listening socket of its own (reuseport, so that the kernel spreads the
# connections), no access log, the same bytes as a static file.
mkdir -p "$work/nginx/html" "$work/nginx/logs" "$work/gz"
cp "$work/health.json" "$work/nginx/html/health.json"
cp "$work/static/app.js" "$work/nginx/html/app.js"
# Three ports the kernel hands out free at once (the ports beside a free one
# may be taken by other programs on this machine).
read -r nginx_port nginx_page_port nginx_gz_port <<<"$(python3 -c '
import socket
socks = [socket.socket() for _ in range(3)]
for s in socks: s.bind(("127.0.0.1", 0))
print(*(s.getsockname()[1] for s in socks))')"
cat >"$work/nginx/nginx.conf" <<CONF
$(nginx_main_section "$work/nginx" 1024 "$backend_threads")
http {
  access_log off;
  default_type application/json;
  # Its descriptors and their status kept between requests, as the backend
  # keeps the files it served.
  open_file_cache max=1024 inactive=60s;
  open_file_cache_valid 60s;
  sendfile on;
  tcp_nopush on;
  server {
    listen 127.0.0.1:$nginx_port reuseport;
    root $work/nginx/html;
  }
  # The page's folder under /static/, as the backend serves it.
  server {
    listen 127.0.0.1:$nginx_page_port reuseport;
    sendfile on;
    tcp_nopush on;
    default_type application/octet-stream;
    location /static/ { alias $page_dir/; }
  }
  # The same folder with each file's compressed copy beside it (the bytes
  # the backend answers), for clients that take gzip.
  server {
    listen 127.0.0.1:$nginx_gz_port reuseport;
    sendfile on;
    tcp_nopush on;
    gzip_static on;
    default_type application/octet-stream;
    location /static/ { alias $work/gz/; }
  }
}
CONF
"${pin_server[@]}" nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' &
pids+=($!)
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$nginx_port/health.json" >/dev/null && break; sleep 0.05; done
# Both answer the 16 KiB file with the same bytes.
curl -sf -o "$work/nginx.static" "http://127.0.0.1:$nginx_port/app.js"
curl -sf -o "$work/plimo.static" "$url/static/$static_file"
cmp -s "$work/nginx.static" "$work/plimo.static" || { echo "nginx and the backend do not answer $static_file alike" >&2; exit 1; }

# "REQ_PER_S P99_MS" of one wrk run.
load() {
  local conns=$1 pace=()
  shift
  [[ $smoke == 1 && " $* " != *" -s "* ]] && pace=(-s "$work/pace.lua")
  "${pin_client[@]}" wrk -t$((conns < 2 ? conns : 2)) -c"$conns" -d"${seconds}"s --latency "${pace[@]}" "$@" | awk '
    /Requests\/sec/ {rps = $2}
    $1 == "99%" {v = $2; ms = v + 0; if (v ~ /us$/) ms /= 1000; else if (v ~ /[^m]s$/) ms *= 1000; p99 = ms}
    END {printf "%s %.3f\n", rps, p99}'
}
# The page's static files, on `vyn-backend serve` (its page folder is the
# built page's), beside nginx serving the same folder (and the older test
# server build, when named, serving it too):
# requests per second at 32 and 64 connections, each file alone, then every
# file the page loads, in turn.
# The 16 KiB file of the first figures is among them, as it is and compressed.
default_page_files="app.css i18n.js app.js vendor/xterm.js $static_file"
[[ $smoke == 1 ]] && default_page_files=app.js
page_paths=(${BENCH_PAGE_FILES:-$default_page_files})
page_static() {
  local page_port page_token before_port="" before_token=""
  start_page_server() {
    VYN_WEB_TEST_STATIC_DIR="$page_dir" "${pin_server[@]}" "$1" "$work/marker.$2" >"$work/page.$2.out" &
    pids+=($!)
    for _ in $(seq 100); do [[ -s $work/page.$2.out ]] && break; sleep 0.05; done
  }
  page_port=$port
  if [[ -n ${BENCH_BEFORE_SERVER:-} ]]; then
    start_page_server "$BENCH_BEFORE_SERVER" before
    read -r before_port before_token <"$work/page.before.out"
  fi
  # Every file the index page names, as it names them (versioned or not).
  (cd "$page_dir" && grep -o '/static/[^"?]*\(?v=[^"]*\)\?"' index.html | tr -d '"' | sort -u |
    while read -r p; do f=${p#/static/}; [[ -f ${f%%\?*} ]] && echo "$p"; done) >"$work/page_paths"
  cat >"$work/page.lua" <<LUA
local paths = {}
for line in io.lines("$work/page_paths") do paths[#paths + 1] = line end
local i = 0
request = function()
  i = i % #paths + 1
  return wrk.format("GET", paths[i])
end
$(cat "$work/pace.lua" 2>/dev/null)
LUA
  # Both answer the same bytes (a mistake here would measure a 404).
  for p in $(cat "$work/page_paths") "${page_paths[@]/#//static/}"; do
    curl -sf -o "$work/nginx.body" "http://127.0.0.1:$nginx_page_port$p" || true
    curl -sf -o "$work/plimo.body" "http://127.0.0.1:$page_port$p" || true
    [[ -s $work/nginx.body ]] && cmp -s "$work/nginx.body" "$work/plimo.body" ||
      { echo "nginx and the backend do not answer $p alike" >&2; exit 1; }
  done
  # The compressed copies nginx is given: the backend's own answers to a
  # client that takes gzip, so that both send the same bytes.
  cp -r "$page_dir/." "$work/gz/"
  (cd "$page_dir" && find . -type f -printf '%P\n') | while read -r f; do
    curl -sf -H 'Accept-Encoding: gzip, br' -D "$work/gz.head" -o "$work/gz.body" "http://127.0.0.1:$page_port/static/$f" || continue
    grep -qi '^content-encoding: gzip' "$work/gz.head" && cp "$work/gz.body" "$work/gz/$f.gz"
    true
  done
  # Each figure is the median of BENCH_ROUNDS runs (3), the servers taking
  # turns within each round; the compressed runs send the page's own
  # Accept-Encoding.
  for enc in plain gzip; do
  local wrk_enc=() nginx_at=$nginx_page_port
  if [[ $enc == gzip ]]; then
    wrk_enc=(-H 'Accept-Encoding: gzip, br')
    nginx_at=$nginx_gz_port
    for p in $(cat "$work/page_paths") "${page_paths[@]/#//static/}"; do
      curl -sf "${wrk_enc[@]}" -o "$work/nginx.body" "http://127.0.0.1:$nginx_at$p" || true
      curl -sf "${wrk_enc[@]}" -o "$work/plimo.body" "http://127.0.0.1:$page_port$p" || true
      cmp -s "$work/nginx.body" "$work/plimo.body" || { echo "nginx and the backend do not answer $p alike compressed" >&2; exit 1; }
    done
  fi
  for f in "${page_paths[@]}" page; do
    for conns in "${conn_counts[@]}"; do
      local label targets=() args=() runs=()
      if [[ $f == page ]]; then
        label="the page's $(wc -l <"$work/page_paths") files in turn"
        args=(-s "$work/page.lua")
        targets=("http://127.0.0.1:$nginx_at/" "http://127.0.0.1:$page_port/")
        [[ -n $before_port ]] && targets+=("http://127.0.0.1:$before_port/")
      else
        label="$f ($(($(stat -c %s "$page_dir/$f") / 1024)) KiB)"
        targets=("http://127.0.0.1:$nginx_at/static/$f" "http://127.0.0.1:$page_port/static/$f?v=1")
        [[ -n $before_port ]] && targets+=("http://127.0.0.1:$before_port/static/$f?v=1")
      fi
      for _ in $(seq "$rounds"); do
        local line=""
        for t in "${targets[@]}"; do line+="$(load "$conns" "${wrk_enc[@]}" "${args[@]}" "$t") "; done
        runs+=("$line")
      done
      python3 - "$label" "$enc" "$conns" "${runs[@]}" <<'PY'
import statistics, sys
label, enc, conns, runs = sys.argv[1], sys.argv[2], sys.argv[3], [list(map(float, r.split())) for r in sys.argv[4:]]
enc = ", gzip" if enc == "gzip" else ""
med = lambda i: statistics.median(r[i] for r in runs)
n_rps, n_p99, p_rps, p_p99 = med(0), med(1), med(2), med(3)
line = (f"{label}{enc}, {conns} connections: nginx {n_rps:.0f} req/s p99 {n_p99:.2f} ms; "
        f"plimo {p_rps:.0f} req/s p99 {p_p99:.2f} ms; ratio nginx/plimo {n_rps / p_rps:.2f}")
if len(runs[0]) > 4:
    b_rps, b_p99 = med(4), med(5)
    line += f"; before {b_rps:.0f} req/s p99 {b_p99:.2f} ms, ratio nginx/before {n_rps / b_rps:.2f}"
print(line + f" (median of {len(runs)})")
PY
    done
  done
  done
}
if [[ $part == static ]]; then
  page_static
  exit 0
fi

# The median of `rounds` figures ("rps p99" lines on standard input), by rps.
median_pair() { sort -n | awk '{a[NR] = $0} END {print a[int((NR + 1) / 2)]}'; }
declare -A plimo_load nginx_load
for conns in "${conn_counts[@]}"; do
  : >"$work/p.$conns"; : >"$work/n.$conns"
  for _ in $(seq "$rounds"); do
    load "$conns" -H "X-Plimo-Token: $token" "$url/health" >>"$work/p.$conns"
    load "$conns" "http://127.0.0.1:$nginx_port/health.json" >>"$work/n.$conns"
  done
  plimo_load[$conns]=$(median_pair <"$work/p.$conns")
  nginx_load[$conns]=$(median_pair <"$work/n.$conns")
done
: >"$work/ps"; : >"$work/ns"
for _ in $(seq "$rounds"); do
  load "${conn_counts[0]}" "$url/static/$static_file" >>"$work/ps"
  load "${conn_counts[0]}" "http://127.0.0.1:$nginx_port/app.js" >>"$work/ns"
done
read -r static_rps static_p99 <<<"$(median_pair <"$work/ps")"
read -r nginx_static_rps nginx_static_p99 <<<"$(median_pair <"$work/ns")"

# One proxied news request against curl fetching the stand-in directly:
# the median of 100 curl runs each, the two taking turns.
read -r proxy_ms direct_ms <<<"$(python3 - "$url/api/news" "$token" "$content_url/api/news" "$latency_runs" <<'PY'
import statistics, subprocess, sys
proxied, token, direct, runs = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
def once(args):
    out = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code} %{time_total}", *args],
                         capture_output=True, text=True, check=True).stdout.split()
    assert out[0] == "200", out
    return float(out[1]) * 1000
p, d = [], []
for _ in range(runs):
    p.append(once(["-H", f"X-Plimo-Token: {token}", proxied]))
    d.append(once([direct]))
print(f"{statistics.median(p):.3f} {statistics.median(d):.3f}")
PY
)"

# Cold start to the first 200 (bench/web/cold_start.py): medians of 20 starts
# each, the two programs taking turns, and, beside them, the smoke test's two ripgrep searches alone (the floor
# under the first /health answer, which waits for the test's verdict).
read -r plimo_cold_ms nginx_cold_ms cold_load smoke_floor_ms <<<"$(bench/web/cold_start.py "$backend_bin" "$(command -v nginx)" --floor --rounds "$cold_rounds")"

# Time to the first byte: of the first event on a stream, and of nginx's
# answer, each the median of 50 fresh connections.
ttfb() {
  python3 - "$@" <<'PY'
import socket, statistics, sys, time
port, path, token, marker, runs = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4].encode(), int(sys.argv[5])
req = f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Plimo-Token: {token}\r\n\r\n".encode()
times = []
for _ in range(max(runs // 2, 1)):
    s = socket.create_connection(("127.0.0.1", port))
    t0 = time.perf_counter()
    s.sendall(req)
    got = b""
    while marker not in got:
        chunk = s.recv(65536)
        if not chunk:
            break
        got += chunk
    times.append(time.perf_counter() - t0)
    s.close()
print(f"{statistics.median(times) * 1e6:.0f}")
PY
}
stream_ttfb_us=$(ttfb "$test_port" /stream "$test_token" "data: 0" "$latency_runs")
nginx_ttfb_us=$(ttfb "$nginx_port" /health.json "" '"version"' "$latency_runs")

nginx_master_rss=$(awk '/VmRSS/ {print $2}' "/proc/$(cat "$work/nginx/nginx.pid")/status")

printf 'answer size           %s bytes\n' "$size"
for conns in "${conn_counts[@]}"; do
  read -r p_rps p_p99 <<<"${plimo_load[$conns]}"
  read -r n_rps n_p99 <<<"${nginx_load[$conns]}"
  printf '%s connections: plimo GET /health %s req/s p99 %s ms; nginx static file %s req/s p99 %s ms\n' \
    "$conns" "$p_rps" "$p_p99" "$n_rps" "$n_p99"
  python3 -c "print(f'  ratio nginx/plimo req/s {$n_rps/$p_rps:.2f}  plimo/nginx p99 {$p_p99/$n_p99:.2f}')"
done
printf 'cold start to first 200  plimo %s ms, nginx %s ms (median of %s, load average %s)\n' \
  "$plimo_cold_ms" "$nginx_cold_ms" "$cold_rounds" "$cold_load"
python3 -c "print(f'  ratio plimo/nginx {$plimo_cold_ms/$nginx_cold_ms:.2f}')"
printf '  the smoke test'"'"'s two searches alone (from a shell) %s ms: ratio floor/nginx %s\n' "$smoke_floor_ms" \
  "$(python3 -c "print(f'{$smoke_floor_ms/$nginx_cold_ms:.2f}')")"
printf '2nd, test server: first event byte of its /stream %s us (median of %s new streams)\n' "$stream_ttfb_us" "$((latency_runs > 1 ? latency_runs / 2 : 1))"
printf 'nginx first byte      %s us (same measure)\n' "$nginx_ttfb_us"
printf 'idle RSS              %s kB (nginx master %s kB); backend threads in all %s\n' "$idle_rss_kb" \
  "$nginx_master_rss" "$backend_all_threads"
printf 'static file (%s, %s bytes, %s connections): plimo %s req/s p99 %s ms; nginx %s req/s p99 %s ms\n' \
  "$static_file" "$(stat -c %s "$work/static/app.js")" "${conn_counts[0]}" "$static_rps" "$static_p99" "$nginx_static_rps" "$nginx_static_p99"
python3 -c "print(f'  ratio nginx/plimo req/s {$nginx_static_rps/$static_rps:.2f}')"
printf 'news through the proxy %s ms, curl of the stand-in directly %s ms (median of %s)\n' "$proxy_ms" "$direct_ms" "$latency_runs"
python3 -c "print(f'  ratio proxied/direct {$proxy_ms/$direct_ms:.2f}')"
echo "machine after the figures: load $(load_now) on $(getconf _NPROCESSORS_ONLN) cpus"
page_static
