#!/usr/bin/env bash
# Runs a command on a virtual display of its own (Xvfb, 1400x900, 24 bits)
# with a session bus of its own, and ends with the command's status.
#   scripts/on-virtual-display.sh COMMAND [ARGS...]
# Any number of these may start at the same moment, from any test run on the
# machine. `xvfb-run -a` guesses a free display number from the lock files in
# /tmp, and two started together can take the same one; a server's own free
# number (-displayfd) can be one whose last server is still shutting down,
# which removes the new server's socket as it goes. So each run holds a lock
# of its own on its number (flock: the kernel lets go of it when the run and
# its server are gone, however they end) and waits for its server's end
# before it lets go.
set -euo pipefail

if (($# == 0)); then
  echo "usage: $0 COMMAND [ARGS...]" >&2
  exit 2
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/plimo-display-XXXXXX")
server=
finish() {
  if [[ -n "$server" ]]; then
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
  rm -rf "$scratch"
}
trap finish EXIT

# Starts a server on display $1 and waits until it accepts clients (it
# names its number with its line's end then) or ends. Bounded: 60 s.
start_server() {
  : >"$scratch/display"
  Xvfb ":$1" -displayfd 3 -screen 0 1400x900x24 -nolisten tcp 3>"$scratch/display" 2>"$scratch/server.log" &
  server=$!
  local ready i
  for ((i = 0; i < 1200; i++)); do
    if IFS= read -r ready <"$scratch/display"; then return 0; fi
    if ! kill -0 "$server" 2>/dev/null; then break; fi
    sleep 0.05
  done
  kill "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
  server=
  return 1
}

# Numbers 100-899, from a random one on; one that another X server holds
# (its own lock file) fails to start and the next is tried, 50 at most.
number=
first=$((100 + RANDOM % 800))
for ((i = 0; i < 50; i++)); do
  n=$((100 + (first - 100 + i) % 800))
  exec {lock}>"/tmp/.plimo-display-$n.lock"
  if flock -n "$lock" && start_server "$n"; then
    number=$n
    break
  fi
  exec {lock}>&-
done 2>/dev/null
if [[ -z "$number" ]]; then
  echo "$0: no virtual display could start:" >&2
  cat "$scratch/server.log" >&2 2>/dev/null || true
  exit 1
fi

status=0
DISPLAY=":$number" dbus-run-session -- "$@" {lock}>&- || status=$?
exit "$status"
