#!/usr/bin/env bash
# The layering check passes on the source tree and fails, naming the fault, on
# copies of it with one wrong include (or an unplaced file) each; a copy with
# one more file that keeps to the table passes.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$(dirname "$here")
check="$here/check_layers.py"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

python3 "$check" "$src" >"$tmp/out" || { cat "$tmp/out"; echo "FAIL: the source tree does not pass"; exit 1; }

vyn=backend/quorv_ai_agent_vyn
# file to change | line to add | text the report must hold
cases=(
  "common/text/ascii.hpp|#include \"quorv_ai_agent_vyn/control/hub/workspace_manager.hpp\"|common/text/ascii.hpp:1: common includes control/hub/workspace_manager.hpp of the higher layer control/hub"
  "mcp_os/files/tools_fs.cpp|#include \"quorv_ai_agent_vyn/mcp_os/server/server.hpp\"|mcp_os/files includes mcp_os/server/server.hpp of the higher layer mcp_os/server"
  "control/store/chat_store_rows.cpp|#include \"quorv_ai_agent_vyn/control/testing/eventually.hpp\"|production code includes the test code control/testing/eventually.hpp"
  "mcp_os/files/tools_fs_test.cpp|#include \"quorv_ai_agent_vyn/web/http/server.hpp\"|test code of mcp_os includes web/http/server.hpp of the higher library web"
  "control/unplaced/orphan.cpp|// a file in a folder the table does not name|control/unplaced/orphan.cpp: in no layer"
  "control/session/send/send_made_up.cpp|#include \"quorv_ai_agent_vyn/control/session/chat_controller.hpp\"|control/session/send/send_made_up.cpp:1: control/session/send includes control/session/chat_controller.hpp of the higher layer control/session/owner"
  "control/session/watch/event_made_up.cpp|#include \"quorv_ai_agent_vyn/control/session/live/live_run_detail.hpp\"|control/session/watch/event_made_up.cpp:1: control/session/watch includes control/session/live/live_run_detail.hpp of the layer control/session/live beside it"
  "control/session/live/live_claim.hpp|#include \"quorv_ai_agent_vyn/control/session/live/live_run_detail.hpp\"|control/session/live/live_claim.hpp:1: control/session/components includes control/session/live/live_run_detail.hpp of the higher layer control/session/live"
  "control/session/send/send_made_up.cpp|#include \"quorv_ai_agent_vyn/control/session/live/live_run.hpp\"|control/session/send/send_made_up.cpp:1: control/session/send includes control/session/live/live_run.hpp of the layer control/session/live beside it"
)
# file to add | its text: each keeps to the table
clean=(
  "control/session/send/send_made_up.cpp|#include \"quorv_ai_agent_vyn/control/session/send/send_queue.hpp\"\n\n#include \"quorv_ai_agent_vyn/control/session/live/live_claim.hpp\"\n#include \"quorv_ai_agent_vyn/control/session/session_detail.hpp\""
  "control/session/chat_made_up.cpp|#include \"quorv_ai_agent_vyn/control/session/chat_controller.hpp\"\n#include \"quorv_ai_agent_vyn/control/session/live/live_run_detail.hpp\""
)
failed=0
for entry in "${cases[@]}"; do
  IFS='|' read -r file line want <<<"$entry"
  tree="$tmp/tree"
  rm -rf "$tree"
  mkdir -p "$tree"
  cp -r "$src/backend" "$tree/backend"
  mkdir -p "$(dirname "$tree/$vyn/$file")"
  { echo "$line"; cat "$tree/$vyn/$file" 2>/dev/null || true; } >"$tmp/new"
  mv "$tmp/new" "$tree/$vyn/$file"
  status=0
  python3 "$check" "$tree" >"$tmp/out" || status=$?
  if [[ $status -ne 1 ]] || ! grep -qF "$want" "$tmp/out"; then
    echo "FAIL: $file: exit $status, expected a report holding: $want"
    cat "$tmp/out"
    failed=1
  fi
done
for entry in "${clean[@]}"; do
  IFS='|' read -r file text <<<"$entry"
  tree="$tmp/tree"
  rm -rf "$tree"
  mkdir -p "$tree"
  cp -r "$src/backend" "$tree/backend"
  mkdir -p "$(dirname "$tree/$vyn/$file")"
  printf '%b\n' "$text" >"$tree/$vyn/$file"
  status=0
  python3 "$check" "$tree" >"$tmp/out" || status=$?
  if [[ $status -ne 0 ]]; then
    echo "FAIL: $file: exit $status, expected to pass"
    cat "$tmp/out"
    failed=1
  fi
done
[[ $failed -eq 0 ]] && echo "layering check: source tree passes, ${#cases[@]} faults caught, ${#clean[@]} clean files pass"
exit $failed
