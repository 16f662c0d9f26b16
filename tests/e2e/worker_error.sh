#!/usr/bin/env bash
# An error inside a training worker ends the run with that error, printed once,
# whatever the number of threads, and leaves no output behind.
source "$(dirname "$0")/lib/common.sh" "$@"

# One sequence of 440000 positions over 100 labels: its sparse transition list
# cannot be counted in 32 bits, which the worker that takes it reports as
# exhausted memory. Short sequences around it keep the other worker busy.
awk 'BEGIN {
	for (s = 0; s < 3; s++) print "u:a b L0\nu:b b L1\n"
	for (i = 0; i < 440000; i++) print "u:a b L" (i % 100)
	print ""
	for (s = 0; s < 3; s++) print "u:a b L0\nu:b b L1\n"
}' >"$WORK/long.txt"

for t in 1 2; do
	run "worker error with -t $t" "$TARVIK" train --sparse -t "$t" -i 1 "$WORK/long.txt" "$WORK/out.mdl"
	expect_rc 1
	expect_out /dev/null
	[ "$(grep -c '^error: ' "$WORK/err")" = 1 ] || fail "not one error line: $(cat "$WORK/err")"
	[ "$(tail -n 1 "$WORK/err")" = "error: out of memory" ] || fail "last line: $(tail -n 1 "$WORK/err")"
	[ ! -e "$WORK/out.mdl" ] || fail "an output file was left"
	ls -a "$WORK" | grep -q '^\.out\.mdl\.' && fail "a temporary output file was left"
done
finish
