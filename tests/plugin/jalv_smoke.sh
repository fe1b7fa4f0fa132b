#!/usr/bin/env bash
# Runs the LV2 bundle in Debian's jalv under a private dummy JACK server (no
# sound card, no display) and checks that a click played into it comes out.
# Usage: jalv_smoke.sh <folder holding TOLV.lv2> <plugin URI>
set -euo pipefail
source "$(dirname "$0")/smoke_common.sh"

lv2_folder=$1
uri=$2

# A server of our own, so that a user's server is left alone. One fixed name:
# a server that was killed leaves its entry behind, and only a server of the
# same name reclaims it.
export JACK_DEFAULT_SERVER=tolv-smoke
export JACK_NO_START_SERVER=1
export LV2_PATH="$lv2_folder"
# Headless. JUCE falls back to display :0 when DISPLAY is unset, and an X
# server that goes away there (another test's Xvfb) would end the plug-in.
export DISPLAY=:65000
client=tolv

wait_for_port() {
  for _ in $(seq 100); do
    jack_lsp 2>/dev/null | grep -qx "$1" && return 0
    sleep 0.1
  done
  return 1
}

start_background "$work/jackd.log" jackd -n "$JACK_DEFAULT_SERVER" --no-realtime -d dummy -r 48000 -p 256
timeout 10 jack_wait -w -t 10 >/dev/null 2>&1 || fail "the dummy JACK server did not start"

# jalv quits when its standard input ends: a pipe stays open until the end.
mkfifo "$work/stdin"
exec 3<>"$work/stdin"
start_background "$work/jalv.log" jalv -x -n "$client" "$uri" <"$work/stdin" 3>&-
jalv=$last_background
wait_for_port "$client:audio_out_2" || fail "the plug-in's ports did not appear"

start_background "$work/metro.log" jack_metro -n metro --bpm 240 -D 20 -A 0.5 3>&-
wait_for_port metro:240_bpm || fail "the click generator did not start"
jack_connect metro:240_bpm "$client:audio_in_1" || fail "cannot connect the click to the plug-in"
jack_connect metro:240_bpm "$client:audio_in_2" || fail "cannot connect the click to the plug-in"

timeout 20 jack_rec -f "$work/out.wav" -d 2 "$client:audio_out_1" "$client:audio_out_2" \
  >"$work/rec.log" 2>&1 3>&- || fail "recording the plug-in's output failed"

# Peak of the 16-bit recording: the click must come through (gains may change,
# so any level clearly above silence passes).
peak=$(/usr/bin/python3 - "$work/out.wav" <<'PY'
import struct, sys, wave
with wave.open(sys.argv[1]) as w:
    data = w.readframes(w.getnframes())
samples = struct.unpack("<%dh" % (len(data) // 2), data)
print(max((abs(s) for s in samples), default=0))
PY
)
[ "$peak" -gt 16 ] || fail "the plug-in's output is silent (peak $peak)"

# Ending jalv's input makes it quit on its own; it must do so cleanly.
exec 3>&-
for _ in $(seq 100); do
  alive "$jalv" || break
  sleep 0.1
done
alive "$jalv" && fail "jalv did not quit when its input ended"
wait "$jalv" || fail "jalv exited with an error"
echo "jalv smoke: ok (output peak $peak of 32767)"
