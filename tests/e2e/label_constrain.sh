#!/usr/bin/env bash
# Label mode with constraints, probabilities and explanations, byte for byte, on the small
# crf model of label.sh: labels A and B; u:x gives A 1, B 0.5; u:y gives A 0.25, B 1.5; the
# transitions AA 0.5, BB -0.25. Paths of "x y": AA 1.75, AB 2.5, BA 0.75, BB 1.75.
source "$(dirname "$0")/lib/common.sh" "$@"
D=$E2E/data/label

printf 'x\ny\n\ny\n' >"$WORK/in"
# Only B may start or end a sequence, and only B follow.
printf '# B only\n^ B\nA B\nB B\nB $\n' >"$WORK/only-b"
# A alone: no sequence of two tokens is possible.
printf '^ A\nA $\n' >"$WORK/a-alone"

# The n-best list holds the one allowed labelling, its probability 1 among the allowed.
run nbest-prob "$TARVIK" label -m "$D/crf.mdl" --constrain "$WORK/only-b" -n 3 -s --prob "$WORK/in"
expect_rc 0
expect_out - <<'OUT'
# 0 1.750000
# prob 1  logZ 1.75
x	B	B/0.500000
y	B	B/1.250000

# 0 1.500000
# prob 1  logZ 1.5
y	B	B/1.500000

OUT

# Without constraints: Z = 2 e^1.75 + e^2.5 + e^0.75 for "x y", e^0.25 + e^1.5 for "y".
run prob "$TARVIK" label -m "$D/crf.mdl" --prob "$WORK/in"
expect_rc 0
expect_out - <<'OUT'
# prob 0.472030527584935  logZ 3.25071161840133
x	A
y	B

# prob 0.777299861174691  logZ 1.75192908134537
y	B

OUT

# The parts of each score; the transition B>B is the only one of weight other than 0.
run explain "$TARVIK" label -m "$D/crf.mdl" --constrain "$WORK/only-b" --explain 1 -s "$WORK/in"
expect_rc 0
expect_out - <<'OUT'
# 0 1.750000
x	B	B/0.500000
#	u:x	0.500000
y	B	B/1.250000
#	u:y	1.500000
#	b	B>B	-0.250000

# 0 1.500000
y	B	B/1.500000
#	u:y	1.500000

OUT

# A sequence no labelling can keep is reported, the others are labelled.
run no-path "$TARVIK" label -m "$D/crf.mdl" --constrain "$WORK/a-alone" --prob --marginals "$WORK/in"
expect_rc 0
expect_out - <<'OUT'
# no labelling keeps the constraints

# prob 1  logZ 0.25
y	A	A:1.000000	B:0.000000

OUT
expect_err - <<'ERR'
* Load model
* Label sequences
warning: sequence 1: no labelling keeps the constraints
* Done
ERR

# Checked with no sequence that keeps the constraints: that is the cause given.
printf 'x A\ny A\n\n' >"$WORK/ref"
run check-no-path "$TARVIK" label -m "$D/crf.mdl" --constrain "$WORK/a-alone" --check "$WORK/ref"
expect_rc 1
expect_err - <<'ERR'
* Load model
* Label sequences
warning: sequence 1: no labelling keeps the constraints
error: no sequence of the input has a labelling that keeps the constraints: nothing to score
ERR

# Posterior decoding renormalised over the allowed labellings: B is certain everywhere.
run post "$TARVIK" label -m "$D/crf.mdl" --constrain "$WORK/only-b" -p -s -t 2 "$WORK/in"
expect_rc 0
printf '# 0 1.000000\nx\tB\tB/1.000000\ny\tB\tB/1.000000\n\n# 0 1.000000\ny\tB\tB/1.000000\n\n' | expect_out -

# Forced decoding keeps the constraints too: A forced where only B is allowed.
printf 'x A\ny _\n\n' >"$WORK/forced"
run forced "$TARVIK" label -m "$D/crf.mdl" --constrain "$WORK/only-b" --force "$WORK/forced"
expect_rc 0
printf '# no labelling keeps the constraints\n\n' | expect_out -

run scheme-misfit "$TARVIK" label -m "$D/crf.mdl" --constrain bio "$WORK/in"
expect_rc 1
expect_err_has "error: label 'A' is not a tag of the bio scheme"

run bad-file "$TARVIK" label -m "$D/crf.mdl" --constrain "$WORK/in" "$WORK/in"
expect_rc 1
expect_err_has "error: invalid constraint: expected two labels FROM TO
  at $WORK/in:1"

finish
