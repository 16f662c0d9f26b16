#!/usr/bin/env bash
# Label mode: every output form, byte for byte, on small hand-written models.
source "$(dirname "$0")/lib/common.sh" "$@"
D=$E2E/data/label
HEAD='* Load model
* Label sequences'

printf 'x\ny\n\ny\n' >"$WORK/in"

run plain "$TARVIK" label -m "$D/crf.mdl" "$WORK/in"
expect_rc 0
printf 'x\tA\ny\tB\n\ny\tB\n\n' | expect_out -
printf '%s\n* Done\n' "$HEAD" | expect_err -

run labels-only "$TARVIK" label -m "$D/crf.mdl" --label "$WORK/in"
expect_rc 0
printf 'A\nB\n\nB\n\n' | expect_out -

run score "$TARVIK" label -m "$D/crf.mdl" --score "$WORK/in"
expect_rc 0
expect_out - <<'OUT'
# 0 2.500000
x	A	A/1.000000
y	B	B/1.500000

# 0 1.500000
y	B	B/1.500000

OUT

run label-score "$TARVIK" label -m "$D/crf.mdl" -l -s "$WORK/in"
expect_rc 0
printf '# 0 2.500000\nA\tA/1.000000\nB\tB/1.500000\n\n# 0 1.500000\nB\tB/1.500000\n\n' | expect_out -

# AA and BB tie at 1.75: the path ending in the lower label comes first. The
# one-token sequence has two label sequences; its third path is the filler.
run nbest "$TARVIK" label -m "$D/crf.mdl" --nbest 3 --score "$WORK/in"
expect_rc 0
expect_out - <<'OUT'
# 0 2.500000
x	A	A/1.000000
y	B	B/1.500000

# 1 1.750000
x	A	A/1.000000
y	A	A/0.750000

# 2 1.750000
x	B	B/0.500000
y	B	B/1.250000

# 0 1.500000
y	B	B/1.500000

# 1 0.250000
y	A	A/0.250000

# 2 -179769313486231570814527423731704356798070567525844996598917476803157260780028538760589558632766878171540458953514382464234321326889464182768467546703537516986049910576551282076245490090389328944075868508455133942304583236903222948165808559332123348274797826204144723168738177180919299881250404026184124858368.000000
y	A	A/0.250000

OUT

run nbest-noscore "$TARVIK" label -m "$D/crf.mdl" -n 2 "$WORK/in"
expect_rc 0
printf 'x\tA\ny\tB\n\nx\tA\ny\tA\n\ny\tB\n\ny\tA\n\n' | expect_out -

# Posterior of each chosen label; the path score is their product.
run post "$TARVIK" label -m "$D/crf.mdl" --post --score "$WORK/in"
expect_rc 0
expect_out - <<'OUT'
# 0 0.483028
x	A	A/0.695002
y	B	B/0.695002

# 0 0.777300
y	B	B/0.777300

OUT

# Forced decoding: the last column is imposed and echoed; an unknown label leaves
# its position free.
printf 'x C\ny A\n\nx B\ny A\n' >"$WORK/forced"
run force "$TARVIK" label -m "$D/crf.mdl" --force --score "$WORK/forced"
expect_rc 0
expect_out - <<'OUT'
# 0 1.750000
x C	A	A/1.000000
y A	A	A/0.750000

# 0 0.750000
x B	B	B/0.500000
y A	A	A/0.250000

OUT

# A memm model scores with its local probabilities, with or without --post.
run memm "$TARVIK" label -m "$D/memm.mdl" --score "$WORK/in"
expect_rc 0
expect_out - <<'OUT'
# 0 0.422761
x	A	A/0.622459
y	B	B/0.679179

# 0 0.777300
y	B	B/0.777300

OUT
cp "$WORK/out" "$WORK/memm"
run memm-post "$TARVIK" label -m "$D/memm.mdl" --score --post "$WORK/in"
expect_rc 0
expect_out "$WORK/memm"

# Maximum-entropy reading: every line is a sequence of its own.
run maxent "$TARVIK" label -m "$D/maxent.mdl" --me --score "$WORK/in"
expect_rc 0
printf '# 0 1.000000\nx\tA\tA/1.000000\n\n# 0 1.500000\ny\tB\tB/1.500000\n\n# 0 1.500000\ny\tB\tB/1.500000\n\n' | expect_out -

# An n-best list too large for memory ends cleanly.
run huge-nbest "$TARVIK" label -m "$D/crf.mdl" --nbest 4000000000 "$WORK/in"
expect_rc 1
printf '%s\nerror: out of memory\n' "$HEAD" | expect_err -

# Patterns of a model file that begin with a command have no slot for their results.
run command-patterns "$TARVIK" label -m "$D/command_patterns.mdl" "$D/command_patterns.txt"
expect_rc 0
printf 'u\tA\n*x\tA\nb\tA\nu\tA\n\n' | expect_out -

# A last line of exactly 15 bytes without a line end (the line buffer full at end of
# input), in the model file and in the data.
run last-line-15 "$TARVIK" label -m "$D/last_line_15.mdl" "$D/last_line_15.txt"
expect_rc 0
printf 'x\tA\n\n123456789012345\tA\n\n' | expect_out -

finish
