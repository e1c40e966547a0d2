#!/bin/sh
# Runs a test program inside a private D-Bus session with a throw-away home,
# so that it talks to a real Secret Service without touching the user's.
#
#   run_with_keyring.sh unlocked <program> [args...]
#       a gnome-keyring-daemon whose login keyring is created and unlocked
#   run_with_keyring.sh none <program> [args...]
#       a bus with no keyring started (the bus may still start one on
#       demand, which has no unlocked keyring and nobody to answer prompts)
set -eu

mode=$1
shift
case "$mode" in
  unlocked|none) ;;
  *) echo "run_with_keyring.sh: unknown mode $mode" >&2; exit 2 ;;
esac

tmp=$(mktemp -d "${TMPDIR:-/tmp}/corvane-keyring.XXXXXX")
cleanup() { rm -rf "$tmp"; }
trap cleanup EXIT

export HOME="$tmp/home"
export XDG_DATA_HOME="$tmp/data"
export XDG_CONFIG_HOME="$tmp/config"
export XDG_CACHE_HOME="$tmp/cache"
export XDG_RUNTIME_DIR="$tmp/run"
mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL

# For ThreadSanitizer builds; other builds ignore it. The sanitizer takes one
# suppressions file: a caller's (scripts/test gives the project-wide one,
# which covers these libraries too) is kept.
here=$(cd "$(dirname "$0")" && pwd)
case "${TSAN_OPTIONS:-}" in
  *suppressions=*) ;;
  *) export TSAN_OPTIONS="${TSAN_OPTIONS:+$TSAN_OPTIONS:}suppressions=$here/tsan.supp" ;;
esac

rc=0
dbus-run-session -- sh -c '
  mode=$1; shift
  if [ "$mode" = unlocked ]; then
    # The password only protects this throw-away keyring.
    printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  fi
  rc=0
  "$@" || rc=$?
  # Stop the keyring daemon of this session, however it was started, before
  # its files are removed.
  pid=$(dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets 2>/dev/null \
        | awk "/uint32/ {print \$2}")
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; fi
  exit $rc
' sh "$mode" "$@" || rc=$?
exit $rc
