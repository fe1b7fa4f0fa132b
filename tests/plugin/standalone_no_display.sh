#!/usr/bin/env bash
# The standalone app started with no display (as over a plain SSH login)
# must say so in one line and exit with a failing status, not crash.
# Usage: standalone_no_display.sh <standalone app>
set -uo pipefail
app=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

check() {
  local label=$1 status=$2 output=$3
  [ "$status" -ne 0 ] || { echo "$label: exited with status 0"; exit 1; }
  [ "$status" -lt 128 ] || { echo "$label: died from a signal (status $status)"; exit 1; }
  [ "$(wc -l <"$output")" -eq 1 ] || { echo "$label: expected one line, got:"; cat "$output"; exit 1; }
  grep -q "needs a graphical display" "$output" || { echo "$label: unclear message:"; cat "$output"; exit 1; }
}

HOME="$work" timeout 20 env -u DISPLAY "$app" >"$work/unset.log" 2>&1
check "DISPLAY unset" $? "$work/unset.log"
# A display number nobody serves.
HOME="$work" DISPLAY=:65001 timeout 20 "$app" >"$work/bad.log" 2>&1
check "DISPLAY unreachable" $? "$work/bad.log"
echo "standalone without a display: ok"
