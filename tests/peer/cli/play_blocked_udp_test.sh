#!/usr/bin/env bash
# corvane play against GStreamer's RTSP server behind a firewall that drops
# every UDP datagram: the session asked for over UDP is set up again over
# TCP and plays; with --no-fallback it stays on UDP and shows nothing.
# Runs in a network namespace of its own (only its loopback); skipped (77)
# where a namespace or the nftables rule cannot be made.
set -uo pipefail
corvane=$1
for tool in unshare ip nft; do
  command -v $tool >/dev/null 2>&1 || { echo "SKIP: $tool is not installed"; exit 77; }
done
if [ "${IN_PRIVATE_NET:-}" != 1 ]; then
  unshare --net --map-root-user -- true 2>/dev/null || { echo "SKIP: no network namespace here"; exit 77; }
  IN_PRIVATE_NET=1 exec unshare --net --map-root-user -- bash "$0" "$@"
fi
ip link set lo up 2>/dev/null || { echo "SKIP: cannot bring up the namespace's loopback"; exit 77; }
nft -f - <<'RULES' 2>/dev/null || { echo "SKIP: no nftables in the namespace"; exit 77; }
table inet blockudp {
  chain input {
    type filter hook input priority 0; policy accept;
    meta l4proto udp drop
  }
}
RULES

work=$(mktemp -d)
export XDG_CONFIG_HOME="$work/config" HOME="$work"
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
peer_pid=
trap 'exec 4>&-; [ -n "$peer_pid" ] && kill $peer_pid 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT

mkfifo "$work/peer.in"
/usr/bin/python3 "$CORVANE_SOURCE_DIR/tests/peer/rtsp/rtsp_peer_server.py" --address 127.0.0.1 --port 0 \
  <"$work/peer.in" >"$work/peer.out" 2>"$work/peer.err" &
peer_pid=$!
exec 4>"$work/peer.in"  # the server ends when this closes
for _ in $(seq 1 600); do grep -q '^READY' "$work/peer.out" && break; sleep 0.1; done
port=$(sed -n 's/^READY \([0-9]*\)/\1/p' "$work/peer.out")
[ -n "$port" ] || { echo "peer server did not start: $(cat "$work/peer.err")" >&2; exit 1; }
url="rtsp://127.0.0.1:$port/h264"

# Without a jitter buffer the first picture's time is when it came.
first_picture_ms() {
  local first
  first=$(sed -n 's/^stream video .* first=\([^ ]*\) .*/\1/p' "$1")
  [ -n "$first" ] && echo $((($(date -d "$first" +%s%N) - $2) / 1000000))
}
start=$(date +%s%N)
timeout 60 "$corvane" play "$url" --udp --jitter 0 --seconds 10 >"$work/play.out" 2>"$work/play.err"
rc=$?
[ $rc -eq 0 ] || fail "play over blocked UDP exits $rc: $(tail -5 "$work/play.err")"
# UDP is dropped: every picture came over TCP.
frames=$(sed -n 's/^stream video .*frames=\([0-9]*\).*/\1/p' "$work/play.out")
[ "${frames:-0}" -ge 25 ] || fail "play over blocked UDP shows ${frames:-no} pictures: $(cat "$work/play.out")"
grep -q '^state STOPPED' "$work/play.out" && fail "the fallback reported STOPPED: $(cat "$work/play.out")"
echo "figure: first picture $(first_picture_ms "$work/play.out" "$start") ms after start, UDP blocked, fallback to TCP"
start=$(date +%s%N)
timeout 60 "$corvane" play "$url" --tcp --jitter 0 --seconds 2 >"$work/tcp.out" 2>"$work/tcp.err"
echo "figure: first picture $(first_picture_ms "$work/tcp.out" "$start") ms after start, TCP asked for"

timeout 60 "$corvane" play "$url" --udp --no-fallback --jitter 0 --seconds 8 >"$work/off.out" 2>"$work/off.err"
frames=$(sed -n 's/^stream video .*frames=\([0-9]*\).*/\1/p' "$work/off.out")
[ "${frames:-0}" -eq 0 ] || fail "with --no-fallback over blocked UDP ${frames} pictures came"

[ $failures -eq 0 ] && echo "all passed"
exit $((failures > 0))
