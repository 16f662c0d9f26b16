#!/usr/bin/env bash
# The feature space users choose: the frequency cut-off (--minfreq) and seen pairs only
# (--pairs seen), through every trainer and model type and through resumed training.
source "$(dirname "$0")/lib/common.sh" "$@"

awk '{print} /^$/{c++; if(c>=30) exit}' "$SRC/examples/train.txt" >"$WORK/small.txt"
printf 'u:w=%%x[0,0]\nu:p=%%x[0,1]\n*:q=%%x[-1,1]\nb\n' >"$WORK/pat"

# The (observation, previous label, label) triples the patterns above make on the
# training data, as dump writes them ("#" for a unigram weight).
awk 'NF == 0 {t = 0; next}
	{
		print "u:w=" $1 "\t#\t" $3; print "u:p=" $2 "\t#\t" $3
		q = t == 0 ? "_x-1" : pp
		print "*:q=" q "\t#\t" $3
		if (t > 0) { print "b\t" py "\t" $3; print "*:q=" q "\t" py "\t" $3 }
		pp = $2; py = $3; t++
	}' "$WORK/small.txt" | sort -u >"$WORK/seen"

# unseen MODEL: the non-zero weights of MODEL on pairs outside the training data.
unseen() {
	"$TARVIK" dump "$1" "$WORK/dump" 2>/dev/null
	cut -f1-3 "$WORK/dump" | sort -u | comm -23 - "$WORK/seen"
}
# held NAME MODEL: MODEL has no weight outside the seen pairs, and some weights.
held() {
	NAME=$1
	local extra
	extra=$(unseen "$2")
	[ -z "$extra" ] || fail "weights outside the seen pairs: $(head -3 <<<"$extra")"
	[ -s "$WORK/dump" ] || fail "no weight at all"
}

# The same data with every pair has weights outside the seen ones: the checks can fail.
run "all pairs" "$TARVIK" train -i 5 -p "$WORK/pat" "$WORK/small.txt" "$WORK/all.mdl"
expect_rc 0
[ -n "$(unseen "$WORK/all.mdl")" ] || fail "all pairs: no weight outside the seen pairs"

# Every trainer and model type; the l1 and l2 variants of the quasi-Newton method.
while read -r type algo extra; do
	name="$type $algo $extra"
	# shellcheck disable=SC2086
	run "$name" "$TARVIK" train -T "$type" -a "$algo" $extra -i 6 --pairs seen \
		-p "$WORK/pat" "$WORK/small.txt" "$WORK/m.mdl"
	expect_rc 0
	held "$name" "$WORK/m.mdl"
done <<'EOF'
crf l-bfgs
crf l-bfgs -1 0
crf l-bfgs -t 2
memm l-bfgs
maxent l-bfgs
crf sgd-l1
memm sgd-l1
maxent sgd-l1
crf bcd
crf bcd --sparse
crf rprop
crf rprop+
crf rprop- --cutoff
memm rprop
crf l-bfgs --sparse
EOF

# Resumed training: from a saved optimizer state, and from a model trained on every pair,
# whose weights on unseen pairs are dropped.
for algo in l-bfgs rprop; do
	run "$algo state" "$TARVIK" train -a "$algo" -i 3 --pairs seen --sstate "$WORK/st" \
		-p "$WORK/pat" "$WORK/small.txt" "$WORK/r1.mdl"
	expect_rc 0
	run "$algo resumed" "$TARVIK" train -a "$algo" -i 3 --pairs seen -m "$WORK/r1.mdl" \
		--rstate "$WORK/st" --sstate "$WORK/st2" "$WORK/small.txt" "$WORK/r2.mdl"
	expect_rc 0
	held "$algo resumed" "$WORK/r2.mdl"
	# The state holds only the kept features.
	NAME="$algo state size"
	kept=$(sed -n 's/^    nb kept:     //p' "$WORK/err")
	[ "$(($(wc -l <"$WORK/st2") - 1))" -eq "$kept" ] || fail "state lines $(wc -l <"$WORK/st2"), kept $kept"
	run "$algo from all pairs" "$TARVIK" train -a "$algo" -i 2 --pairs seen -m "$WORK/all.mdl" \
		"$WORK/small.txt" "$WORK/r3.mdl"
	expect_rc 0
	held "$algo from all pairs" "$WORK/r3.mdl"
done

# States and transitions apart. Unigram and bigram features are disjoint, so the kept
# counts of the two mixed settings add up to those of seen pairs plus every feature.
kept() {
	"$TARVIK" train -i 2 "$@" -p "$WORK/pat" "$WORK/small.txt" "$WORK/k.mdl" 2>"$WORK/kerr" ||
		fail "train $*: $(cat "$WORK/kerr")"
	sed -n 's/^    nb kept:     //p' "$WORK/kerr"
}
NAME="states and transitions"
ss=$(kept --pairs seen)
sa=$(kept --states seen --transitions all)
as=$(kept --states all --transitions seen)
aa=$(sed -n 's/^    nb features: //p' "$WORK/kerr")
[ "$ss" -lt "$sa" ] && [ "$ss" -lt "$as" ] && [ "$sa" -lt "$aa" ] && [ "$as" -lt "$aa" ] ||
	fail "kept: seen $ss, states seen $sa, transitions seen $as, all $aa"
