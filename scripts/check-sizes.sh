#!/usr/bin/env bash
# Fails when a C++ function in backend/, desktop/ or tools/ is over 150 lines
# or a header over 400, but for what scripts/size-exceptions.txt names.
#   scripts/check-sizes.sh [SOURCE_ROOT]   the check
#   scripts/check-sizes.sh --list          every room over a limit, longest first
set -euo pipefail
exec python3 "$(dirname "$0")/check_sizes.py" "$@"
