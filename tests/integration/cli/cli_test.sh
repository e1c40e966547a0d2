#!/usr/bin/env bash
# corvane end to end: settings, keyring, login, catalogue, snapshot, events,
# play with reception reports, record and play back, exit statuses per
# failure class, and no secret in output, logs or settings.
# Runs inside a private D-Bus session with an unlocked keyring (see CMakeLists.txt).
set -uo pipefail
corvane=$1
sim=$2
work=$(mktemp -d)
export XDG_CONFIG_HOME="$work/config"
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
expect_status() {  # expected, description, command...
  local want=$1 what=$2; shift 2
  "$@" >"$work/out" 2>"$work/err"
  local got=$?
  [ "$got" = "$want" ] || { fail "$what: exit $got, want $want"; cat "$work/out" "$work/err" >&2; }
}


# The default scenario plus a user whose password appears nowhere else.
scenario="$work/scenario.json"
/usr/bin/python3 - "$(dirname "$sim")" "$scenario" <<'PY'
import json, os, sys, glob
build_sim, out = sys.argv[1], sys.argv[2]
source = os.environ["CORVANE_SOURCE_DIR"] + "/sim/scenarios/default.json"
d = json.load(open(source))
d["logo"] = os.path.join(os.path.dirname(source), d["logo"])
user = dict(d["users"][0]); user.pop("password_sha512", None)
user.update({"obj": "18", "name": "viewer", "password": "s3cret-Passw0rd"})
d["users"].append(user)
json.dump(d, open(out, "w"))
PY
address="127.$((RANDOM % 200 + 20)).$((RANDOM % 250 + 1)).$((RANDOM % 250 + 1))"
"$sim" --scenario "$scenario" --address "$address" --control --state-dir "$work/sim" >"$work/sim.out" 2>"$work/sim.err" &
sim_pid=$!
trap 'kill $sim_pid 2>/dev/null; wait $sim_pid 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 1 100); do grep -q '^corvane-sim ready' "$work/sim.out" && break; sleep 0.1; done
ready=$(grep -m1 '^corvane-sim ready' "$work/sim.out") || { echo "simulator did not start" >&2; exit 1; }
field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<<"$ready"; }
http=$(field http); https=$(field https); ca=$(field ca)
password='s3cret-Passw0rd'
ctl() {  # METHOD OPERATION [JSON body]: the simulator's control endpoint
  if [ $# -gt 2 ]; then curl -s -X "$1" -d "$3" "http://$address:$http/_control/$2"; else curl -s -X "$1" "http://$address:$http/_control/$2"; fi
}
# Runs a Python check with the simulator's request log on standard input.
check_requests() { ctl GET requests | /usr/bin/python3 -c "import json, sys; log = json.load(sys.stdin); $1"; }
tags_of() { ctl GET events | /usr/bin/python3 -c '
import json, sys
print(",".join(str(t) for e in json.load(sys.stdin) if e["eventId"] == sys.argv[1] for t in e["tagList"]))' "$1"; }
add_event() { ctl POST events "{\"objid\":\"101\",\"tags\":$1}" | /usr/bin/python3 -c 'import json, sys; print(json.load(sys.stdin)["eventId"])'; }

# Usage errors and missing settings.
expect_status 0 "help" "$corvane" --help
expect_status 2 "unknown command" "$corvane" frobnicate
expect_status 2 "snapshot without -o" "$corvane" snapshot 101
expect_status 2 "unknown option" "$corvane" --nope roles
# Each command has its own usage.
expect_status 0 "ptz --help" "$corvane" ptz --help
grep -q '^usage: corvane ptz OBJID COMMAND' "$work/out" || fail "ptz --help prints the usage of ptz"
grep -q 'servers add' "$work/out" && fail "ptz --help prints the usage of everything"
expect_status 0 "servers --help" "$corvane" servers add --help
grep -q '^usage: corvane servers add ADDRESS' "$work/out" || fail "servers --help prints the usage of servers"
expect_status 2 "help of an unknown command" "$corvane" frobnicate --help
expect_status 6 "no current server" "$corvane" login

printf '%s\n' "$password" | "$corvane" servers add "$address" --user viewer --password-stdin --port "$https" --tls --ca-file "$ca" \
  >/dev/null || fail "servers add"
"$corvane" servers list | grep -q "^\*  *$address  *$https  *yes  *viewer" || fail "servers list"

expect_status 0 "login" "$corvane" login
grep -q "^role: *21$" "$work/out" || fail "login reports the default role"
expect_status 0 "roles as JSON" "$corvane" --json roles
/usr/bin/python3 -c 'import json,sys; r=json.load(open(sys.argv[1])); assert len(r)==2 and {x["id"] for x in r}=={"21","22"}' "$work/out" \
  || fail "roles JSON"
expect_status 0 "sets under another role" "$corvane" --role 22 sets
grep -q "All Audio" "$work/out" || fail "sets of role 22"
expect_status 5 "unknown role" "$corvane" --role 99 sets
expect_status 0 "cameras of a set" "$corvane" cameras --set 31
grep -q "Lobby Entrance" "$work/out" || fail "cameras list"
expect_status 0 "snapshot" "$corvane" snapshot 101 -o "$work/snap.jpg"
[ "$(head -c 2 "$work/snap.jpg" | od -An -tx1 | tr -d ' ')" = "ffd8" ] || fail "snapshot is a JPEG"
expect_status 5 "snapshot of an unknown camera" "$corvane" snapshot 9999 -o "$work/none.jpg"
expect_status 0 "events" "$corvane" events --count 3
[ "$(grep -c '^[0-9]' "$work/out")" -ge 1 ] || fail "events listed"
expect_status 0 "url" "$corvane" url 101
grep -q "^url: rtsp://" "$work/out" || fail "media url"
expect_status 0 "ptz" "$corvane" ptz 102 move=left

# A picture of a past moment at full size; the live one above was downscaled.
ts=$(( $(date +%s) - 20 ))
ctl POST reset >/dev/null
expect_status 0 "snapshot --ts --full" "$corvane" snapshot 101 --ts "$ts" --full -o "$work/full.jpg"
check_requests "assert [r['target'].split('&token=')[0] for r in log if r['target'].startswith('/api/snapshot')] == ['/api/snapshot?objid=101&ts=$ts'], log" \
  || fail "snapshot --ts --full: query string"
jpeg_width() { /usr/bin/python3 - "$1" <<'PY'
import sys
b = open(sys.argv[1], "rb").read()
i = 2
while i < len(b) and b[i] == 0xFF and b[i + 1] not in (0xC0, 0xC1, 0xC2):
    i += 2 + int.from_bytes(b[i + 2:i + 4], "big")
print(int.from_bytes(b[i + 7:i + 9], "big"))
PY
}
[ "$(jpeg_width "$work/full.jpg")" = 320 ] && [ "$(jpeg_width "$work/snap.jpg")" = 160 ] \
  || fail "snapshot sizes: full $(jpeg_width "$work/full.jpg"), downscaled $(jpeg_width "$work/snap.jpg")"

# An archive URL for a span.
expect_status 0 "url --start --end" "$corvane" url 101 --start $((ts - 60)) --end "$ts"
grep -q "^url: rtsp://.*stream=archive.*&start=$((ts - 60))&end=$ts.*&authorizationid=" "$work/out" || { fail "archive url"; cat "$work/out" >&2; }
expect_status 2 "url --start without --end" "$corvane" url 101 --start "$ts"

# Acknowledging and clearing change the event's tags; an action the event
# does not allow is refused with the server's own words.
needs_ack=$(add_event '[3]'); clearable=$(add_event '[7]')
expect_status 0 "ack" "$corvane" ack "$needs_ack"
[ "$(tags_of "$needs_ack")" = "3,4" ] || fail "ack: tags $(tags_of "$needs_ack")"
expect_status 0 "clear" "$corvane" clear "$clearable"
[ "$(tags_of "$clearable")" = "7,8" ] || fail "clear: tags $(tags_of "$clearable")"
expect_status 5 "clear an event that cannot be cleared" "$corvane" clear "$needs_ack"
grep -qF "Event $needs_ack cannot be cleared" "$work/err" || fail "refused clear: server message not shown"
[ "$(tags_of "$needs_ack")" = "3,4" ] || fail "refused clear changed the tags"

# Following the alert log prints events raised while it runs, once.
"$corvane" events --follow --interval 1 --seconds 5 >"$work/follow.out" 2>"$work/follow.err" &
follow=$!
for _ in $(seq 1 200); do grep -q '^[0-9]' "$work/follow.out" && break; sleep 0.1; done
raised=$(add_event '[7]')
wait $follow || fail "events --follow: exit status $?"
[ "$(grep -c "^$raised " "$work/follow.out")" = 1 ] || { fail "events --follow: event $raised not shown once"; cat "$work/follow.out" >&2; }

# Registration: the general settings' name goes out, the phone number never;
# the same machine registers as the same object.
/usr/bin/python3 - "$XDG_CONFIG_HOME/corvane/defaults.plist" <<'PY'
import plistlib, sys
d = plistlib.load(open(sys.argv[1], "rb"))
d["allSettings"] = {"phonename": "Desk 7", "phonenumber": "+15550100"}
plistlib.dump(d, open(sys.argv[1], "wb"))
PY
ctl POST reset >/dev/null
expect_status 0 "register" "$corvane" register
objid=$(sed -n 's/^objid: *\([0-9]*\)$/\1/p' "$work/out")
[ -n "$objid" ] || fail "register prints the new object"
check_requests "
b = [r['body'] for r in log if r['target'] == '/api/call/addObject']
assert len(b) == 1 and '\"CAMERAMODEL\":\"Tolvo\"' in b[0] and '\"NAME\":\"Desk%207\"' in b[0], b
assert '\"FRAMERATE\":\"30\",\"ARCFRAMERATE\":\"30\"' in b[0] and '5550100' not in b[0], b" || fail "registration body"
expect_status 0 "register again" "$corvane" register
grep -q "^objid: *$objid$" "$work/out" || fail "a second registration names another object"

expect_status 0 "info" "$corvane" info
grep -q '^version: *3.4.1$' "$work/out" || fail "info shows the server's version"

# Reception reports of a live H.264 camera: the first comes after 10 seconds
# and carries the average rate (a 320x240 camera at 10 frames per second
# sends a few kilobytes a second).
expect_status 0 "play with statistics" "$corvane" play 101 --seconds 15 --stats
rate=$(sed -n 's/^report video codec=H264 jitter_us=[0-9]* rate_kBps=\([0-9]*\) good=yes$/\1/p' "$work/out" | head -1)
if [ -z "$rate" ] || [ "$rate" -lt 1 ] || [ "$rate" -gt 10000 ]; then
  fail "play --stats: no report with a plausible rate"; cat "$work/out" >&2
fi
grep -q '^stream video codec=H264 frames=[1-9]' "$work/out" || fail "play --stats plays the video"

# An H.264 camera (with sound, which a clip does not keep) recorded and
# played back from the clip, faster than recorded.
expect_status 0 "record" "$corvane" record 101 --seconds 5 -o "$work/clip.mkv"
grep -q '^codec: *H264$' "$work/out" || fail "record names the codec"
recorded=$(sed -n 's/^frames: *\([0-9]*\)$/\1/p' "$work/out")
expect_status 0 "play the clip" "$corvane" play "file://$work/clip.mkv" --seconds 20 --speed 4
played=$(sed -n 's/^stream video codec=H264 frames=\([0-9]*\) .* decode_errors=0 .*/\1/p' "$work/out")
if [ -z "$recorded" ] || [ "$recorded" -lt 10 ] || [ -z "$played" ] || [ "$played" -lt $((recorded * 9 / 10)) ]; then
  fail "clip: recorded ${recorded:-?} frames, played ${played:-?} without decoding errors"; cat "$work/out" >&2
fi
grep -q '^state IDLE code 10001$' "$work/out" || fail "the clip plays to its end"

# Motion JPEG without a port: port 80 in plain HTTP, even for the current
# server, whose request port is another and speaks TLS.
curl -s -X POST -d '{}' "http://$address:$http/_control/reset" >/dev/null
if [ "$http" = 80 ]; then
  expect_status 0 "motion JPEG without port" "$corvane" play "http://$address/mjpeg/101" --seconds 3
  grep -q '^stream video codec=JPEG frames=[1-9]' "$work/out" || fail "motion JPEG without port plays"
  curl -s "http://$address:$http/_control/requests" | /usr/bin/python3 -c '
import json, sys
log = [r for r in json.load(sys.stdin) if r["target"] == "/mjpeg/101"]
assert log and not any(r["tls"] for r in log), log' \
    || fail "motion JPEG without port went to port 80 in plain HTTP"
else
  # Not root: the simulator cannot take port 80, where the stream must go.
  expect_status 4 "motion JPEG without port" "$corvane" play "http://$address/mjpeg/101" --seconds 3
  grep -qF "Could not connect to '$address:80'" "$work/err" || fail "motion JPEG without port tried port 80"
fi
expect_status 0 "verbose roles" "$corvane" --verbose roles
cp "$work/err" "$work/verbose.err"; cp "$work/out" "$work/verbose.out"

# No secret in the settings file, the output or the diagnostic lines.
tokens=$(curl -s "http://$address:$http/_control/requests" | /usr/bin/python3 -c '
import json, re, sys
seen = set()
for r in json.load(sys.stdin):
    for m in re.finditer(r"token=([^&]+)", r["target"] + "&" + r.get("body", "")):
        seen.add(m.group(1))
print("\n".join(seen))')
[ -n "$tokens" ] || fail "no session token seen at the server"
settings=$(find "$XDG_CONFIG_HOME" -type f)
for secret in "$password" $tokens; do
  for f in $settings "$work/verbose.err" "$work/verbose.out"; do
    if grep -qF -- "$secret" "$f"; then fail "a secret reached $f"; fi
  done
done

# Adding a server again keeps what the command does not set: the logo of
# the last login and the version texts.
settings_file="$XDG_CONFIG_HOME/corvane/defaults.plist"
/usr/bin/python3 - "$settings_file" "$address" <<'PY'
import plistlib, sys
d = plistlib.load(open(sys.argv[1], "rb"))
d["allServers"][sys.argv[2]].update({"logo": b"\x89PNG\r\n\x1a\nlogo", "version": "3.4.1"})
plistlib.dump(d, open(sys.argv[1], "wb"))
PY
printf '%s\n' "$password" | "$corvane" servers add "$address" --user viewer --password-stdin --port "$https" --tls >/dev/null \
  || fail "servers add again"
/usr/bin/python3 - "$settings_file" "$address" "$ca" <<'PY' || fail "servers add again dropped fields of the record"
import plistlib, sys
r = plistlib.load(open(sys.argv[1], "rb"))["allServers"][sys.argv[2]]
assert r["logo"] == b"\x89PNG\r\n\x1a\nlogo" and r["version"] == "3.4.1", r
assert sys.argv[3] in r.values(), r  # the certificate authority file
PY
# Added again with the user alone: the stored port, TLS setting and the
# other fields stay, so the next login still reaches the server.
/usr/bin/python3 - "$settings_file" "$address" <<'PY'
import plistlib, sys
d = plistlib.load(open(sys.argv[1], "rb"))
d["allServers"][sys.argv[2]].update({"Pherix": "YES", "messagemins": "7", "frequency": "4"})
plistlib.dump(d, open(sys.argv[1], "wb"))
PY
printf '%s\n' "$password" | "$corvane" servers add "$address" --user viewer --password-stdin >/dev/null \
  || fail "servers add with the user alone"
/usr/bin/python3 - "$settings_file" "$address" "$https" <<'PY' || fail "servers add with the user alone reset fields"
import plistlib, sys
r = plistlib.load(open(sys.argv[1], "rb"))["allServers"][sys.argv[2]]
want = {"port": sys.argv[3], "SSL": "YES", "Pherix": "YES", "messagemins": "7", "frequency": "4"}
assert all(r.get(k) == v for k, v in want.items()), r
PY
expect_status 0 "login after adding the server again with the user alone" "$corvane" login

# Login failures by class, the server's text shown as it wrote it: a refusal
# is an authentication failure, a server error or garbage the server's.
while IFS='|' read -r where code ctype body want text; do
  ctl POST reset >/dev/null
  ctl POST script "$(/usr/bin/python3 -c 'import json, sys; print(json.dumps({"path": sys.argv[1], "status": int(sys.argv[2]), "content_type": sys.argv[3], "body": sys.argv[4], "times": 1}))' \
    "$where" "$code" "$ctype" "$body")" >/dev/null
  expect_status "$want" "login answered $code $ctype by $where" "$corvane" login
  grep -qF -- "$text" "$work/err" || { fail "login answered $code by $where: message"; cat "$work/err" >&2; }
done <<'TABLE'
/api/call/getLoginInfo|401|application/json|{"code":401,"error":"Account locked: ask the operator <desk 7>"}|3|Account locked: ask the operator <desk 7>
/api/call/login|401|text/html|<h1>Unauthorized</h1>|3|<h1>Unauthorized</h1>
/api/call/getLoginInfo|503|application/json|{"code":503,"error":"Maintenance until 14:00"}|5|Maintenance until 14:00
/api/call/getLoginInfo|200|text/html|<html>Welcome</html>|5|<html>Welcome</html>
/api/call/getLoginInfo|200|application/json|{"loginInfo":|5|{"loginInfo":
TABLE

# Failure classes: a refused login is an authentication failure; the
# server's text is shown as it wrote it.
printf 'wrong\n' | "$corvane" servers add "$address" --user viewer --password-stdin --port "$https" --tls --ca-file "$ca" >/dev/null
expect_status 3 "wrong password" "$corvane" login
[ -s "$work/err" ] || fail "wrong password has a message"
# Nothing listens on port 9 of this address: a network failure.
printf 'x\n' | "$corvane" servers add 127.0.0.1 --user admin --password-stdin --port 9 --no-tls >/dev/null
"$corvane" servers use 127.0.0.1 >/dev/null
expect_status 4 "server unreachable" "$corvane" login

# Removing the current server: gone from the list, and no current server.
expect_status 0 "servers remove" "$corvane" servers remove 127.0.0.1
"$corvane" servers list | grep -q ' 127\.0\.0\.1 ' && fail "removed server still listed"
expect_status 6 "use a removed server" "$corvane" servers use 127.0.0.1
expect_status 6 "login without a current server" "$corvane" login

# A broken settings file is reported and left as it is.
file=$(find "$XDG_CONFIG_HOME" -type f | head -1)
printf 'not a settings file' >"$file"
before=$(sha256sum "$file")
expect_status 6 "broken settings" "$corvane" login
printf 'y\n' | "$corvane" servers add 127.0.0.2 --user u --password-stdin >/dev/null 2>&1
[ "$(sha256sum "$file")" = "$before" ] || fail "broken settings file was overwritten"

if [ "$failures" -ne 0 ]; then echo "$failures failure(s)" >&2; exit 1; fi
echo "cli end to end: all checks passed"
