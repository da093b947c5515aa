#!/usr/bin/env bash
# The plug-in in Ardour 7, headless: ardour7-lua with the dummy backend, in a
# private HOME whose ~/.vst3 or ~/.lv2 holds a copy of the built bundle (a
# VST3 bundle scanned first by Ardour's own VST3 scanner). Each step is a
# process of its own. Both modes
# create a session and check that the plug-in leaves the track's level
# unchanged; then
#   reload: the state saved in the session is edited (UI scale 1.0 → 1.5)
#           before the session is reloaded, and the state Ardour saves after
#           the reload must carry the edited scale;
#   preset: a user preset saved from the plug-in is edited (UI scale 1.0 →
#           2.0) and loaded into the plug-in of the reopened session, which
#           must not hang (Ardour 7.3 holds a lock there that the plug-in's
#           call back would take again), and the state Ardour saves
#           afterwards must carry the preset's scale.
#   ardour-host-test.sh <path to Zorvane Meter.vst3 or Zorvane Meter.lv2> [reload|preset]
set -euo pipefail

bundle=${1:?usage: ardour-host-test.sh <bundle> [reload|preset]}
mode=${2:-reload}
case "$mode" in
  reload|preset) ;;
  *) echo "unknown mode $mode" >&2; exit 2 ;;
esac
case "$bundle" in
  *.lv2|*.lv2/) format=LV2 ;;
  *) format=VST3 ;;
esac
export ZORVA_ARDOUR_PLUGIN_TYPE=$format
here=$(cd "$(dirname "$0")" && pwd)
scanner=/usr/lib/ardour7/ardour-vst3-scanner
if ! command -v ardour7-lua >/dev/null || { [ "$format" = VST3 ] && ! [ -x "$scanner" ]; }; then
  echo "ardour7-lua or ardour-vst3-scanner missing: skipped"
  exit 77
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME="$work/home"
export XDG_CONFIG_HOME="$HOME/.config" XDG_CACHE_HOME="$HOME/.cache" XDG_DATA_HOME="$HOME/.local/share"
export ZORVA_PREFERENCES_FILE="$work/preferences.json"
export ZORVA_ARDOUR_SESSION_DIR="$work/session"
plugins_dir="$HOME/.vst3"
[ "$format" = LV2 ] && plugins_dir="$HOME/.lv2"
mkdir -p "$plugins_dir"
cp -a "$bundle" "$plugins_dir/"
installed="$plugins_dir/$(basename "$bundle")"
# Ardour trusts its scanner's cache only for a module older than the cache
# file, in whole seconds: a bundle built the second before the scan would be
# left out as changed. Date the copy back.
find "$installed" -exec touch -h -d '1 minute ago' {} +

