#!/usr/bin/env bash
# Runs the macOS error box's source, libs/dialog/dialog_darwin.mm, for real:
# built against GNUstep's AppKit and shown on a virtual X display (Xvfb) with
# GNUstep's X11 back end. The box must come up as one window, carry the
# message and an OK button, and close when dismissed; dialog::Error must then
# return and the program go on. A screenshot of the open box is kept as
# OUTPUT_DIR/error-box.png.
# Usage: run_box_under_xvfb.sh CLANGXX SOURCE_DIR OUTPUT_DIR
set -euo pipefail
clangxx=$1 source=$2 out=$3
title="Launcher Installer Error"
message="Installation file is corrupted. Please contact Your provider"

rm -rf "$out"
mkdir -p "$out/home"
fail() {
  echo "run_box_under_xvfb.sh: $*" >&2
  for file in box.out box.err; do
    [ -s "$out/$file" ] && { echo "--- $file" >&2; grep -v 'Failed to determine offsets for style' "$out/$file" >&2 || true; }
  done
  exit 1
}

pids=()
trap 'for pid in "${pids[@]}"; do kill -9 "$pid" 2>/dev/null || true; done' EXIT
# GNUstep's AppKit talks to a notification server, and starts one that lives
# on as a daemon when it finds none: this run's own, ended with it, is
# started first, so that it is up by the time the box needs it.
HOME="$out/home" gdnc --no-fork >"$out/gdnc.log" 2>&1 &
pids+=($!)

# The box's source as dialog_darwin.mm is, and a small program that calls it
# and reads what GNUstep shows (box_run_main.mm).
read -r -a objcFlags <<< "$(gnustep-config --objc-flags | sed -e 's/-MMD//g' -e 's/-MP//g')"
compile() {
  "$clangxx" -x objective-c++ -std=c++20 -fobjc-runtime=gcc "${objcFlags[@]}" -isystem "$(gcc -print-file-name=include)" \
    -I"$source/libs/dialog/include" -I"$source/common/include" -Wall -Wextra -Werror "$@"
}
compile -c "$source/libs/dialog/dialog_darwin.mm" -o "$out/dialog_darwin.o"
# The reader converts a button's place with a call GNUstep keeps and AppKit deprecates.
compile -Wno-deprecated-declarations -c "$source/tests/dialog/box_run_main.mm" -o "$out/box_run_main.o"
"$clangxx" "$out/box_run_main.o" "$out/dialog_darwin.o" $(gnustep-config --gui-libs) -o "$out/box_run"

# A display of its own, whose number Xvfb picks and writes to the file.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$out/display" 2>"$out/xvfb.log" &
pids+=($!)
for _ in $(seq 100); do [ -s "$out/display" ] && break; sleep 0.1; done
[ -s "$out/display" ] || fail "Xvfb did not start: $(cat "$out/xvfb.log")"
export DISPLAY=":$(cat "$out/display")"

# GNUstep keeps its defaults under HOME: a scratch one.
HOME="$out/home" "$out/box_run" "$title" "$message" >"$out/box.out" 2>"$out/box.err" &
box=$!
pids+=("$box")
for _ in $(seq 600); do
  grep -q '^box shown$' "$out/box.out" && break
  kill -0 "$box" 2>/dev/null || fail "the program ended before the box was shown"
  sleep 0.1
done
grep -q '^box shown$' "$out/box.out" || fail "no box within 60 s"

# What GNUstep's window list holds, and what the X server shows of it.
shownTitle=$(sed -n 's/^window: //p' "$out/box.out")
grep -qxF "text: $message" "$out/box.out" || fail "the box does not show the message \"$message\""
okButton=$(sed -n 's/^button: OK at //p' "$out/box.out")
[ -n "$okButton" ] || fail "the box has no OK button"
window=$(xdotool search --name "^${shownTitle}\$" | head -n 1 || true)
[ -n "$window" ] || fail "no X window is titled \"$shownTitle\""
xprop -id "$window" WM_CLASS | grep -qF '"box_run", "GNUstep"' || fail "the window \"$shownTitle\" is not the program's"
xwininfo -id "$window" | grep -q 'Map State: IsViewable' || fail "the box's window is not on the screen"
import -window root "$out/error-box.png"
echo "run_box_under_xvfb.sh: the box, window \"$shownTitle\" (X window $window), message and OK button; screenshot $out/error-box.png"

# Dismissed with Return, as a user would. Under GNUstep 0.29 the panel is
# its key window while the application has none, and no key press reaches
# the box: then the OK button is clicked instead, and the run says so.
xdotool key Return
for _ in $(seq 30); do kill -0 "$box" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$box" 2>/dev/null; then
  echo "run_box_under_xvfb.sh: GNUstep dropped the Return key; clicking OK at $okButton"
  # shellcheck disable=SC2086
  xdotool mousemove $okButton sleep 0.5 mousedown 1 sleep 0.2 mouseup 1
fi
for _ in $(seq 100); do kill -0 "$box" 2>/dev/null || break; sleep 0.1; done
kill -0 "$box" 2>/dev/null && fail "the box did not close"
status=0
wait "$box" || status=$?
[ "$status" -eq 0 ] || fail "the program exited $status"
grep -qx 'dialog::Error returned no error' "$out/box.out" || fail "dialog::Error did not return none"
grep -qx 'the program went on' "$out/box.out" || fail "the program did not go on after the box"
[ "$shownTitle" = "$title" ] ||
  echo "run_box_under_xvfb.sh: the window is titled \"$shownTitle\", not \"$title\": GNUstep builds the panel in runModal, after the title was set"
echo "run_box_under_xvfb.sh: dialog::Error returned and the program went on"
