#!/usr/bin/env bash
# Fails when an include in backend/, desktop/, tools/, bench/ or fuzz/ runs
# against the layering table backend/layers.txt (see the rules at its top),
# or a source file there belongs to no layer.
#   scripts/check-layers.sh [SOURCE_ROOT]
set -euo pipefail
exec python3 "$(dirname "$0")/check_layers.py" "$@"
