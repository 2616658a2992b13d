#!/usr/bin/env bash
# The layering check passes on the source tree and fails, naming each fault
# and no other, on a copy of it with wrong includes and unplaced files in the
# backend, the desktop program, the stand-ins, the benchmarks and the fuzz
# targets; the copy with more files that keep to the table passes.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$(dirname "$here")
check="$here/check_layers.py"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

python3 "$check" "$src" >"$tmp/out" || { cat "$tmp/out"; echo "FAIL: the source tree does not pass"; exit 1; }

vyn=backend/quorv_ai_agent_vyn
inc=quorv_ai_agent_vyn
# file to change (from the source root) | line to add | text the report must hold
cases=(
  "$vyn/common/text/ascii.hpp|#include \"$inc/control/hub/workspace_manager.hpp\"|$vyn/common/text/ascii.hpp:1: common includes control/hub/workspace_manager.hpp of the higher layer control/hub"
  "$vyn/mcp_os/files/tools_fs.cpp|#include \"$inc/mcp_os/server/server.hpp\"|mcp_os/files includes mcp_os/server/server.hpp of the higher layer mcp_os/server"
  "$vyn/control/store/chat_store_rows.cpp|#include \"$inc/control/testing/eventually.hpp\"|production code includes the test code control/testing/eventually.hpp"
  "$vyn/mcp_os/files/tools_fs_test.cpp|#include \"$inc/web/http/server.hpp\"|test code of mcp_os includes web/http/server.hpp of the higher library web"
  "$vyn/control/unplaced/orphan.cpp|// a file in a folder the table does not name|$vyn/control/unplaced/orphan.cpp: in no layer"
  "$vyn/loose.hpp|// the package root holds folders only|$vyn/loose.hpp: in no layer"
  "$vyn/control/session/send/send_made_up.cpp|#include \"$inc/control/session/chat_controller.hpp\"|control/session/send/send_made_up.cpp:1: control/session/send includes control/session/chat_controller.hpp of the higher layer control/session/owner"
  "$vyn/control/session/watch/event_made_up.cpp|#include \"$inc/control/session/live/live_run_detail.hpp\"|control/session/watch/event_made_up.cpp:1: control/session/watch includes control/session/live/live_run_detail.hpp of the layer control/session/live beside it"
  "$vyn/control/session/shared/live_claim.hpp|#include \"$inc/control/session/live/live_run_detail.hpp\"|control/session/shared/live_claim.hpp:1: control/session/shared includes control/session/live/live_run_detail.hpp of the higher layer control/session/live"
  "$vyn/control/session/send/send_made_up.cpp|#include \"$inc/control/session/live/live_run.hpp\"|control/session/send/send_made_up.cpp:1: control/session/send includes control/session/live/live_run.hpp of the layer control/session/live beside it"
  # The backend reaches the stand-ins only from its tests, through their test support.
  "$vyn/web/http/server.cpp|#include \"stand_ins/testing/stand_in_test_support.hpp\"|$vyn/web/http/server.cpp:1: web/http includes tools/stand_ins/testing/stand_in_test_support.hpp of stand_ins/testing, which the tree $vyn/ does not reach"
  "$vyn/tunnel/client_integration_test.cpp|#include \"stand_ins/router/router.hpp\"|$vyn/tunnel/client_integration_test.cpp:1: test code of tunnel includes tools/stand_ins/router/router.hpp of stand_ins/router, which the tree $vyn/ does not reach"
  "backend/entry.cpp|#include \"$inc/control/hub/workspace_manager.hpp\"|backend/entry.cpp:1: programs includes $vyn/control/hub/workspace_manager.hpp of control/hub, which the tree backend/ does not reach"
  # The desktop program: its own layers, and of the backend only what its tree reaches.
  "desktop/launch.cpp|#include \"$inc/control/hub/workspace_manager.hpp\"|desktop/launch.cpp:1: desktop/program includes $vyn/control/hub/workspace_manager.hpp of control/hub, which the tree desktop/ does not reach"
  "desktop/app/window.cpp|#include \"$inc/web/ui/ui_transport.hpp\"|desktop/app/window.cpp:1: desktop/app includes $vyn/web/ui/ui_transport.hpp of web/ui, which the tree desktop/ does not reach"
  "desktop/assets/asset_table.cpp|#include \"desktop/app/window.hpp\"|desktop/assets/asset_table.cpp:1: desktop/assets includes app/window.hpp of the higher layer desktop/app"
  "desktop/launch.cpp|#include \"$inc/common/testing/scoped_env.hpp\"|desktop/launch.cpp:1: production code includes the test code $vyn/common/testing/scoped_env.hpp"
  "desktop/app/window_integration_test.cpp|#include \"stand_ins/router/router.hpp\"|desktop/app/window_integration_test.cpp:1: test code of desktop/app includes tools/stand_ins/router/router.hpp of stand_ins/router, which the tree desktop/ does not reach"
  "desktop/unplaced/orphan.cpp|// a file in a folder the table does not name|desktop/unplaced/orphan.cpp: in no layer"
  # The stand-ins: their own layers, and of the backend only the toolkit and the HTTP server.
  "tools/stand_ins/router/router.cpp|#include \"$inc/mcp_os/files/tools_fs.hpp\"|tools/stand_ins/router/router.cpp:1: stand_ins/router includes $vyn/mcp_os/files/tools_fs.hpp of mcp_os/files, which the tree tools/stand_ins/ does not reach"
  "tools/stand_ins/server/tls.cpp|#include \"stand_ins/identity/identity.hpp\"|tools/stand_ins/server/tls.cpp:1: stand_ins/server includes identity/identity.hpp of the layer stand_ins/identity beside it"
  "tools/stand_ins/server/tls.cpp|#include \"stand_ins/router/router.hpp\"|tools/stand_ins/server/tls.cpp:1: stand_ins/server includes router/router.hpp of the higher layer stand_ins/router"
  "tools/stand_ins/router/frames.cpp|#include \"stand_ins/testing/tunnel_test_client.hpp\"|production code includes the test code testing/tunnel_test_client.hpp"
  "tools/other/orphan.cpp|// a file in a folder the table does not name|tools/other/orphan.cpp: in no layer"
  "tools/stand_ins/router/made_up.ipp|#include \"$inc/control/store/chat_store.hpp\"|tools/stand_ins/router/made_up.ipp:1: stand_ins/router includes $vyn/control/store/chat_store.hpp of control/store"
  # The benchmarks and the fuzz targets: of the backend only what their trees reach.
  "bench/control/made_up_bench.cpp|#include \"$inc/control/session/send/send_queue.hpp\"|bench/control/made_up_bench.cpp:1: test code of bench includes $vyn/control/session/send/send_queue.hpp of control/session/send, which the tree bench/ does not reach"
  "fuzz/json_loads_fuzz.cpp|#include \"$inc/control/hub/workspace_manager.hpp\"|fuzz/json_loads_fuzz.cpp:1: test code of fuzz includes $vyn/control/hub/workspace_manager.hpp of control/hub, which the tree fuzz/ does not reach"
)
# file to add (from the source root) | its text: each keeps to the table
clean=(
  "$vyn/control/session/send/send_made_up.cpp|#include \"$inc/control/session/send/send_queue.hpp\"\n\n#include \"$inc/control/session/shared/live_claim.hpp\"\n#include \"$inc/control/session/shared/session_detail.hpp\""
  "$vyn/control/session/chat_made_up.cpp|#include \"$inc/control/session/chat_controller.hpp\"\n#include \"$inc/control/session/live/live_run_detail.hpp\""
  "desktop/app/made_up_test.cpp|#include \"stand_ins/testing/stand_in_test_support.hpp\"\n#include \"$inc/common/testing/scoped_env.hpp\"\n#include \"testing/window_backend.hpp\"\n#include \"desktop/assets/asset_table.hpp\""
  "desktop/made_up.cpp|#include \"desktop/app/window.hpp\"\n#include \"$inc/web/http/app.hpp\"\n#include \"$inc/paths/paths.hpp\""
  "tools/stand_ins/router/made_up.cpp|#include \"stand_ins/server/server.hpp\"\n#include \"stand_ins/identity/identity.hpp\"\n#include \"$inc/web/http/http.hpp\"\n#include \"$inc/common/text/text.hpp\""
  "bench/control/made_up_bench.cpp|#include \"timing.hpp\"\n#include \"$inc/control/testing/hub_harness.hpp\"\n#include \"$inc/control/hub/workspace_manager.hpp\""
)
# One copy of the tree. The faults go in a few rounds, each changing every
# file at most once, and the check runs once a round: it must fail, report
# each fault of the round and no other; the clean files go in one round that
# must pass. Every change is put back after its round.
tree="$tmp/tree"
mkdir -p "$tree"
cp -r "$src/backend" "$src/desktop" "$src/tools" "$src/bench" "$src/fuzz" "$tree/"
changed=()
# change FILE TEXT: FILE of the copy gets TEXT in front (a new file: TEXT alone)
change() {
  local saved="$tmp/saved.${#changed[@]}"
  mkdir -p "$(dirname "$tree/$1")"
  if [[ -f "$tree/$1" ]]; then cp "$tree/$1" "$saved"; else rm -f "$saved"; fi
  { printf '%b\n' "$2"; cat "$saved" 2>/dev/null || true; } >"$tree/$1"
  changed+=("$1")
}
restore_all() {
  local i
  for i in "${!changed[@]}"; do
    if [[ -f "$tmp/saved.$i" ]]; then mv "$tmp/saved.$i" "$tree/${changed[$i]}"; else rm -f "$tree/${changed[$i]}"; fi
  done
  changed=()
}
failed=0
pending=("${cases[@]}")
while ((${#pending[@]})); do
  later=()
  wants=()
  declare -A taken=()
  for entry in "${pending[@]}"; do
    IFS='|' read -r file line want <<<"$entry"
    if [[ -n "${taken[$file]:-}" ]]; then later+=("$entry"); continue; fi
    taken[$file]=1
    change "$file" "$line"
    wants+=("$want")
  done
  unset taken
  status=0
  python3 "$check" "$tree" >"$tmp/out" || status=$?
  round_failed=0
  if [[ $status -ne 1 ]] || ! grep -qxF "${#wants[@]} fault(s) against the layering (backend/layers.txt)" "$tmp/out"; then
    echo "FAIL: a round of ${#wants[@]} faults (${changed[*]}): exit $status, expected exactly that many reported"
    round_failed=1
  fi
  for want in "${wants[@]}"; do
    if ! grep -qF "$want" "$tmp/out"; then
      echo "FAIL: expected a report holding: $want"
      round_failed=1
    fi
  done
  if ((round_failed)); then
    echo "the check said:"
    cat "$tmp/out"
    failed=1
  fi
  restore_all
  pending=("${later[@]}")
done
for entry in "${clean[@]}"; do
  IFS='|' read -r file text <<<"$entry"
  change "$file" "$text"
done
status=0
python3 "$check" "$tree" >"$tmp/out" || status=$?
if [[ $status -ne 0 ]]; then
  echo "FAIL: the clean files (${changed[*]}): exit $status, expected to pass"
  cat "$tmp/out"
  failed=1
fi
restore_all
[[ $failed -eq 0 ]] && echo "layering check: source tree passes, ${#cases[@]} faults caught, ${#clean[@]} clean files pass"
exit $failed