fail() {
  echo "FAIL: $*" >&2
  for log in "$work"/*.log; do
    [ -e "$log" ] && { echo "--- $(basename "$log")" >&2; tail -n 40 "$log" >&2; }
  done
  exit 1
}

# The component state inside a VST3 state container (Ardour's session chunk,
# a .vstpreset), edited: same length, so the offsets in the container stay
# valid.
edit_ui_scale() { # file from to
  FROM="$2" TO="$3" perl -0777 -pi -e 's/"uiScale":\Q$ENV{FROM}\E([,}])/"uiScale":$ENV{TO}$1/' "$1"
}

# The LV2 state file of the plug-in that the saved session names: Ardour
# writes a new state folder at each save.
lv2_state_file() {
  local where
  where=$(perl -0777 -ne 'print "$1/$2" if m{<Processor id="(\d+)"[^>]*name="Zorvane Meter".*?<lv2 [^>]*state-dir="([^"]+)"}s' \
    "$ZORVA_ARDOUR_SESSION_DIR/meter.ardour")
  [ -n "$where" ] && echo "$ZORVA_ARDOUR_SESSION_DIR/plugins/$where/state.ttl"
}

# The plug-in state Ardour stored in the session, decoded.
saved_state() {
  if [ "$format" = LV2 ]; then
    local file
    file=$(lv2_state_file) || return 1
    "$here/lv2-state-string.pl" decode "$file"
    return
  fi
  perl -0777 -ne 'print $1 if m{<Processor[^>]*name="Zorvane Meter".*?<chunk>\s*([A-Za-z0-9+/=]+)\s*</chunk>}s' \
    "$ZORVA_ARDOUR_SESSION_DIR/meter.ardour" | base64 -d
}

if [ "$format" = VST3 ]; then
  LD_LIBRARY_PATH=/usr/lib/ardour7 "$scanner" -f -q "$installed" >"$work/scan.log" 2>&1 \
    || fail "ardour-vst3-scanner rejected the bundle"
fi

if [ "$mode" = preset ]; then
  export ZORVA_ARDOUR_PRESET=zorva-test-preset
fi
timeout 120 ardour7-lua "$here/create-session.lua" >"$work/create.log" 2>&1 \
  || fail "creating the session failed"
active=$(sed -n 's/^level-active //p' "$work/create.log")
bypassed=$(sed -n 's/^level-bypassed //p' "$work/create.log")
again=$(sed -n 's/^level-active-again //p' "$work/create.log")
[ -n "$active" ] || fail "no level measured"
read -r left right <<<"$active"
awk -v l="$left" -v r="$right" 'BEGIN { exit !(l > -60 && r > -60) }' \
  || fail "no signal through the track ($active)"
[ "$active" = "$bypassed" ] || fail "level with the plug-in ($active) differs from bypassed ($bypassed)"
[ "$active" = "$again" ] || fail "level after re-activation ($again) differs ($active)"

saved_state >"$work/state-1.bin" || fail "no plug-in state in the session"
grep -aq '"version":1' "$work/state-1.bin" || fail "saved state is not the plug-in's JSON"
grep -aq '"uiScale":1\.0[,}]' "$work/state-1.bin" || fail "saved state has no UI scale 1.0"

if [ "$mode" = preset ]; then
  if [ "$format" = LV2 ]; then
    # A preset bundle of its own in ~/.lv2.
    preset=$(find "$HOME/.lv2" -name "$ZORVA_ARDOUR_PRESET.ttl" -print -quit)
    [ -n "$preset" ] || fail "Ardour saved no preset file"
    "$here/lv2-state-string.pl" decode "$preset" | grep -aq '"uiScale":1\.0[,}]' \
      || fail "the preset holds no UI scale 1.0"
    "$here/lv2-state-string.pl" edit "$preset" 1.0 2.0 || fail "could not edit the preset"
  else
    preset=$(find "$HOME/.vst3/presets" -name "$ZORVA_ARDOUR_PRESET.vstpreset" -print -quit)
    [ -n "$preset" ] || fail "Ardour saved no preset file"
    grep -aq '"uiScale":1\.0[,}]' "$preset" || fail "the preset holds no UI scale 1.0"
    edit_ui_scale "$preset" 1.0 2.0
  fi
  # Ardour 7.3 hangs for good when the plug-in calls it back from inside.
  status=0
  timeout -k 10 60 ardour7-lua "$here/load-preset.lua" >"$work/preset.log" 2>&1 || status=$?
  [ "$status" -ne 124 ] || fail "loading the saved preset hung"
  [ "$status" -eq 0 ] || fail "loading the saved preset failed"
  grep -q '^preset-loaded true$' "$work/preset.log" || fail "Ardour did not load the preset"
  saved_state >"$work/state-3.bin" || fail "no plug-in state after loading the preset"
  grep -aq '"uiScale":2\.0[,}]' "$work/state-3.bin" || fail "the preset's UI scale was not restored"
  echo "Ardour ($format): level $active dBFS with and without the plug-in, a saved preset loads and restores"
  exit 0
fi

if [ "$format" = LV2 ]; then
  "$here/lv2-state-string.pl" edit "$(lv2_state_file)" 1.0 1.5 || fail "could not edit the saved state"
else
  edit_ui_scale "$work/state-1.bin" 1.0 1.5
  edited=$(base64 -w0 "$work/state-1.bin")
  EDITED="$edited" perl -0777 -pi -e \
    's{(<Processor[^>]*name="Zorvane Meter".*?<chunk>)\s*[A-Za-z0-9+/=]+\s*(</chunk>)}{$1$ENV{EDITED}$2}s' \
    "$ZORVA_ARDOUR_SESSION_DIR/meter.ardour"
fi

timeout 120 ardour7-lua "$here/reload-session.lua" >"$work/reload.log" 2>&1 \
  || fail "reloading the session failed"
grep -q '^plugin Zorvane Meter$' "$work/reload.log" || fail "plug-in missing after reload"
grep -q '^plugin-active true$' "$work/reload.log" || fail "plug-in inactive after reload"
reloaded=$(sed -n 's/^level-reloaded //p' "$work/reload.log")
[ "$reloaded" = "$active" ] || fail "level after reload ($reloaded) differs ($active)"

saved_state >"$work/state-2.bin" || fail "no plug-in state after reload"
grep -aq '"uiScale":1\.5[,}]' "$work/state-2.bin" || fail "restored UI scale did not survive the reload"

echo "Ardour ($format): level $active dBFS with and without the plug-in, state restored across processes"
