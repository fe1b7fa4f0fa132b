#!/usr/bin/env bash
# Starts the standalone app on a private virtual display (Xvfb), takes a
# screenshot once its editor is up and checks that the app kept running.
# Usage: standalone_smoke.sh <standalone app> <screenshot.png>
set -euo pipefail
source "$(dirname "$0")/smoke_common.sh"

app=$1
screenshot=$2

# Xvfb picks a free display number and writes it to fd 3.
start_background "$work/xvfb.log" Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset \
  3>"$work/display"
for _ in $(seq 100); do
  [ -s "$work/display" ] && break
  sleep 0.1
done
[ -s "$work/display" ] || fail "Xvfb did not start"
export DISPLAY=":$(head -n 1 "$work/display")"

# A private home keeps the app's settings file out of the user's, and the app
# must not start a JACK server of its own.
mkdir "$work/home"
HOME="$work/home" JACK_NO_START_SERVER=1 start_background "$work/app.log" "$app"
app_pid=$last_background

for _ in $(seq 200); do
  grep -q "createEditor" "$work/app.log" && break
  alive "$app_pid" || fail "the app exited during start-up"
  sleep 0.1
done
grep -q "createEditor" "$work/app.log" || fail "the app did not open its editor"
# Give the window time to map and paint.
sleep 2
alive "$app_pid" || fail "the app exited after opening its editor"

# A first start on this machine: the embedded flute went into loop 1 and the
# marker into the default settings folder.
grep -q "First-run embedded flute import loaded\." "$work/app.log" || fail "the first start did not import the flute"
[ -f "$work/home/.config/Application Support/TOLV/first_run_bootstrap.json" ] || fail "the first start wrote no marker"

mkdir -p "$(dirname "$screenshot")"
timeout 30 import -window root "$screenshot" || fail "taking the screenshot failed"
colours=$(identify -format '%k' "$screenshot")
[ "$colours" -gt 2 ] || fail "the screenshot shows no window ($colours colours)"
echo "standalone smoke: ok ($colours colours in $screenshot)"
