#!/usr/bin/env bash
# Drives the standalone app's real window on a virtual display with a
# private dummy JACK server: a click on the selected circle's rim jumps the
# playhead (the notch moves there), the theme button switches the theme and
# the full-screen button fills the screen.
# Screenshots are kept next to the given path.
# Usage: standalone_interaction.sh <standalone app> <screenshot prefix>
set -euo pipefail
source "$(dirname "$0")/smoke_common.sh"

app=$1
prefix=$2
width=600
height=500

export JACK_DEFAULT_SERVER=tolv-interaction
export JACK_NO_START_SERVER=1
start_background "$work/jackd.log" jackd -n "$JACK_DEFAULT_SERVER" --no-realtime -d dummy -r 48000 -p 256
timeout 10 jack_wait -w -t 10 >/dev/null 2>&1 || fail "the dummy JACK server did not start"

start_background "$work/xvfb.log" Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset 3>"$work/display"
for _ in $(seq 100); do
  [ -s "$work/display" ] && break
  sleep 0.1
done
[ -s "$work/display" ] || fail "Xvfb did not start"
export DISPLAY=":$(head -n 1 "$work/display")"

mkdir "$work/home"
# Not a first start: the first loop stays empty, its notch at twelve o'clock.
mkdir "$work/settings"
printf '{"default_flute_loaded": true}' >"$work/settings/first_run_bootstrap.json"
TOLV_SETTINGS_DIR="$work/settings" HOME="$work/home" WINDOW_WIDTH=$width WINDOW_HEIGHT=$height start_background "$work/app.log" "$app"
app_pid=$last_background
for _ in $(seq 200); do
  grep -q "createEditor" "$work/app.log" && break
  alive "$app_pid" || fail "the app exited during start-up"
  sleep 0.1
done
sleep 2
alive "$app_pid" || fail "the app exited after opening its editor"

# The editor sits at the bottom of the window, centred between equal borders.
window=$(xdotool search --name '^TOLV$' | head -n 1)
[ -n "$window" ] || fail "no TOLV window"
eval "$(xdotool getwindowgeometry --shell "$window")"
border=$(((WIDTH - width) / 2))
ex=$((X + border))
ey=$((Y + HEIGHT - border - height))

shot() { import -window root "$1" || fail "taking a screenshot failed"; }
pixel() { convert "$1" -format "%[fx:int(255*r)],%[fx:int(255*g)],%[fx:int(255*b)]" -crop "1x1+$2+$3" +repage info:; }
# Share of bright pixels in a 24 x 24 box centred on a point.
bright() { convert "$1" -crop "24x24+$(($2 - 12))+$(($3 - 12))" +repage -colorspace gray -threshold 60% -format "%[fx:mean]" info:; }
# The first bright pixel from a point along a row (dx) or a column (dy).
first_bright() {
  local image=$1 x=$2 y=$3 dx=$4 dy=$5 i
  local r g b
  for i in $(seq 0 260); do
    IFS=, read -r r g b <<<"$(pixel "$image" $((x + i * dx)) $((y + i * dy)))"
    if [ "$r" -ge 200 ] && [ "$g" -ge 200 ] && [ "$b" -ge 200 ]; then
      echo $((x + i * dx)) $((y + i * dy))
      return 0
    fi
  done
  return 1
}

cx=$((ex + width / 2))
cy=$((ey + height / 2))
shot "$prefix-1-start.png"
[ "$(pixel "$prefix-1-start.png" $((ex + 5)) $((ey + height - 5)))" = "0,0,0" ] || fail "the dark theme's background is not black"
right=$(first_bright "$prefix-1-start.png" $((cx + 60)) "$cy" 1 0) || fail "no rim to the right of the centre"
top=$(first_bright "$prefix-1-start.png" "$cx" $((cy - 220)) 0 1) || fail "no rim above the centre"
read -r rx ry <<<"$right"
read -r tx ty <<<"$top"
top_before=$(bright "$prefix-1-start.png" "$tx" "$ty")
right_before=$(bright "$prefix-1-start.png" "$rx" "$ry")

# A click on the rim at three o'clock: the notch jumps from twelve to three.
xdotool mousemove "$rx" "$ry" click 1
sleep 1
shot "$prefix-2-jumped.png"
top_after=$(bright "$prefix-2-jumped.png" "$tx" "$ty")
right_after=$(bright "$prefix-2-jumped.png" "$rx" "$ry")
awk -v a="$top_before" -v b="$top_after" -v c="$right_before" -v d="$right_after" \
  'BEGIN { exit !(b < a && d > c) }' ||
  fail "the notch did not move (top $top_before -> $top_after, right $right_before -> $right_after)"

# The theme button (second in the top bar of the app): dark -> smile.
xdotool mousemove $((ex + 43)) $((ey + 21)) click 1
sleep 1
shot "$prefix-3-smile.png"
[ "$(pixel "$prefix-3-smile.png" $((ex + 5)) $((ey + height - 5)))" = "251,248,204" ] || fail "the theme did not switch to smile"
# The full-screen button (first in the top bar) fills the screen.
xdotool mousemove $((ex + 19)) $((ey + 21)) click 1
sleep 1
shot "$prefix-4-fullscreen.png"
eval "$(xdotool getwindowgeometry --shell "$window")"
[ "${WIDTH}x${HEIGHT}" = "1280x800" ] || fail "full screen left the window at ${WIDTH}x${HEIGHT}"
alive "$app_pid" || fail "the app exited during the interaction"
echo "standalone interaction: ok (screenshots $prefix-*.png)"
