#!/usr/bin/env bash
# Chunk scores of label --check against an implementation of the CoNLL rules written apart
# (lib/chunkeval.awk), on the example chunker and, when present, on the CoNLL-2000 corpus.
source "$(dirname "$0")/lib/common.sh" "$@"
EX=$SRC/examples
CONLL=$SRC/../shared/data/conll2000

# compare NAME MODEL DATA: the chunk section on stderr equals the awk figures on stdout.
compare() {
	local name=$1 model=$2 data=$3
	run "$name" "$TARVIK" label -m "$model" --check --confusion -t 2 "$data"
	expect_rc 0
	awk -f "$E2E/lib/chunkeval.awk" "$WORK/out" >"$WORK/awk"
	{ head -2 "$WORK/awk"; tail -n +3 "$WORK/awk" | LC_ALL=C sort; } >"$WORK/want"
	awk '/^\* Chunk statistics/ { on = 1; print; next } /^\* / { on = 0 } on && !/^warning/' "$WORK/err" >"$WORK/got"
	[ -s "$WORK/got" ] || fail "no chunk section: $(head -c 400 "$WORK/err")"
	cmp -s "$WORK/want" "$WORK/got" || fail "chunk figures differ: $(diff "$WORK/want" "$WORK/got" | head -20)"
	# Per chunk type: the counts table, and the confusion over equal spans whose diagonal
	# holds the correct chunks, its row totals the reference ones, its column totals the
	# predicted ones.
	awk '/^\* Per chunk type counts/ { on = 1; getline; next } /^\* / { on = 0 }
	     on && !/avg/ { print $1, $2, $3, $4 }' "$WORK/err" >"$WORK/counts"
	awk '/^\* Chunk confusion/ { on = 1; getline; n = NF - 2; for (i = 1; i <= n; i++) h[i] = $i; next }
	     /^\* / { on = 0 }
	     on && $1 != "(none)" && $1 != "total" && $1 != "boundary" {
		     for (i = 1; i <= n; i++) if (h[i] == $1) ok = $(i + 1)
		     ref[$1] = $(NF); okk[$1] = ok; order[++k] = $1 }
	     on && $1 == "total" { for (i = 1; i <= n; i++) prd[h[i]] = $(i + 1) }
	     END { for (j = 1; j <= k; j++) print order[j], ref[order[j]], prd[order[j]], okk[order[j]] }' \
		"$WORK/err" >"$WORK/confusion"
	[ -s "$WORK/counts" ] || fail "no chunk counts"
	cmp -s "$WORK/counts" "$WORK/confusion" || fail "chunk confusion and counts differ: $(diff "$WORK/counts" "$WORK/confusion" | head)"
}

# A few iterations leave plenty of errors for the chunk rules to judge.
"$TARVIK" train -p "$EX/chunking.pat" -i 6 "$EX/train.txt" "$WORK/ex.mdl" 2>/dev/null
compare example "$WORK/ex.mdl" "$EX/test.txt"
# References of one type in lower case: the model knows none of them and they go unscored,
# but the chunk rules still read their texts.
head -400 "$EX/test.txt" | sed 's/NP$/np/' >"$WORK/lower.txt"
compare lower-case "$WORK/ex.mdl" "$WORK/lower.txt"
expect_err_has "reference labels unknown to the model were not scored (first: 'B-np')"

# Labels that are not chunk tags: no chunk section.
printf 'x A\ny B\n' >"$WORK/ab"
run no-chunks "$TARVIK" label -m "$E2E/data/label/crf.mdl" --check "$WORK/ab"
expect_rc 0
grep -q 'Chunk statistics' "$WORK/err" && fail "chunk section for labels A and B"

if [ -f "$CONLL/train.txt" ]; then
	"$TARVIK" train -p "$CONLL/chunking.pat" -i 20 -t 2 "$CONLL/train.txt" "$WORK/conll.mdl" 2>/dev/null
	compare conll2000 "$WORK/conll.mdl" "$CONLL/test.txt"
fi
finish
