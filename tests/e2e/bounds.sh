#!/usr/bin/env bash
# Requests far beyond the machine end cleanly and early; long n-best lists stay exact.
source "$(dirname "$0")/lib/common.sh" "$@"

# 20,000 distinct words over 10 labels, read as maxent data: 200,000 features. The weights
# with one gradient copy per worker cannot fit anywhere, and are refused before training.
awk 'BEGIN { for (i = 0; i < 20000; i++) printf "w%d L%d\n", i, i % 10 }' >"$WORK/many.txt"
for algo in l-bfgs rprop; do
	run "$algo, 4,000,000 workers" "$TARVIK" train --me -a "$algo" -t 4000000 "$WORK/many.txt" "$WORK/m.mdl"
	expect_rc 1
	grep -q '^    nb features: 200000$' "$WORK/err" || fail "feature count: $(grep features "$WORK/err")"
	[ "$(tail -1 "$WORK/err")" = "error: out of memory" ] || fail "last line: $(tail -1 "$WORK/err")"
	grep -q '^\* Train the model' "$WORK/err" && fail "training started"
	[ -e "$WORK/m.mdl" ] && fail "model written"
done
# The same data with one worker trains.
run "l-bfgs, one worker" "$TARVIK" train --me -i 1 "$WORK/many.txt" "$WORK/m.mdl"
expect_rc 0

# A short sequence with far more paths asked than it has: the first 1,000 paths of a
# 100,000-best list are those of a 1,000-best list, with the same scores.
awk '{print} /^$/{c++; if(c>=20) exit}' "$SRC/examples/train.txt" >"$WORK/small.txt"
printf 'u:w=%%x[0,0]\nu:p=%%x[0,1]\nb\n' >"$WORK/pat"
run "model" "$TARVIK" train -p "$WORK/pat" -i 5 "$WORK/small.txt" "$WORK/s.mdl"
expect_rc 0
printf 'He PRP\nsaid VBD\nit PRP\n\n' >"$WORK/three.txt"
run "1,000 best" "$TARVIK" label -s -n 1000 -m "$WORK/s.mdl" "$WORK/three.txt" "$WORK/n1k.txt"
expect_rc 0
run "100,000 best" "$TARVIK" label -s -n 100000 -m "$WORK/s.mdl" "$WORK/three.txt" "$WORK/n100k.txt"
expect_rc 0
# Each path: its score line, three labelled tokens, an empty line.
[ "$(wc -l <"$WORK/n100k.txt")" -eq 500000 ] || fail "lines: $(wc -l <"$WORK/n100k.txt")"
head -5000 "$WORK/n100k.txt" | cmp -s - "$WORK/n1k.txt" || fail "first 1,000 paths differ"

finish
