#!/bin/sh
# Runs a test program against a real GeoClue service on a private system bus:
# a dbus-daemon of its own, the service with a configuration of its own (bound
# over the installed one in a private mount namespace, with no network but
# loopback) reading positions from an NMEA socket the test serves, and the
# service's demo agent. A bus with no service on it, and one whose service
# refuses this application, are given too.
#
#   run_with_geoclue.sh <program> [args...]
#
# The program gets GEOCLUE_TEST_BUS, GEOCLUE_TEST_EMPTY_BUS,
# GEOCLUE_TEST_REFUSING_BUS (bus addresses)
# and GEOCLUE_TEST_NMEA_SOCKET (where it listens for the service). Exits 77
# (skipped) where the service, its agent, dbus-daemon or namespaces are not
# available.
set -eu

geoclue=/usr/libexec/geoclue
agent=/usr/libexec/geoclue-2.0/demos/agent
skip() { echo "run_with_geoclue.sh: skipped: $*" >&2; exit 77; }
[ -x "$geoclue" ] || skip "no $geoclue (Debian package geoclue-2.0)"
[ -x "$agent" ] || skip "no $agent (Debian package geoclue-2.0)"
command -v dbus-daemon >/dev/null || skip "no dbus-daemon"
command -v dbus-send >/dev/null || skip "no dbus-send"
command -v unshare >/dev/null || skip "no unshare"
if [ "$(id -u)" = 0 ]; then ns="unshare -m -n"; else ns="unshare -r -m -n"; fi
$ns true 2>/dev/null || skip "cannot make mount and network namespaces"

tmp=$(mktemp -d "${TMPDIR:-/tmp}/corvane-geoclue.XXXXXX")
pids=""
cleanup() {
  for pid in $pids; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

bus_config() {
  cat > "$tmp/$1.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$tmp/$1.socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
CONF
  dbus-daemon --config-file="$tmp/$1.conf" --fork --print-pid > "$tmp/$1.pid"
  pids="$pids $(cat "$tmp/$1.pid")"
}
bus_config bus
bus_config empty
bus="unix:path=$tmp/bus.socket"

# Only the NMEA source; the app is allowed (or refused) without asking the
# agent, which the service still wants registered for the user.
nmea="$tmp/nmea.socket"
start_service() {  # <bus name> <allowed: true or false>
  cat > "$tmp/$1-geoclue.conf" <<CONF
[agent]
whitelist=geoclue-demo-agent
[network-nmea]
enable=true
[3g]
enable=false
[cdma]
enable=false
[modem-gps]
enable=false
[wifi]
enable=false
[compass]
enable=false
[corvane-viewer]
allowed=$2
system=false
users=
CONF
  address="unix:path=$tmp/$1.socket"
  DBUS_SYSTEM_BUS_ADDRESS=$address $ns sh -c '
    mount --bind "$1" /etc/geoclue/geoclue.conf
    ip link set lo up 2>/dev/null || true
    exec "$2" --timeout=0 --nmea-socket="$3"' sh "$tmp/$1-geoclue.conf" "$geoclue" "$nmea" \
    > "$tmp/$1-geoclue.log" 2>&1 &
  pids="$pids $!"
  owned=false
  for _ in $(seq 1 100); do
    if dbus-send --bus="$address" --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
         org.freedesktop.DBus.NameHasOwner string:org.freedesktop.GeoClue2 2>/dev/null | grep -q "boolean true"; then
      owned=true; break
    fi
    sleep 0.1
  done
  if [ "$owned" != true ]; then
    cat "$tmp/$1-geoclue.log" >&2
    skip "the GeoClue service did not start here"
  fi
  DBUS_SYSTEM_BUS_ADDRESS=$address "$agent" > "$tmp/$1-agent.log" 2>&1 &
  pids="$pids $!"
}
bus_config refused
start_service bus true
start_service refused false

rc=0
GEOCLUE_TEST_BUS=$bus GEOCLUE_TEST_EMPTY_BUS="unix:path=$tmp/empty.socket" \
  GEOCLUE_TEST_REFUSING_BUS="unix:path=$tmp/refused.socket" GEOCLUE_TEST_NMEA_SOCKET=$nmea \
  "$@" || rc=$?
if [ "$rc" != 0 ]; then
  for f in "$tmp"/*.log; do echo "--- $f" >&2; cat "$f" >&2; done
fi
exit $rc
