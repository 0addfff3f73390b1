#!/usr/bin/env bash
# Ctrl-C during a run: the simulator says what it did so far, exits 130, and
# leaves neither a half-written output nor an older file that would pass for
# this run's. Usage: interrupt_test.sh TARVO_SIM WORKDIR
set -um  # job control: the run in the background still takes SIGINT
sim="$1"
dir="$2/interrupt_test"
rm -rf "$dir"
mkdir -p "$dir"
echo older >"$dir/run.svg"
echo older >"$dir/run.log"
"$sim" --requests 20000000 --svg "$dir/run.svg" --log "$dir/run.log" --max-wall 600 >"$dir/out" 2>&1 &
pid=$!
sleep 2
kill -INT "$pid"
wait "$pid"
rc=$?
fail() {
  echo "FAIL: $*"
  cat "$dir/out"
  ls -la "$dir"
  exit 1
}
[ "$rc" = 130 ] || fail "exit status $rc, expected 130"
grep -Eq '^tarvo-sim: interrupted at [0-9.]+ virtual s, [0-9.]+ wall s: [0-9]+ of 20000000 requests issued' "$dir/out" ||
  fail "no account of what was done"
grep -q -- '--svg .*run.svg: not written (the older file there was removed)' "$dir/out" || fail "no word on --svg"
left=$(cd "$dir" && ls -A | grep -v '^out$')
[ -z "$left" ] || fail "files left behind: $left"
echo "interrupted as expected"
