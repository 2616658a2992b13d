#!/usr/bin/env bash
# The file write routes against baselines measured in the same run:
# - an upload of 50 MiB (POST /api/fs/upload) against the same multipart
#   body POSTed to a route of the same server that reads and drops it, and
#   against `cp` of the file (and `cp` + `sync`, since the upload waits for
#   the disk); with the server's peak resident memory during
#   the upload beside its resident memory before it;
# - a 1 MiB text write (POST /api/fs/write) against `cp` + `sync` of a 1 MiB
#   file.
# Each figure is the median of 5 runs, the contenders taking turns. Prints
# figures and ratios; not part of the test command.
#   bench/fs_upload_bench.sh [build dir, default build/clang]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/clang}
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

mkdir -p "$work/ws" "$work/copies"
head -c 52428800 /dev/urandom >"$work/upload.bin"
python3 -c 'import json,sys; json.dump({"path": "text.txt", "content": "t" * 1048576}, open(sys.argv[1], "w"))' "$work/write.json"
head -c 1048576 /dev/urandom >"$work/text.bin"

python3 -c 'import json,sys; json.dump({"workspaces": [{"id": "ws", "path": sys.argv[2]}]}, open(sys.argv[1], "w"))' \
  "$work/workspaces.json" "$work/ws"
PLIMO_WORKSPACE_REGISTRY=$work/workspaces.json "$server_bin" "$work/marker" >"$work/server.out" &
server=$!
pids+=("$server")
for _ in $(seq 100); do [[ -s $work/server.out ]] && break; sleep 0.05; done
read -r port token <"$work/server.out"
base="http://127.0.0.1:$port"

now() { date +%s.%N; }
# Each run starts with nothing left to flush, so that no run pays for the
# data of the one before it.
timed() { sync; local t0; t0=$(now); "$@" >/dev/null; python3 -c "print($(now) - $t0)"; }
median() { printf '%s\n' "$@" | sort -g | sed -n 3p; }
status() { curl -s -o /dev/null -w '%{http_code}' -H "X-Plimo-Token: $token" "$@"; }
upload() { [[ $(status -F path=up.bin -F "file=@$work/upload.bin" "$base/api/fs/upload?workspace_id=ws") == 200 ]]; }
discard() { [[ $(status -F path=up.bin -F "file=@$work/upload.bin" "$base/discard") == 200 ]]; }
write_text() { [[ $(status -H 'Content-Type: application/json' --data-binary "@$work/write.json" "$base/api/fs/write?workspace_id=ws") == 200 ]]; }
cp_sync() { cp "$work/text.bin" "$work/copies/text.bin" && sync "$work/copies/text.bin"; }
cp_sync_big() { cp "$work/upload.bin" "$work/copies/up.bin" && sync "$work/copies/up.bin"; }
kib() { awk -v k="$1" '$1 == k":" {print $2}' "/proc/$server/status"; }

up=(); dis=(); cps=(); cpss=(); wr=(); cs=()
for i in 1 2 3 4 5; do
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
printf 'upload 50 MiB   %.3f s; POST to a discarding route %.3f s; cp %.3f s; cp + sync %.3f s (medians of 5)\n' \
  "$u" "$d" "$c" "$cy"
python3 -c "print(f'  ratio upload/discard {$u/$d:.2f}, upload/cp {$u/$c:.2f}, upload/(discard + cp + sync) {$u/($d+$cy):.2f}')"
printf 'server memory   %s KiB before the upload, peak %s KiB during it (%s MiB more for a 50 MiB upload)\n' \
  "$rss_before" "$peak" "$(( (peak - rss_before) / 1024 ))"
printf 'text write 1 MiB %.4f s; cp + sync %.4f s (medians of 5)\n' "$w" "$s"
python3 -c "print(f'  ratio write/(cp + sync) {$w/$s:.2f}')"