[ $((sa + as)) -eq $((ss + aa)) ] || fail "kept: $sa + $as != $ss + $aa"
# Seen states, all transitions: the weights outside the seen pairs are all bigram ones (a
# previous label), and some are there; the other way round, all are unigram ones.
run "states seen" "$TARVIK" train -i 5 --states seen --transitions all -p "$WORK/pat" \
	"$WORK/small.txt" "$WORK/sa.mdl"
expect_rc 0
extra=$(unseen "$WORK/sa.mdl")
[ -n "$extra" ] || fail "no weight on an unseen transition"
[ -z "$(awk -F'\t' '$2 == "#"' <<<"$extra")" ] || fail "a weight on an unseen state"
run "transitions seen" "$TARVIK" train -i 5 --states all --transitions seen -p "$WORK/pat" \
	"$WORK/small.txt" "$WORK/as.mdl"
expect_rc 0
extra=$(unseen "$WORK/as.mdl")
[ -n "$extra" ] || fail "no weight on an unseen state"
[ -z "$(awk -F'\t' '$2 != "#"' <<<"$extra")" ] || fail "a weight on an unseen transition"
# Each switch overrides --pairs whatever the order; both at the value of --pairs change nothing.
while read -r name ref args; do
	# shellcheck disable=SC2086
	run "$name" "$TARVIK" train -i 5 $args -p "$WORK/pat" "$WORK/small.txt" "$WORK/o.mdl"
	expect_rc 0
	cmp -s "$WORK/o.mdl" "$WORK/$ref" || fail "model differs from $ref"
done <<'EOF'
pairs-then-override sa.mdl --pairs seen --transitions all
override-then-pairs sa.mdl --transitions all --pairs seen
pairs-all-states-seen sa.mdl --pairs all --states seen
all-explicit all.mdl --states all --transitions all
EOF
for sw in states transitions; do
	run "$sw bad" "$TARVIK" train --$sw Seen "$WORK/small.txt"
	expect_rc 1
	expect_err - <<<"error: invalid value for <--$sw>"
done

# Summary: the counts after the existing lines.
run "summary" "$TARVIK" train -i 1 --pairs seen -f 2 -p "$WORK/pat" "$WORK/small.txt" "$WORK/s.mdl"
expect_rc 0
sed -n '/^\* Summary/,/^\* Train/p' "$WORK/err" | sed 's/train mem: .*/train mem: N/' >"$WORK/summary"
cmp -s "$WORK/summary" - <<'EOF' || fail "summary: $(cat "$WORK/summary")"
* Summary
    nb train:    30
    nb labels:   13
    nb blocks:   189
    nb features: 7514
    nb rare:     240
    nb kept:     606
    train mem: N
* Train the model with l-bfgs
EOF

# The cut-off: an observation met at fewer positions is gone from the model, as are the
# development data's and the labelled data's; the others keep their order.
awk 'NF {print $1}' "$WORK/small.txt" | sort | uniq -c | awk '$1 >= 3 {print "u:w=" $2}' | sort >"$WORK/often"
run "minfreq 3" "$TARVIK" train -i 2 -f 3 -p "$WORK/pat" -d "$SRC/examples/test.txt" \
	"$WORK/small.txt" "$WORK/f3.mdl"
expect_rc 0
NAME="minfreq 3 words"
"$TARVIK" dump --all "$WORK/f3.mdl" 2>/dev/null | cut -f1 | grep '^u:w=' | sort -u >"$WORK/kept"
cmp -s "$WORK/kept" "$WORK/often" || fail "kept words: $(diff "$WORK/often" "$WORK/kept" | head -5)"
run "minfreq 1 is the default" "$TARVIK" train -i 2 -f 1 -p "$WORK/pat" "$WORK/small.txt" "$WORK/f1.mdl"
expect_rc 0
"$TARVIK" train -i 2 -p "$WORK/pat" "$WORK/small.txt" "$WORK/f0.mdl" 2>/dev/null
cmp -s "$WORK/f1.mdl" "$WORK/f0.mdl" || fail "-f 1 differs from the default"
run "minfreq drops everything" "$TARVIK" train -f 100000 -p "$WORK/pat" "$WORK/small.txt" "$WORK/x.mdl"
expect_rc 1
expect_err_has "error: cannot synchronize an empty model"
run "pairs bad" "$TARVIK" train --pairs some "$WORK/small.txt"
expect_rc 1
expect_err - <<'EOF'
error: invalid value for <--pairs>
EOF
run "minfreq bad" "$TARVIK" train -f x "$WORK/small.txt"
expect_rc 1
expect_err - <<'EOF'
error: invalid value for switch '-f'
EOF

finish
