#!/bin/sh
# Runs a test program against a real GeoClue service on a private system bus:
# a dbus-daemon of its own, the service with a configuration of its own (bound
# over the installed one in a private mount namespace, with no network but
# loopback) and the service's demo agent. The service has two sources: an
# NMEA receiver on a socket the test serves (exact accuracy, used only by
# clients that ask for it) and, for clients that ask for city accuracy, its
# network lookup pointed at a stand-in on the namespace's loopback (the
# loopback carries the default route, so the service counts the network as
# up) that answers with the position the test writes to a file. A bus with
# no service on it, and one whose service refuses this application, are
# given too.
#
#   run_with_geoclue.sh <program> [args...]
#
# The program gets GEOCLUE_TEST_BUS, GEOCLUE_TEST_EMPTY_BUS,
# GEOCLUE_TEST_REFUSING_BUS (bus addresses), GEOCLUE_TEST_NMEA_SOCKET (where
# it listens for the service) and GEOCLUE_TEST_LOOKUP_FILE (the lookup's
# answer: JSON with "location" {"lat", "lng"} and "accuracy" in metres; no
# file, no position). Exits 77 (skipped) where the service, its agent,
# dbus-daemon, python3 or namespaces are not available.
set -eu

geoclue=/usr/libexec/geoclue
agent=/usr/libexec/geoclue-2.0/demos/agent
skip() { echo "run_with_geoclue.sh: skipped: $*" >&2; exit 77; }
[ -x "$geoclue" ] || skip "no $geoclue (Debian package geoclue-2.0)"
[ -x "$agent" ] || skip "no $agent (Debian package geoclue-2.0)"
command -v dbus-daemon >/dev/null || skip "no dbus-daemon"
command -v dbus-send >/dev/null || skip "no dbus-send"
command -v unshare >/dev/null || skip "no unshare"
python=/usr/bin/python3
[ -x "$python" ] || skip "no $python"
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

# The network lookup's stand-in: every request is answered with the file's
# JSON (404 while there is none).
lookup="$tmp/lookup.json"
cat > "$tmp/lookup.py" <<'PY'
import ctypes, http.server, os, signal, sys
# Ends with the service that started it (PR_SET_PDEATHSIG).
ctypes.CDLL(None).prctl(1, signal.SIGTERM)
if os.getppid() == 1:
    sys.exit(0)
answer = sys.argv[2]
class Lookup(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        try:
            with open(answer, "rb") as f:
                body = f.read()
        except OSError:
            body = b""
        self.send_response(200 if body else 404)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    do_GET = do_POST
    def log_message(self, *args):
        pass
http.server.HTTPServer(("127.0.0.1", int(sys.argv[1])), Lookup).serve_forever()
PY

# The NMEA source and the lookup (wifi scanning off); the app is allowed (or
# refused) without asking the agent, which the service still wants
# registered for the user.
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
url=http://127.0.0.1:8088/v1/geolocate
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
    ip route add default dev lo 2>/dev/null || true
    "$4" "$5" 8088 "$6" &
    exec "$2" --timeout=0 --nmea-socket="$3"' sh "$tmp/$1-geoclue.conf" "$geoclue" "$nmea" \
    "$python" "$tmp/lookup.py" "$lookup" > "$tmp/$1-geoclue.log" 2>&1 &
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
  GEOCLUE_TEST_LOOKUP_FILE=$lookup \
  "$@" || rc=$?
if [ "$rc" != 0 ]; then
  for f in "$tmp"/*.log; do echo "--- $f" >&2; cat "$f" >&2; done
fi
exit $rc
