#!/usr/bin/env bash
# A real DAW keeps the session: headless Ardour (its dummy audio backend, no
# display) runs the LV2 and the VST3 with two crafted loops and settings,
# saves, and new Ardour processes reopen and save the session again. Each
# saved chunk must hold the crafted loops bit for bit with their settings, and
# a reopened session must save the same chunk it was opened with.
# Usage: ardour_session.sh <folder holding TOLV.lv2> <TOLV.vst3 bundle> <LV2 URI>
set -euo pipefail

if ! command -v ardour7-lua >/dev/null 2>&1; then
  echo "ardour_session: skipped, ardour7-lua is not installed (Debian package ardour, see scripts/setup.sh)"
  exit 77
fi

source "$(dirname "$0")/smoke_common.sh"
here=$(cd "$(dirname "$0")/ardour" && pwd)

lv2_folder=$1
vst3_bundle=$(cd "$2" && pwd)
lv2_uri=$3

# Everything the host and the plug-in keep goes into the work folder.
export HOME="$work/home"
export XDG_CONFIG_HOME="$HOME/.config" XDG_CACHE_HOME="$HOME/.cache" XDG_DATA_HOME="$HOME/.local/share"
export TOLV_SETTINGS_DIR="$work/settings"
mkdir -p "$HOME" "$TOLV_SETTINGS_DIR" "$work/lv2"
# Headless. JUCE falls back to display :0 when DISPLAY is unset, and an X
# server that goes away there (another test's Xvfb) would end the plug-in.
export DISPLAY=:65000

export TOLV_ARDOUR_SESSION_DIR="$work/session" TOLV_ARDOUR_SESSION_NAME=tolv TOLV_ARDOUR_LV2_URI="$lv2_uri"

# The LV2 folder holds the plug-in and a preset bundle with the crafted chunk.
ln -s "$(cd "$lv2_folder" && pwd)/TOLV.lv2" "$work/lv2/TOLV.lv2"
/usr/bin/python3 "$here/session_state.py" craft "$work/lv2/tolv-crafted-preset.lv2" ||
  fail "cannot craft the state chunk"
export LV2_PATH="$work/lv2"
export VST3_PATH="${vst3_bundle%/*}"

# Ardour lists a VST3 only once its scanner has seen it.
LD_LIBRARY_PATH=/usr/lib/ardour7 timeout 60 /usr/lib/ardour7/ardour-vst3-scanner "$vst3_bundle" \
  >"$work/vst3-scan.log" 2>&1 || fail "Ardour's VST3 scanner failed"

# In the background, so that a stopped test ends Ardour too.
run_ardour() {
  local step=$1 log="$work/ardour-$1-$2.log"
  start_background "$log" env TOLV_ARDOUR_STEP="$step" timeout 120 ardour7-lua "$here/session.lua" </dev/null
  wait "$last_background" || fail "Ardour ($step) exited with an error"
  background=()
  grep -qx "session.lua: $step ok" "$log" || fail "Ardour ($step) did not finish: see its log"
}
state() { /usr/bin/python3 "$here/session_state.py" "$@"; }

peaks=()
# Usage: expect_sound <step> <run>: both tracks carry the playing loop.
expect_sound() {
  local log="$work/ardour-$1-$2.log" format peak
  for format in LV2 VST3; do
    peak=$(sed -n "s/^session.lua: peak $format //p" "$log")
    [[ $peak =~ ^-?[0-9]+\.[0-9]$ ]] || fail "no output level of the $format track in Ardour's log"
    awk -v peak="$peak" 'BEGIN { exit !(peak > -60) }' ||
      fail "the reopened $format plug-in is silent (peak $peak dB)"
    peaks+=("$format $peak")
  done
}

# 1. A new session: the LV2 takes the crafted preset; the saved session then
#    gets the crafted chunk as the VST3's state.
run_ardour create 1
state extract "$work/session" "$work/created" || fail "the created session holds no TOLV state"
state expect-crafted "$work/created.lv2.chunk" || fail "the LV2 lost the crafted session before the first save"
state inject-vst3 "$work/session" || fail "cannot put the crafted chunk into the saved session"
# From here on the session alone holds the crafted state.
rm -rf "$work/lv2/tolv-crafted-preset.lv2"

# 2. A new process opens it: both formats restore and save the crafted session.
run_ardour reopen 2
expect_sound reopen 2
state extract "$work/session" "$work/reopened" || fail "the reopened session holds no TOLV state"
for format in lv2 vst3; do
  state expect-crafted "$work/reopened.$format.chunk" ||
    fail "the $format plug-in did not bring the crafted session back"
done

# 3. Once more: what a reopened session saves is what it was opened with.
run_ardour reopen 3
expect_sound reopen 3
state extract "$work/session" "$work/again" || fail "the session reopened again holds no TOLV state"
for format in lv2 vst3; do
  state same "$work/reopened.$format.chunk" "$work/again.$format.chunk" ||
    fail "the $format plug-in saved a different session after reopening"
done
echo "ardour session: ok (LV2 and VST3 saved, reopened and saved again by Ardour; output peaks in dB after reopening: ${peaks[*]})"
