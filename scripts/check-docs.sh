#!/usr/bin/env bash
# Fails when README.md passes 12 KB, a document names a file that is not in
# the tree, or docs/testing.md leaves out a test the build registers (see
# scripts/check_docs.py).
#   scripts/check-docs.sh [SOURCE_ROOT]
set -euo pipefail
exec python3 "$(dirname "$0")/check_docs.py" "$@"
