#!/usr/bin/env bash
# Runs a command under a private Xvfb: the server picks a free display itself
# (-displayfd), runs with -noreset so that windows opened and closed by the
# test do not reset it, gets the window-manager atoms that JUCE only looks up
# (a bare Xvfb has no window manager to create them), and is stopped after the
# command, whose exit status this script returns.
set -u

if ! command -v Xvfb >/dev/null; then
  echo "with-xvfb: Xvfb is not installed" >&2
  exit 1
fi

workdir=$(mktemp -d)
xvfb_pid=
command_pid=
cleanup() {
  [ -n "$command_pid" ] && kill "$command_pid" 2>/dev/null
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null
    wait "$xvfb_pid" 2>/dev/null
  fi
  rm -rf "$workdir"
}
trap cleanup EXIT
trap 'exit 143' TERM INT

Xvfb -displayfd 3 -noreset -nolisten tcp -screen 0 2560x1600x24 3>"$workdir/display" 2>"$workdir/xvfb.log" &
xvfb_pid=$!

for _ in $(seq 1 200); do
  [ -s "$workdir/display" ] && break
  if ! kill -0 "$xvfb_pid" 2>/dev/null; then
    echo "with-xvfb: Xvfb did not start" >&2
    cat "$workdir/xvfb.log" >&2
    exit 1
  fi
  sleep 0.05
done
if ! [ -s "$workdir/display" ]; then
  echo "with-xvfb: Xvfb did not report a display" >&2
  exit 1
fi
export DISPLAY=":$(head -n1 "$workdir/display")"
# For measurements of the server's own CPU time.
export ZORVA_XVFB_PID=$xvfb_pid

# Interning happens when an atom is stored as the value of a property (one
# property each: xprop takes a whole value as one atom name).
atoms=(WM_PROTOCOLS WM_TAKE_FOCUS WM_DELETE_WINDOW WM_CHANGE_STATE WM_STATE
       _NET_WM_PING _NET_WM_STATE _NET_WM_STATE_HIDDEN _NET_WM_STATE_FULLSCREEN
       _NET_WM_WINDOW_TYPE _NET_WM_WINDOW_TYPE_NORMAL _NET_WM_WINDOW_TYPE_COMBO
       _NET_FRAME_EXTENTS _NET_WORKAREA _NET_WM_ALLOWED_ACTIONS _MOTIF_WM_HINTS)
for i in "${!atoms[@]}"; do
  if ! xprop -root -f "ZORVA_TEST_WM_ATOM_$i" 32a -set "ZORVA_TEST_WM_ATOM_$i" "${atoms[$i]}"; then
    echo "with-xvfb: could not intern ${atoms[$i]}" >&2
    exit 1
  fi
done

# In the background so that a timeout's TERM reaches the trap at once.
"$@" &
command_pid=$!
wait "$command_pid"
status=$?
command_pid=
exit $status
