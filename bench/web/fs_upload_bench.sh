#!/usr/bin/env bash
# The file write routes of `vyn-backend serve` (the program as it runs, a
# local workspace added as the page adds one) against baselines measured in
# the same run:
# - an upload of 50 MiB (POST /api/fs/upload) against the same multipart
#   body POSTed to nginx (one worker), which reads and drops it, and
#   against `cp` of the file (and `cp` + `sync`, since the upload waits for
#   the disk); with the server's peak resident memory during
#   the upload beside its resident memory before it;
# - a 1 MiB text write (POST /api/fs/write) against `cp` + `sync` of a 1 MiB
#   file.
# Each figure is the median of 5 runs, the contenders taking turns. Prints
# figures, ratios and the machine's load; not part of the test command.
#   bench/web/fs_upload_bench.sh [build dir, default build/clang]
# PLIMO_BENCH_SMOKE=1 (the test command's one run, whose figures mean
# nothing) uploads 1 MiB instead of 50 and takes each figure once.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/clang}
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

mkdir -p "$work/ws" "$work/copies"
upload_mib=50 runs=5
[[ ${PLIMO_BENCH_SMOKE:-0} == 1 ]] && upload_mib=1 runs=1
head -c $((upload_mib * 1048576)) /dev/urandom >"$work/upload.bin"
python3 -c 'import json,sys; json.dump({"path": "text.txt", "content": "t" * 1048576}, open(sys.argv[1], "w"))' "$work/write.json"
head -c 1048576 /dev/urandom >"$work/text.bin"

start_serve_with_workspace "$server_bin" now "$work/ws"
server=$serve_pid token=$serve_token wid=$serve_wid
base="http://127.0.0.1:$serve_port"

# nginx: one worker, a route that reads the whole body and drops it.
mkdir -p "$work/nginx/logs"
nginx_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat >"$work/nginx/nginx.conf" <<CONF
$(nginx_main_section "$work/nginx" 64)
http {
  access_log off;
  client_max_body_size 0;
  server {
    listen 127.0.0.1:$nginx_port;
    location = /discard { return 200; }
  }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' &
pids+=($!)
for _ in $(seq 100); do curl -sf -o /dev/null -X POST "http://127.0.0.1:$nginx_port/discard" && break; sleep 0.05; done

now() { date +%s.%N; }
# Each run starts with nothing left to flush, so that no run pays for the
# data of the one before it.
timed() { sync; local t0; t0=$(now); "$@" >/dev/null; python3 -c "print($(now) - $t0)"; }
median() { printf '%s\n' "$@" | sort -g | sed -n "$(($# / 2 + 1))p"; }
status() { curl -s -o /dev/null -w '%{http_code}' -H "X-Plimo-Token: $token" "$@"; }
upload() { [[ $(status -F path=up.bin -F "file=@$work/upload.bin" "$base/api/fs/upload?workspace_id=$wid") == 200 ]]; }
discard() { [[ $(status -F path=up.bin -F "file=@$work/upload.bin" "http://127.0.0.1:$nginx_port/discard") == 200 ]]; }
write_text() { [[ $(status -H 'Content-Type: application/json' --data-binary "@$work/write.json" "$base/api/fs/write?workspace_id=$wid") == 200 ]]; }
cp_sync() { cp "$work/text.bin" "$work/copies/text.bin" && sync "$work/copies/text.bin"; }
cp_sync_big() { cp "$work/upload.bin" "$work/copies/up.bin" && sync "$work/copies/up.bin"; }
kib() { awk -v k="$1" '$1 == k":" {print $2}' "/proc/$server/status"; }

up=(); dis=(); cps=(); cpss=(); wr=(); cs=()
for _ in $(seq "$runs"); do
  dis+=("$(timed discard)")
  up+=("$(timed upload)")
  cps+=("$(timed cp "$work/upload.bin" "$work/copies/up.bin")")
  cpss+=("$(timed cp_sync_big)")
  wr+=("$(timed write_text)")
  cs+=("$(timed cp_sync)")
done
cmp -s "$work/upload.bin" "$work/ws/up.bin" || { echo "the stored upload differs" >&2; exit 1; }

# Peak resident memory of one upload: the high-water mark is reset first.
rss_before=$(kib VmRSS)
echo 5 >"/proc/$server/clear_refs"
upload
peak=$(kib VmHWM)

u=$(median "${up[@]}"); d=$(median "${dis[@]}"); c=$(median "${cps[@]}"); cy=$(median "${cpss[@]}")
w=$(median "${wr[@]}"); s=$(median "${cs[@]}")
printf 'upload %s MiB   %.3f s; POST to nginx, which drops the body, %.3f s; cp %.3f s; cp + sync %.3f s (medians of %s)\n' \
  "$upload_mib" "$u" "$d" "$c" "$cy" "$runs"
python3 -c "print(f'  ratio upload/discard {$u/$d:.2f}, upload/cp {$u/$c:.2f}, upload/(discard + cp + sync) {$u/($d+$cy):.2f}')"
printf 'server memory   %s KiB before the upload, peak %s KiB during it (%s MiB more for a %s MiB upload)\n' \
  "$rss_before" "$peak" "$(( (peak - rss_before) / 1024 ))" "$upload_mib"
printf 'text write 1 MiB %.4f s; cp + sync %.4f s (medians of %s)\n' "$w" "$s" "$runs"
python3 -c "print(f'  ratio write/(cp + sync) {$w/$s:.2f}')"
echo "machine at the end: load $(cut -d' ' -f1-3 /proc/loadavg)"
