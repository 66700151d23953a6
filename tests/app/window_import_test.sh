#!/usr/bin/env bash
# A batch import in the real window, as a user makes it: New → Import files… through the command
# palette, five files (three mp4s, an m4a and a 20 s 720p clip of about 12 MB with its index at
# the end) picked in the GTK file dialog. While their transcriptions and the failed speaker
# detections (no network here) arrive, the window process and its web processes must live on.
#
#   window_import_test.sh <quorvane executable> <fixture folder with ggml-random-tiny.bin>
#
# Run under an X server, a window manager, a sound server and a session bus (see CMakeLists.txt).
# Every wait ends on what it waits for, within a limit stretched as the other suites stretch theirs.
set -euo pipefail
app=$1
fixtures=$2
# As in the other suites: QUORVANE_TEST_TIME_SCALE times the one-minute load average per processor
# this shell may run on, when above 1 (capped at 10).
scale=$(awk -v k="${QUORVANE_TEST_TIME_SCALE:-1}" -v c="$(nproc)" '{ f = $1 / c; if (f < 1) f = 1; if (f > 10) f = 10;
  if (!(k > 0)) k = 1; print k * f }' /proc/loadavg)
limit() { awk -v s="$1" -v k="$scale" 'BEGIN { printf "%d", s * k * 10 }'; }  # in tenths of a second

work=$(mktemp -d "${TMPDIR:-/tmp}/quorvane-window-import-XXXXXX")
pid=
finish() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid"; wait "$pid" || true; fi
  end_orphaned_companion
  rm -rf "$work"
}
# A killed app leaves its companion server running for its next start to end; none comes here.
end_orphaned_companion() {
  local file=${XDG_DATA_HOME:-$work}/org.quorvane.quorvane/sidecar.pid companion
  [ -f "$file" ] || return 0
  companion=$(tr -dc 0-9 <"$file")
  [ -n "$companion" ] || return 0
  if tr '\0' ' ' <"/proc/$companion/cmdline" 2>/dev/null | grep -q '/\.output/server/index\.mjs'; then
    kill -KILL "$companion" 2>/dev/null || true
  fi
}
trap finish EXIT
fail() {
  echo "FAILED: $*" >&2
  echo "--- the windows shown, the active one first ---" >&2
  { xdotool getactivewindow getwindowname; xdotool search --onlyvisible --name . | while read -r w; do
      xdotool getwindowname "$w"; done; } 2>/dev/null | sed 's/^/  /' >&2 || true
  echo "--- the app's log ---" >&2
  cat "$work/home/app.log" >&2 || true
  exit 1
}
# Polls `$@` every tenth of a second until it succeeds; fails after <seconds> (scaled).
wait_for() {
  local seconds=$1 what=$2
  shift 2
  local tries
  tries=$(limit "$seconds")
  for ((i = 0; i < tries; i++)); do
    if "$@"; then return 0; fi
    sleep 0.1
  done
  return 1
}

export HOME=$work/home XDG_DATA_HOME=$work/home/data XDG_CONFIG_HOME=$work/home/config
export XDG_CACHE_HOME=$work/home/cache QUORVANE_MCP_PORT=0
QUORVANE_COMPANION_PORT=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
export QUORVANE_COMPANION_PORT
export QUORVANE_WHISPER_MODEL=$fixtures/ggml-random-tiny.bin
mkdir -p "$HOME"

clips=$work/picked
mkdir -p "$clips"
encode() { ffmpeg -v error -y "$@"; }
encode -f lavfi -i testsrc=size=640x360:rate=25:duration=8 -f lavfi -i sine=frequency=300:duration=8 \
  -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -shortest "$clips/first.mp4"
encode -f lavfi -i testsrc2=size=640x360:rate=25:duration=12 -f lavfi -i sine=frequency=500:duration=12 \
  -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -shortest "$clips/second.mp4"
encode -f lavfi -i smptebars=size=640x360:rate=25:duration=6 -f lavfi -i sine=frequency=700:duration=6 \
  -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -shortest "$clips/third.mp4"
encode -f lavfi -i sine=frequency=440:duration=15 -c:a aac "$clips/tone.m4a"
encode -f lavfi -i "testsrc2=size=1280x720:rate=30:duration=20" -f lavfi -i sine=frequency=440:duration=20 \
  -c:v libx264 -preset ultrafast -pix_fmt yuv420p -b:v 5M -minrate 5M -maxrate 5M -bufsize 5M \
  -x264-params nal-hrd=cbr -c:a aac -shortest "$clips/long take.mp4"

