#!/usr/bin/env bash
# The documents check passes on the source tree and fails, naming the fault,
# on copies of its documents with one fault each (or with a test the build
# registers and docs/testing.md does not name).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$(dirname "$here")
check="$here/check_docs.py"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

python3 "$check" "$src" >"$tmp/out" || { cat "$tmp/out"; echo "FAIL: the source tree does not pass"; exit 1; }

# file to change | line to add (DROP NAME: NAME taken out of the file) | text the report must hold
cases=(
  "README.md|PAD|README.md: "
  "README.md|See [the plan](docs/no-such-page.md).|README.md:1: links to docs/no-such-page.md, which is not in the tree"
  "README.md|Run \`scripts/no-such-script.sh\` first.|README.md:1: names scripts/no-such-script.sh, which is not in the tree"
  "docs/page.md|As [chat.md](chat.md) and [gone](gone.md#top) say.|docs/page.md:1: links to gone.md#top, which is not in the tree"
  "docs/testing.md|DROP UiPageDock|docs/testing.md: does not name the test UiPageDock (ui/CMakeLists.txt registers it)"
  "docs/testing.md|DROP vyn_stt_test|docs/testing.md: does not name the test vyn_stt_test (backend/quorv_ai_agent_vyn/dictation/CMakeLists.txt registers it)"
  "docs/testing.md|DROP BenchSmoke.page|docs/testing.md: does not name the test BenchSmoke.page (bench/CMakeLists.txt registers it)"
  "made_up/CMakeLists.txt|add_test(NAME UiPageMadeUp COMMAND true)|docs/testing.md: does not name the test UiPageMadeUp (made_up/CMakeLists.txt registers it)"
)
failed=0
for entry in "${cases[@]}"; do
  IFS='|' read -r file line want <<<"$entry"
  tree="$tmp/tree"
  rm -rf "$tree"
  mkdir -p "$tree"
  # The tree's folders as links; the documents as copies to change.
  for entry_path in "$src"/*; do
    name=$(basename "$entry_path")
    [[ "$name" == docs || "$name" == README.md ]] && continue
    ln -s "$entry_path" "$tree/$name"
  done
  cp -r "$src/docs" "$tree/docs"
  cp "$src/README.md" "$tree/README.md"
  if [[ "$line" == PAD ]]; then
    head -c 13000 /dev/zero | tr '\0' 'x' >>"$tree/$file"
  elif [[ "$line" == DROP\ * ]]; then
    name=${line#DROP }
    python3 - "$tree/$file" "$name" <<'PY'
import re, sys
path, name = sys.argv[1], sys.argv[2]
text = open(path, encoding="utf-8").read()
open(path, "w", encoding="utf-8").write(
    re.sub(r"(?<![A-Za-z0-9_])" + re.escape(name) + r"(?![A-Za-z0-9_])", "a test", text))
PY
  else
    mkdir -p "$(dirname "$tree/$file")"
    { echo "$line"; cat "$tree/$file" 2>/dev/null || true; } >"$tmp/new"
    mv "$tmp/new" "$tree/$file"
  fi
  status=0
  python3 "$check" "$tree" >"$tmp/out" || status=$?
  if [[ $status -ne 1 ]] || ! grep -qF "$want" "$tmp/out"; then
    echo "FAIL: $file: exit $status, expected a report holding: $want"
    cat "$tmp/out"
    failed=1
  fi
done
[[ $failed -eq 0 ]] && echo "documents check: source tree passes, ${#cases[@]} faults caught"
