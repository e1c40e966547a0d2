#!/usr/bin/env bash
# corvane play and the sound of a camera: --audio writes a WAV file that an
# independent reader (Python's wave module, ffprobe) takes and in which it
# finds the simulator's 440 Hz tone, for G.711 µ-law and for AAC; and sound
# the decoder refuses is counted as the audio stream's decoding errors.
# Runs inside a private D-Bus session with an unlocked keyring (see CMakeLists.txt).
set -uo pipefail
corvane=$1
sim=$2
scenarios="$CORVANE_SOURCE_DIR/tests/integration/sim_rtsp/scenarios"
work=$(mktemp -d)
export XDG_CONFIG_HOME="$work/config"
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
sim_pid=
trap '[ -n "$sim_pid" ] && kill $sim_pid 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT

# Starts the simulator with a scenario on a loopback address of its own and
# makes it the current server (user admin, password admin).
start_sim() {
  [ -n "$sim_pid" ] && { kill "$sim_pid"; wait "$sim_pid" 2>/dev/null; }
  address="127.$((RANDOM % 200 + 20)).$((RANDOM % 250 + 1)).$((RANDOM % 250 + 1))"
  "$sim" --scenario "$1" --address "$address" --control --http-port 0 --https-port 0 --rtsp-port 0 \
    --state-dir "$work/sim-$address" >"$work/sim.out" 2>"$work/sim.err" &
  sim_pid=$!
  for _ in $(seq 1 100); do grep -q '^corvane-sim ready' "$work/sim.out" && break; sleep 0.1; done
  ready=$(grep -m1 '^corvane-sim ready' "$work/sim.out") || { echo "simulator did not start" >&2; exit 1; }
  field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<<"$ready"; }
  http=$(field http)
  printf 'admin\n' | "$corvane" servers add "$address" --user admin --password-stdin --port "$(field https)" --tls \
    --ca-file "$(field ca)" >/dev/null || { echo "servers add failed" >&2; exit 1; }
  "$corvane" servers use "$address" >/dev/null
}

# The WAV file read back: 16-bit linear PCM at the rate given, at least half
# a second of sound, and the 440 Hz tone well above other pitches (in the
# first channel: the AAC decoder gives mono sound as two channels).
check_tone() {  # file, rate, what
  ffprobe -v error -show_entries stream=codec_name,sample_rate -of csv=p=0 "$1" >"$work/probe" 2>&1 ||
    fail "$3: ffprobe cannot read the file"
  grep -qx "pcm_s16le,$2" "$work/probe" || { fail "$3: ffprobe reads $(cat "$work/probe")"; }
  /usr/bin/python3 - "$1" "$2" <<'PY' || fail "$3: no 440 Hz tone in the file"
import math, struct, sys, wave
w = wave.open(sys.argv[1], "rb")
rate = int(sys.argv[2])
assert (w.getcomptype(), w.getsampwidth(), w.getframerate()) == ("NONE", 2, rate), w.getparams()
n, channels = w.getnframes(), w.getnchannels()
assert n >= rate // 2, n
samples = struct.unpack("<%dh" % (n * channels), w.readframes(n))[::channels][-rate:]  # at most the last second
def power(freq):  # Goertzel
    k = 2 * math.cos(2 * math.pi * freq / rate)
    s1 = s2 = 0.0
    for x in samples:
        s1, s2 = x + k * s1 - s2, s1
    return s1 * s1 + s2 * s2 - k * s1 * s2
tone = power(440)
others = max(power(f) for f in (220, 330, 550, 880, 1000, 2000))
rms = math.sqrt(sum(x * x for x in samples) / len(samples))
print("tone/others %.1f rms %.0f" % (tone / max(others, 1), rms))
assert tone > 50 * others and 2000 < rms < 8000
PY
}

# G.711 µ-law (a camera without the time header, which µ-law has no room for).
start_sim "$scenarios/no_version.json"
"$corvane" play 101 --seconds 4 --audio "$work/ulaw.wav" >"$work/out" 2>"$work/err" || fail "play µ-law: exit $?"
grep -q '^stream audio codec=PCMU frames=[1-9]' "$work/out" || { fail "play µ-law: no sound"; cat "$work/out" "$work/err" >&2; }
check_tone "$work/ulaw.wav" 8000 "µ-law"

# AAC: the decoded sound, then a run in which the simulator damages sound
# units; the sound's decoding errors are its own, the picture has none.
start_sim "$scenarios/codecs.json"
"$corvane" play 101 --seconds 4 --audio "$work/aac.wav" >"$work/out" 2>"$work/err" || fail "play AAC: exit $?"
grep -q '^stream audio codec=MPEG4-GENERIC frames=[1-9][0-9]* .* decode_errors=0 ' "$work/out" ||
  { fail "play AAC: sound without errors"; cat "$work/out" "$work/err" >&2; }
check_tone "$work/aac.wav" 16000 "AAC"

"$corvane" play 101 --seconds 5 >"$work/out" 2>"$work/err" &
play_pid=$!
for _ in $(seq 1 100); do
  curl -s "http://$address:$http/_control/rtsp/sessions" | grep -q '"objid":"101"' && break
  sleep 0.1
done
sleep 1  # past the first key picture, so the sound flows
curl -s -X POST -d '{"objid":"101","units":5}' "http://$address:$http/_control/rtsp/audio" | grep -q '"code":200' ||
  fail "the simulator did not take the damage"
wait $play_pid || fail "play with damaged sound: exit $?"
audio_errors=$(sed -n 's/^stream audio codec=MPEG4-GENERIC .* decode_errors=\([0-9]*\) .*/\1/p' "$work/out")
video_errors=$(sed -n 's/^stream video codec=H264 .* decode_errors=\([0-9]*\) .*/\1/p' "$work/out")
if [ -z "$audio_errors" ] || [ "$audio_errors" -lt 1 ] || [ "$audio_errors" -gt 5 ] || [ "$video_errors" != 0 ]; then
  fail "damaged sound: audio decode_errors=${audio_errors:-?} (want 1 to 5), video ${video_errors:-?} (want 0)"
  cat "$work/out" "$work/err" >&2
fi

[ "$failures" = 0 ] && echo "cli audio: all checks passed"
exit $((failures > 0))