# Onboarding is skipped through a headless start with the test bridge, in the same home.
bridge=$XDG_DATA_HOME/org.quorvane.quorvane/test-bridge.json
# Standard output goes to the logs as well: the companion the app starts inherits it, and a
# companion a killed app leaves behind must not hold the test's output open.
QUORVANE_TEST_BRIDGE=0 "$app" --headless >"$HOME/headless.log" 2>&1 &
pid=$!
wait_for 120 "the headless start" test -s "$bridge" || fail "the headless app wrote no test-bridge.json"
port=$(sed -n 's/.*"port": *\([0-9]*\).*/\1/p' "$bridge")
key=$(sed -n 's/.*"key": *"\([^"]*\)".*/\1/p' "$bridge")
curl -sf -X POST -H 'content-type: application/json' -H "x-quorvane-key: $key" \
  -d '{"cmd":"skip_onboarding","args":{}}' "http://127.0.0.1:$port/invoke" >/dev/null || fail "skip_onboarding"
kill -TERM "$pid"
headless_gone() { ! kill -0 "$pid" 2>/dev/null; }
wait_for 30 "the headless app to quit" headless_gone || kill -KILL "$pid"
wait "$pid" || true
pid=

"$app" >"$HOME/app.log" 2>&1 &
pid=$!
window() { xdotool search --onlyvisible --name '^quorvane$' 2>/dev/null | head -1; }
window_shown() { [ -n "$(window)" ]; }
wait_for 120 "the main window" window_shown || fail "the main window never showed"
dialog() { xdotool search --onlyvisible --name '^Import media$' 2>/dev/null | head -1; }
dialog_open() { [ -n "$(dialog)" ]; }
dialog_closed() { ! dialog_open; }
alive() { kill -0 "$pid" 2>/dev/null; }
# Keys go to the window that has the focus: raise <window> and wait until it has it. Keys sent
# before a new window holds the focus land elsewhere (in its file list, say, not its entry).
is_active() { [ "$(xdotool getactivewindow 2>/dev/null)" = "$1" ]; }
focus() {
  [ -n "$1" ] || return 1
  xdotool windowactivate "$1" >/dev/null 2>&1 || true
  wait_for 5 "the focus" is_active "$1"
}
# A pause between steps of one attempt; a step it was too short for is tried again whole.
pause() { sleep "$(awk -v k="$scale" 'BEGIN { print 0.5 * k }')"; }

# The palette answers once the page has loaded: ask until the dialog opens.
opened=no
for ((attempt = 0; attempt < 20; attempt++)); do
  if dialog_open; then
    opened=yes
    break
  fi
  focus "$(window)" || true
  xdotool key --clearmodifiers Escape ctrl+k
  xdotool type --delay 20 'Import files'
  xdotool key Return
  if wait_for 5 "the open dialog" dialog_open; then
    opened=yes
    break
  fi
  alive || fail "the app ended before the import"
done
[ "$opened" = yes ] || fail "New → Import files… opened no dialog"

# Go to the folder, select all of it and press Open. Each attempt starts over from the location
# entry, so keys an earlier one lost (the dialog not yet focused, the folder still loading, an
# error shown) leave nothing behind.
# A busy machine can hide the dialog from a search for a moment: closed counts once it stays so.
stays_closed() { dialog_closed && sleep 1 && dialog_closed; }
for ((attempt = 0; attempt < 20; attempt++)); do
  shown=$(dialog)
  if [ -z "$shown" ]; then
    stays_closed && break
    continue
  fi
  focus "$shown" || true
  xdotool key --clearmodifiers ctrl+l
  xdotool type --delay 10 "$clips/"
  xdotool key Return
  pause
  xdotool key ctrl+a
  pause
  xdotool key Return
  wait_for 3 "the dialog to close" stays_closed && break
done
dialog_open && fail "the open dialog did not take the five files"

web_processes() { pgrep -P "$pid" -f WebKitWebProcess | sort | tr '\n' ' '; }
before=$(web_processes)
[ -n "$before" ] || fail "the window has no web process"

# The five transcriptions end one after another; the window gets their events and the failed
# speaker detections meanwhile.
transcribed() { [ "$(grep -c 'transcription done' "$HOME/app.log")" -ge 5 ]; }
transcribed_or_gone() { ! alive || transcribed; }
wait_for 600 "five transcriptions" transcribed_or_gone || true
alive || fail "the window process died during the import"
transcribed || fail "the five files were not all transcribed"
after=$(web_processes)
for process in $before; do
  case " $after " in
    *" $process "*) ;;
    *) fail "web process $process died during the import (before: $before; after: $after)" ;;
  esac
done
grep -q 'pas panic' "$HOME/app.log" && fail "a heap panic was logged"

# How the app quits is not this test's concern; it is ended here whatever it does.
kill -TERM "$pid"
gone() { ! alive; }
wait_for 30 "the app to quit" gone || kill -KILL "$pid"
wait "$pid" || true
pid=
echo "1 passed, 0 failed"
