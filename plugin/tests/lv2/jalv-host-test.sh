#!/usr/bin/env bash
# The LV2 plug-in in jalv, a JACK host, with its own X11 UI: a JACK server
# of its own on the dummy backend (no sound card), a click generator into the
# plug-in's inputs and a recorder on its outputs. Checks that jalv picks the
# plug-in's UI, that the library's window is shown inside jalv's window at
# the editor's size, that the audio comes out as it went in (the click's
# level on both outputs), and that jalv closes cleanly on Ctrl-C. Run under
# with-xvfb.sh.
#   jalv-host-test.sh <folder holding Zorvane Meter.lv2>
set -euo pipefail

lv2_dir=${1:?usage: jalv-host-test.sh <folder holding Zorvane Meter.lv2>}
# lilv takes LV2_PATH entries as absolute paths.
lv2_dir=$(cd "$lv2_dir" && pwd)
uri=https://halvorn.example/plugins/zorvane-meter
for tool in jalv.gtk3 jackd jack_wait jack_lsp jack_connect jack_metro jack_rec xwininfo ffmpeg; do
  if ! command -v "$tool" >/dev/null; then
    echo "$tool missing: skipped"
    exit 77
  fi
done
[ -n "${DISPLAY:-}" ] || { echo "no DISPLAY: run under with-xvfb.sh" >&2; exit 2; }

work=$(mktemp -d)
pids=()
cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill "${pids[$i]}" 2>/dev/null || true
    wait "${pids[$i]}" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 143' TERM INT

export HOME="$work/home"
mkdir -p "$HOME"
export ZORVA_PREFERENCES_FILE="$work/preferences.json"
# Our own server, which no client may replace by starting one of its own on
# a sound card.
export JACK_DEFAULT_SERVER="zorva-jalv-$$-$RANDOM"
export JACK_NO_START_SERVER=1
# Only the built bundle, not the plug-ins installed on the machine.
export LV2_PATH="$lv2_dir"

fail() {
  echo "FAIL: $*" >&2
  for log in "$work"/*.log; do
    [ -e "$log" ] && { echo "--- $(basename "$log")" >&2; tail -n 30 "$log" >&2; }
  done
  exit 1
}

# Polls until a command succeeds, for at most the given seconds.
wait_for() { # seconds command...
  local deadline=$((SECONDS + $1))
  shift
  until "$@" >/dev/null 2>&1; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.2
  done
}

jackd --no-realtime -n "$JACK_DEFAULT_SERVER" -d dummy -r 48000 -p 256 >"$work/jackd.log" 2>&1 &
pids+=($!)
jack_wait -w -t 30 -s "$JACK_DEFAULT_SERVER" >/dev/null || fail "the JACK server did not start"

jalv.gtk3 -x --jack-name zorva-meter "$uri" >"$work/jalv.log" 2>&1 &
jalv_pid=$!
pids+=($jalv_pid)

has_ports() { [ "$(jack_lsp | grep -c '^zorva-meter:audio_')" -eq 4 ]; }
wait_for 60 has_ports || fail "jalv did not register the plug-in's four audio ports"
grep -q "^UI: *$uri:UI\$" "$work/jalv.log" || fail "jalv did not choose the plug-in's own UI"

# The library's window is the innermost one under jalv's window; shown, it
# is viewable at the editor's base size (scale 1).
library_window() {
  xwininfo -root -tree | awk '
    /"Zorvane Meter": \("jalv.gtk3"/ { inside = 1; next }
    inside && /^     0x/ { inside = 0 }
    inside && match($0, /^ *0x[0-9a-f]+/) {
      depth = index($0, "0x")
      if (depth > deepest) { deepest = depth; id = $1 }
    }
    END { if (id != "") print id }'
}
library_shown() {
  local id
  id=$(library_window)
  [ -n "$id" ] || return 1
  xwininfo -id "$id" >"$work/window.txt" 2>/dev/null || return 1
  grep -q "Map State: IsViewable" "$work/window.txt" \
    && grep -q "Width: 1000$" "$work/window.txt" \
    && grep -q "Height: 720$" "$work/window.txt"
}
wait_for 60 library_shown || { xwininfo -root -tree >"$work/tree.log"; fail "the plug-in's window is not shown inside jalv's"; }

# A click into both inputs, the outputs recorded.
jack_metro -n zorva-click -b 240 -f 1000 -A 0.5 -D 40 >"$work/metro.log" 2>&1 &
pids+=($!)
wait_for 30 sh -c 'jack_lsp | grep -q "^zorva-click:"' || fail "the click generator did not start"
click_port=$(jack_lsp | grep '^zorva-click:' | head -n1)
jack_connect "$click_port" zorva-meter:audio_in_1
jack_connect "$click_port" zorva-meter:audio_in_2
jack_rec -f "$work/out.wav" -d 3 -b 32 zorva-meter:audio_out_1 zorva-meter:audio_out_2 >"$work/rec.log" 2>&1 \
  || fail "recording the plug-in's outputs failed"

# The click's peak (0.5, −6.0 dBFS) on each output.
peaks=""
for channel in 0 1; do
  peak=$(ffmpeg -nostdin -hide_banner -i "$work/out.wav" -af "pan=mono|c0=c$channel,volumedetect" -f null - 2>&1 \
    | sed -n 's/.*max_volume: \(-\{0,1\}[0-9.]*\) dB.*/\1/p')
  [ -n "$peak" ] || fail "no level read from output $((channel + 1))"
  awk -v p="$peak" 'BEGIN { exit !(p > -6.5 && p < -5.5) }' \
    || fail "output $((channel + 1)) peaks at $peak dBFS, the click at -6.0"
  peaks="$peaks $peak"
done

# Ctrl-C: jalv closes its UI and the plug-in and exits.
kill -INT "$jalv_pid"
status=0
for _ in $(seq 1 300); do
  kill -0 "$jalv_pid" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$jalv_pid" 2>/dev/null; then
  fail "jalv did not exit within 30 s of Ctrl-C"
fi
wait "$jalv_pid" || status=$?
[ "$status" -eq 0 ] || fail "jalv exited with status $status"
grep -qiE "segmentation|assert|abort" "$work/jalv.log" && fail "jalv reported a crash or an assertion"
echo "jalv: the plug-in's UI shown, the click (-6.0 dBFS) came out at$peaks dBFS, closed cleanly"
