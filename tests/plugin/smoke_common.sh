# Shared by the smoke scripts (sourced): a private work folder, background
# processes that are always ended (also when the test is stopped on a
# timeout), and failure reports that show every log.

work=$(mktemp -d)
background=()

# Usage: start_background <log> command...   (sets last_background)
# Standard input is passed on: a background command would otherwise read
# /dev/null.
start_background() {
  local log=$1
  shift
  "$@" <&0 >"$log" 2>&1 &
  last_background=$!
  background+=("$last_background")
}

alive() { kill -0 "$1" 2>/dev/null; }

# Ends the processes in the reverse order of their start (clients before the
# server they use), each with a grace period before it is killed.
end_background() {
  local i pid
  for ((i = ${#background[@]} - 1; i >= 0; i--)); do
    pid=${background[i]}
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 50); do
      alive "$pid" || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  background=()
}

cleanup() {
  end_background
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' TERM INT HUP

fail() {
  echo "$(basename "$0"): $*" >&2
  for log in "$work"/*.log; do
    [ -f "$log" ] || continue
    echo "--- $(basename "$log")" >&2
    cat "$log" >&2
  done
  exit 1
}
