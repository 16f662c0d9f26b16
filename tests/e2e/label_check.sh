#!/usr/bin/env bash
# Label mode with reference labels: the error summary and the progress line.
source "$(dirname "$0")/lib/common.sh" "$@"
D=$E2E/data/label

# References A A B, decoded A B B; the counts and averages follow the figures of each label.
printf 'x A\ny A\ny B\n' >"$WORK/in"
run worked-example "$TARVIK" label -m "$D/crf.mdl" --check "$WORK/in"
expect_rc 0
printf 'x A\tA\ny A\tB\ny B\tB\n\n' | expect_out -
expect_err - <<'ERR'
* Load model
* Label sequences
    Nb sequences  : 1
    Token error   : 33.33%
    Sequence error: 100.00%
* Per label statistics
    A       Pr=1.00  Rc=0.50  F1=0.67
    B       Pr=0.50  Rc=1.00  F1=0.67
    (all)   Pr=0.67  Rc=0.67  F1=0.67
* Per label counts and averages
    label         reference  predicted    correct  precision     recall         F1
    A                     2          1          1     1.0000     0.5000     0.6667
    B                     1          2          1     0.5000     1.0000     0.6667
    macro avg             3          3          2     0.7500     0.7500     0.6667
    weighted avg          3          3          2     0.8333     0.6667     0.6667
* Done
ERR

# The confusion table, and a label left out of the averages.
run confusion-ignore "$TARVIK" label -m "$D/crf.mdl" --check --confusion --ignore A "$WORK/in"
expect_rc 0
expect_err - <<'ERR'
* Load model
* Label sequences
    Nb sequences  : 1
    Token error   : 33.33%
    Sequence error: 100.00%
* Per label statistics
    A       Pr=1.00  Rc=0.50  F1=0.67
    B       Pr=0.50  Rc=1.00  F1=0.67
    (all)   Pr=0.67  Rc=0.67  F1=0.67
* Per label counts and averages (averages without A)
    label         reference  predicted    correct  precision     recall         F1
    A                     2          1          1     1.0000     0.5000     0.6667
    B                     1          2          1     0.5000     1.0000     0.6667
    macro avg             1          2          1     0.5000     1.0000     0.6667
    weighted avg          1          2          1     0.5000     1.0000     0.6667
* Confusion matrix (rows: reference, columns: predicted)
           A  B  total
    A      1  1      2
    B      0  1      1
    total  1  2      3
* Done
ERR

# Switch errors: a name that is no label, the new switches without --check.
while IFS='|' read -r name args msg; do
	# shellcheck disable=SC2086
	run "$name" "$TARVIK" label -m "$D/crf.mdl" $args "$WORK/in"
	expect_rc 1
	expect_out - </dev/null
	expect_err_has "error: $msg"
done <<'CASES'
ignore-unknown|--check --ignore A --ignore C|--ignore: 'C' is neither a label of the model nor a chunk type
ignore-no-check|--ignore A|--ignore can only be used with --check
confusion-no-check|--confusion|--confusion can only be used with --check
CASES

# A reference unknown to the model counts as a position but never as an error,
# and the prediction there is not counted either; a warning before the figures says so.
printf 'x A\ny Z\ny B\n' >"$WORK/in"
run unknown-ref "$TARVIK" label -m "$D/crf.mdl" --check "$WORK/in"
expect_rc 0
expect_err - <<'ERR'
* Load model
* Label sequences
warning: 1 reference labels unknown to the model were not scored (first: 'Z')
    Nb sequences  : 1
    Token error   :  0.00%
    Sequence error:  0.00%
* Per label statistics
    A       Pr=1.00  Rc=1.00  F1=1.00
    B       Pr=1.00  Rc=1.00  F1=1.00
    (all)   Pr=1.00  Rc=1.00  F1=1.00
* Per label counts and averages
    label         reference  predicted    correct  precision     recall         F1
    A                     1          1          1     1.0000     1.0000     1.0000
    B                     1          1          1     1.0000     1.0000     1.0000
    macro avg             2          2          2     1.0000     1.0000     1.0000
    weighted avg          2          2          2     1.0000     1.0000     1.0000
* Done
ERR

# No reference the model knows (a column too many puts a feature in the reference's
# place): the figures would read as a perfect score, so the run fails after them.
printf 'x A 1\ny A 2\n' >"$WORK/in"
run no-known-ref "$TARVIK" label -m "$D/crf.mdl" --check "$WORK/in"
expect_rc 1
printf 'x A 1\tA\ny A 2\tB\n\n' | expect_out -
expect_err - <<'ERR'
* Load model
* Label sequences
warning: 2 reference labels unknown to the model were not scored (first: '1')
    Nb sequences  : 1
    Token error   :  0.00%
    Sequence error:  0.00%
* Per label statistics
    A       Pr=nan  Rc=nan  F1=nan
    B       Pr=nan  Rc=nan  F1=nan
    (all)   Pr=0.00  Rc=0.00  F1=0.00
error: no reference label of the input is known to the model
ERR

# Nothing counted for a label: its ratios print as nan, its new figures 0. Nothing read at
# all is an error.
printf 'y B\n' >"$WORK/in"
run nan-label "$TARVIK" label -m "$D/crf.mdl" --check "$WORK/in"
expect_rc 0
expect_err_has '    A       Pr=nan  Rc=nan  F1=nan'
expect_err_has '    B       Pr=1.00  Rc=1.00  F1=1.00'
expect_err_has '    A                     0          0          0     0.0000     0.0000     0.0000'
run empty "$TARVIK" label -m "$D/crf.mdl" --check /dev/null
expect_rc 1
expect_out - </dev/null
expect_err - <<'ERR'
* Load model
* Label sequences
error: no reference label of the input is known to the model
ERR

# Progress after every 1000th sequence, with the running error rates, never at the end.
# Sequence i is "x A" except every fourth, "y A" (decoded B).
for i in $(seq 1 2500); do
	if [ $((i % 4)) -eq 0 ]; then printf 'y A\n\n'; else printf 'x A\n\n'; fi
done >"$WORK/many"
run progress "$TARVIK" label -m "$D/crf.mdl" --check --label "$WORK/many"
expect_rc 0
expect_err - <<'ERR'
* Load model
* Label sequences
      1000 sequences labeled	25.00%/25.00%
      2000 sequences labeled	25.00%/25.00%
    Nb sequences  : 2500
    Token error   : 25.00%
    Sequence error: 25.00%
* Per label statistics
    A       Pr=1.00  Rc=0.75  F1=0.86
    B       Pr=0.00  Rc=nan  F1=nan
    (all)   Pr=0.75  Rc=0.75  F1=0.75
* Per label counts and averages
    label         reference  predicted    correct  precision     recall         F1
    A                  2500       1875       1875     1.0000     0.7500     0.8571
    B                     0        625          0     0.0000     0.0000     0.0000
    macro avg          2500       2500       1875     0.5000     0.3750     0.4286
    weighted avg       2500       2500       1875     1.0000     0.7500     0.8571
* Done
ERR
run progress-plain "$TARVIK" label -m "$D/crf.mdl" "$WORK/many"
expect_rc 0
expect_err - <<'ERR'
* Load model
* Label sequences
      1000 sequences labeled
      2000 sequences labeled
* Done
ERR

finish
