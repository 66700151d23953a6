#!/usr/bin/env bash
# with-session-bus against a command that leaves processes behind: a background child, one in a
# session of its own and one that ignores SIGTERM, all holding the command's output, beside a
# service the bus started that ignores SIGTERM too, and (as root) a file system mounted in the
# bus's folder. Once the command ends its output must close, its status must come back, nothing
# started under the bus may be left alive and the folder must be gone; the bus starts the service
# named and no other (neither one beside it nor one the machine has installed), and its log, with
# the service's words, is printed only when the command fails.
#
#   session_bus_test.sh <with-session-bus> <session_bus_probe>
set -euo pipefail
wrapper=$1
probe=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/quorvane-bus-test-XXXXXX")
# Set on the wrapper only: whatever carries it came from that run, however the wrapper marks it.
mark=${work##*/}
ours() { grep -lzx "QUORVANE_BUS_TEST_RUN=$mark" /proc/[0-9]*/environ 2>/dev/null | cut -d/ -f3 || true; }
folder=
# What a failed run left, so that the next case and the machine start clean.
sweep() {
  local left
  left=$(ours)
  [ -z "$left" ] || kill -KILL $left 2>/dev/null || true
  if [ -n "$folder" ]; then
    findmnt -rn -o TARGET | grep -F "$folder/" | sort -r | xargs -r -n1 umount -l 2>/dev/null || true
    rm -rf "$folder"
  fi
}
trap 'sweep; rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}

# A service installed on this machine, which the bus must not start since nobody named it.
installed=
IFS=: read -ra data_dirs <<<"${XDG_DATA_DIRS:-/usr/local/share:/usr/share}"
for dir in "${data_dirs[@]}"; do
  installed=$(sed -n 's/^Name=//p' "$dir"/dbus-1/services/*.service 2>/dev/null | head -n 1 || true)
  [ -z "$installed" ] || break
done

mkdir -p "$work/share/dbus-1/services"
for name in org.quorvane.test.Probe org.quorvane.test.Beside; do
  printf '[D-BUS Service]\nName=%s\nExec=%s %s\n' "$name" "$probe" "$name" \
    >"$work/share/dbus-1/services/$name.service"
done
export XDG_DATA_DIRS="$work/share:${XDG_DATA_DIRS:-/usr/local/share:/usr/share}"

cat >"$work/command.sh" <<'SH'
#!/bin/sh
# Says what it found, leaves its three processes behind and exits with $1.
ping() { dbus-send --session --print-reply --dest="$1" / org.freedesktop.DBus.Peer.Ping 2>&1 | head -n 1; }
echo "folder=$QUORVANE_SESSION_BUS_DIR"
echo "probe=$(ping org.quorvane.test.Probe)"
echo "beside=$(ping org.quorvane.test.Beside)"
[ -z "$2" ] || echo "installed=$(ping "$2")"
mkdir "$HOME/mounted"
if mount -t tmpfs quorvane-bus-test "$HOME/mounted" 2>/dev/null; then echo "mounted=yes"; fi
sleep 1000 &
setsid sleep 1000 &
(trap '' TERM; exec sleep 1000) &
exit "$1"
SH
mkfifo "$work/output"

for want in 0 3; do
  echo "--- a command that exits with $want"
  env QUORVANE_BUS_TEST_RUN="$mark" "$wrapper" --service org.quorvane.test.Probe -- \
    sh "$work/command.sh" "$want" "$installed" >"$work/output" 2>&1 &
  run=$!
  # A process left holding the output keeps this read waiting for its 1000 s.
  closed=1
  timeout 30 cat "$work/output" >"$work/printed" || closed=0
  status=0
  wait "$run" || status=$?
  cat "$work/printed"
  [ "$closed" = 1 ] || fail "the output stayed open after the command ended"
  [ "$status" = "$want" ] || fail "exit status $status, the command's was $want"
  folder=$(sed -n 's/^folder=//p' "$work/printed")
  [ -n "$folder" ] || fail "the command did not run"
  grep -q '^probe=method return' "$work/printed" || fail "the named service was not started"
  grep -q '^beside=Error org.freedesktop.DBus.Error.ServiceUnknown' "$work/printed" ||
    fail "a service beside the named one could be started"
  if [ -n "$installed" ]; then
    grep -q '^installed=Error org.freedesktop.DBus.Error.ServiceUnknown' "$work/printed" ||
      fail "the installed service $installed could be started"
  fi
  left=$(ours)
  [ -z "$left" ] || fail "still running: $(for pid in $left; do tr '\0' ' ' <"/proc/$pid/cmdline"; echo; done)"
  if [ -n "$folder" ] && [ -e "$folder" ]; then
    fail "the bus's folder $folder is still there"
  fi
  if grep -q '^mounted=yes' "$work/printed" && [ -n "$folder" ] && findmnt -rn -o TARGET | grep -qF "$folder/"; then
    fail "the file system mounted in the bus's folder is still mounted"
  fi
  if [ "$want" = 0 ]; then
    ! grep -q 'session_bus_probe: owns' "$work/printed" || fail "the bus's log was printed for a command that passed"
  else
    grep -q 'session_bus_probe: owns org.quorvane.test.Probe' "$work/printed" ||
      fail "the bus's log, with the service's words, was not printed for a command that failed"
  fi
  sweep
done
[ "$failures" = 0 ] || exit 1
echo "PASS"
