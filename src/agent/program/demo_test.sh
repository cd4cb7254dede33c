#!/usr/bin/env bash
# Runs the README's first command (scripts/demo) on the programs of this build until the
# first series reached the API (at most SECONDS) and checks what it showed: what the API
# received and how the agent ended.
#
#   demo_test.sh SOURCE_DIR BUILD_DIR SECONDS
set -euo pipefail
src=$1 build=$2 seconds=$3
out=$(mktemp /tmp/rz-demo-test.XXXXXX)
work=
trap 'rm -f "$out"; [ -n "$work" ] && rm -rf "$work"' EXIT
"$src/scripts/demo" --prebuilt="$build" --seconds="$seconds" --until-series > "$out" 2>&1 || {
  echo "demo failed:"; cat "$out"; exit 1; }
cat "$out"
work=$(sed -n 's/^== working directory: //p' "$out" | head -1)
fail() { echo "demo_test: $*"; exit 1; }
grep -q '^== configuration report: PUT /api/v2/hosts/42/agents/ro-zavizuvoda/config/current' "$out" ||
  fail "no configuration report shown"
grep -q '^== check-in: POST /api/v2/hosts/42/agents/ro-zavizuvoda/checkin' "$out" ||
  fail "no check-in shown"
grep -Eq '^    (accumulate|dispatcher|sender|sendEvents|Receive[A-Za-z]+): ' "$out" ||
  fail "the check-in's task table was not shown"
grep -q '^== event: .*"Agent Startup"' "$out" || fail "no startup event shown"
grep -Eq '^== series: POST [^ ]*/metrics/series.*: [0-9]+ hosts, [1-9][0-9]* series' "$out" ||
  fail "no series body shown"
grep -Eq '^  host 42: [1-9][0-9]* series' "$out" || fail "no series of the own host shown"
grep -q '^== agent exit code 0$' "$out" || fail "the agent did not end with exit code 0"
grep -q 'exiting on interrupt \[event:sent\] \[extra:clean\]$' "$out" ||
  fail "the agent's last log line is not a clean end"
for f in loadgen-text.out loadgen-bin.out loadgen-unix.out; do
  grep -q 'sent' "$work/$f" || fail "loadgen $f sent nothing: $(cat "$work/$f")"
done
echo "demo_test: ok"
