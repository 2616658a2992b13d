#!/usr/bin/env bash
# Fails when README.md passes 12 KB or a document names a file that is not in
# the tree (see scripts/check_docs.py).
#   scripts/check-docs.sh [SOURCE_ROOT]
set -euo pipefail
exec python3 "$(dirname "$0")/check_docs.py" "$@"
