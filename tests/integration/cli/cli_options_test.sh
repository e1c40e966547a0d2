#!/usr/bin/env bash
# corvane's options by command: an option that a command does not take is
# refused with exit status 2 and a message naming both, before any setting
# is read; options the command takes and the global ones get past that check
# (to the command's own usage errors here, so no server is needed).
set -uo pipefail
corvane=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_CONFIG_HOME="$work/config"
failures=0

# expected status | text expected on standard error | arguments
cases=(
  "2|option --ts does not apply to play|play 101 --ts 5"
  "2|option --full does not apply to record|record 101 --full"
  "2|option --user does not apply to login|login --user admin"
  "2|option --set does not apply to roles|roles --set 31"
  "2|option --start does not apply to snapshot|snapshot 101 -o x.jpg --start 1"
  "2|option --tcp does not apply to servers|servers list --tcp"
  "2|option --mode does not apply to ack|--json ack 7 --mode step"
  "2|option --stats does not apply to events|events --stats"
  "2|unknown command frobnicate|frobnicate --ts 5"
  "2|unknown option --nope|--nope roles"
  # Taken: each stops at the command's own check that comes after.
  "2|snapshot needs -o FILE|snapshot 101 --ts 5 --full"
  "2|--start and --end go together|url 101 --start 5 --audio 301"
  "2|--start and --end go together|record 101 --seconds 5 -o c.mkv --start 5 --udp"
  "2|--tcp and --udp exclude each other|play 101 --tcp --udp --stats --jitter 0 --every 2"
  "2|--count must be positive|--role 21 events --count 0 --set 31 --follow"
  "2|--mode is step or preset|--verbose ptz 102 move=left --mode sideways"
  "2|ack EVENTID|--password-stdin ack"
)
for entry in "${cases[@]}"; do
  IFS='|' read -r want text args <<<"$entry"
  # shellcheck disable=SC2086  # the arguments are split on purpose
  "$corvane" $args >"$work/out" 2>"$work/err" </dev/null
  got=$?
  if [ "$got" != "$want" ] || ! grep -qF -- "$text" "$work/err"; then
    echo "FAIL: corvane $args: exit $got (want $want), stderr:" >&2
    cat "$work/err" >&2
    failures=$((failures + 1))
  fi
done
# Nothing was written for any of them.
[ -e "$XDG_CONFIG_HOME" ] && { echo "FAIL: a refused command created settings" >&2; failures=$((failures + 1)); }

[ "$failures" = 0 ] || { echo "$failures case(s) failed" >&2; exit 1; }
echo "all ${#cases[@]} cases passed"
