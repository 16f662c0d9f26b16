#!/usr/bin/env bash
# train -x K: sequence (or group) i goes to fold i mod K; each fold's model is the model of
# training on the other folds by hand, and its figures are those of label --check on the fold.
source "$(dirname "$0")/lib/common.sh" "$@"

awk '{print} /^$/{c++; if(c>=30) exit}' "$SRC/examples/train.txt" >"$WORK/data"
printf 'u:w=%%x[0,0]\nu:p=%%x[0,1]\nb\n' >"$WORK/pat"
sw=(-p "$WORK/pat" -i 4 -t 1)

# by_hand K GROUPS: trains and checks each fold by hand, GROUPS the group of each sequence.
by_hand() {
	local K=$1 groups=$2 k
	for k in $(seq 0 $((K - 1))); do
		# Groups numbered by first appearance, as the command does.
		awk -v K="$K" '{ if (!($0 in id)) id[$0] = n++; print id[$0] % K }' "$groups" >"$WORK/fold"
		awk -v k="$k" 'NR == FNR { f[FNR] = $1; next } { if (f[FNR] == k) print >"/dev/stderr"; else print }' \
			"$WORK/fold" RS= ORS='\n\n' "$WORK/data" >"$WORK/train$k" 2>"$WORK/test$k"
		"$TARVIK" train "${sw[@]}" "$WORK/train$k" "$WORK/hand$k.mdl" 2>/dev/null
		cmp -s "$WORK/hand$k.mdl" "$WORK/folds/fold-$((k + 1)).mdl" || fail "fold $((k + 1)): models differ"
		"$TARVIK" label -m "$WORK/hand$k.mdl" --check "$WORK/test$k" 2>"$WORK/check" >/dev/null
		te=$(sed -n 's/^    Token error   : *\([0-9.]*\)%$/\1/p' "$WORK/check")
		fb=$(sed -n 's/.*FB1: *\([0-9.]*\)$/\1/p' "$WORK/check")
		wf=$(awk '/^    weighted avg/ && !seen { print $NF; seen = 1 }' "$WORK/check")
		got=$(awk -v f=$((k + 1)) '$1 == f && NF == 7 { print $4, $6, $7 }' "$WORK/err")
		[ "$got" = "$te% $wf $fb" ] || fail "fold $((k + 1)): '$got', by hand '$te% $wf $fb'"
		ntest=$(grep -c '^$' "$WORK/test$k")
		awk -v f=$((k + 1)) -v n="$ntest" '$1 == f && NF == 7 && $3 != n { exit 1 }' "$WORK/err" ||
			fail "fold $((k + 1)): test count is not $ntest"
	done
}

mkdir "$WORK/folds"
seq 1 30 >"$WORK/own"
run sequences "$TARVIK" train -x 3 --fold-models "$WORK/folds" "${sw[@]}" "$WORK/data"
expect_rc 0
expect_out - </dev/null
expect_err_has '* Cross-validation over 3 folds (group i in fold i mod 3)'
grep -q '^    mean ± sd: token error [0-9.]*% ± [0-9.]*%; macro F1 [0-9.]* ± [0-9.]*; weighted F1 [0-9.]* ± [0-9.]*; chunk F1 [0-9.]* ± [0-9.]*$' "$WORK/err" ||
	fail "no mean line: $(tail -3 "$WORK/err")"
by_hand 3 "$WORK/own"

# Groups: sequences of one group share a fold whatever their place.
rm -f "$WORK/folds"/*
awk 'BEGIN { for (i = 0; i < 30; i++) print (i % 7 == 0 ? "a" : i % 5 == 0 ? "b" : "s" int(i / 3)) }' >"$WORK/groups"
run groups "$TARVIK" train -x 4 --groups "$WORK/groups" --fold-models "$WORK/folds" "${sw[@]}" "$WORK/data"
expect_rc 0
by_hand 4 "$WORK/groups"

# No fold model is written unless asked; the switches pass to every fold's training.
run no-models "$TARVIK" train -x 2 -a rprop -i 2 -p "$WORK/pat" "$WORK/data"
expect_rc 0
[ "$(grep -c '^\* Train the model with rprop$' "$WORK/err")" -eq 2 ] || fail "rprop not used in each fold"

while IFS='|' read -r name args msg; do
	# shellcheck disable=SC2086
	run "$name" "$TARVIK" train $args "$WORK/data"
	expect_rc 1
	expect_err_has "error: $msg"
done <<CASES
one-fold|-x 1 -p $WORK/pat|invalid value for <--xval>
groups-alone|--groups $WORK/groups -p $WORK/pat|--groups can only be used with -x
models-alone|--fold-models $WORK -p $WORK/pat|--fold-models can only be used with -x
too-many-folds|-x 31 -p $WORK/pat|-x 31: the data have only 30 sequences to share among the folds
too-few-groups|-x 40 --groups $WORK/groups -p $WORK/pat|-x 40: the data have only
CASES
printf 'a\nb\n' >"$WORK/own2"
run short-groups "$TARVIK" train -x 2 --groups "$WORK/own2" -p "$WORK/pat" "$WORK/data"
expect_rc 1
expect_err_has "error: $WORK/own2: 2 groups for 30 sequences, one line per sequence expected"
run model-file "$TARVIK" train -x 2 -p "$WORK/pat" "$WORK/data" "$WORK/out.mdl"
expect_rc 1
expect_err_has "error: -x writes no model file: name a folder with --fold-models to keep the fold models"
[ -e "$WORK/out.mdl" ] && fail "a model file was created"
finish
