#!/usr/bin/env bash
# Large inputs that stay fast: refused with the exact message, or handled.
# The big ones (50 MB lines, a million tokens) are in bench/large_inputs.sh.
source "$(dirname "$0")/lib/common.sh" "$@"

printf '#mdl#2#2\n#rdr#1/0/0\n9:u:%%x[0,0],\n#qrk#2\n1:A,\n1:B,\n#qrk#1\n3:u:x,\n0=0x1p+0\n1=-0x1p+0\n' >"$WORK/m.mdl"
printf 'x\ny\n' >"$WORK/two.txt"

# The weights of 100,000 labels cannot be addressed: a clear refusal, never a
# wrapped size.
awk 'BEGIN { for (i = 0; i < 100000; i++) printf "u:x L%d\n\n", i }' >"$WORK/labels.txt"
run many-labels "$TARVIK" train "$WORK/labels.txt" "$WORK/labels.mdl"
expect_rc 1
expect_err_has "error: too many labels: 100000"
[ -s "$WORK/labels.mdl" ] && fail "a model was written"

# n-best lists beyond memory are refused before any output.
for n in 4000000000 4294967295; do
	run "nbest-$n" "$TARVIK" label -n $n -m "$WORK/m.mdl" "$WORK/two.txt"
	expect_rc 1
	expect_out /dev/null
	printf '* Load model\n* Label sequences\nerror: out of memory\n' | expect_err -
done
run nbest-33-bits "$TARVIK" label -n 4294967296 -m "$WORK/m.mdl" "$WORK/two.txt"
expect_rc 1
printf "error: invalid value for switch '-n'\n" | expect_err -

# An expression that backtracks exponentially on a long token still ends:
# the matcher's work is bounded by (expression length + 1) * (token length + 1).
awk 'BEGIN { s = ""; for (i = 0; i < 20000; i++) s = s "a"; print s " A"; print "b B" }' >"$WORK/as.txt"
printf 'u:%%t[0,0,"a*a*a*a*a*a*a*a*a*a*b"]\nu:%%m[0,0,"^.*.*.*.*.*a$"]\n' >"$WORK/bt.pat"
run backtracking "$TARVIK" train -p "$WORK/bt.pat" -i 1 "$WORK/as.txt" "$WORK/bt.mdl"
expect_rc 0
grep -qxF '33:u:%t[0,0,"a*a*a*a*a*a*a*a*a*a*b"],' "$WORK/bt.mdl" || fail "pattern not saved"
grep -qx '7:u:false,' "$WORK/bt.mdl" || fail "test result missing"
grep -qx "20002:u:$(head -c 20000 "$WORK/as.txt")," "$WORK/bt.mdl" || fail "match result missing"

# A data line of 2 MB with 200,000 tokens, and one token of 2 MB.
awk 'BEGIN { for (i = 0; i < 200000; i++) printf "u:x "; print "" }' >"$WORK/wide.txt"
run wide-line "$TARVIK" label -l -m "$WORK/m.mdl" "$WORK/wide.txt"
expect_rc 0
printf 'A\n\n' | expect_out -
awk 'BEGIN { s = "u"; for (i = 0; i < 21; i++) s = s s; print s }' >"$WORK/long.txt"
run long-token "$TARVIK" label -l -m "$WORK/m.mdl" "$WORK/long.txt"
expect_rc 0
printf 'A\n\n' | expect_out -

# An L-BFGS history that cannot fit is refused before any vector is made.
printf 'u:a A\nu:b B\n\nu:a A\n' >"$WORK/tiny.txt"
run histsz "$TARVIK" train --histsz 4294967295 "$WORK/tiny.txt" "$WORK/tiny.mdl"
expect_rc 1
expect_err_has "error: out of memory"

# Memory exhausted inside a standard container (here the L-BFGS history) ends with the
# same message. The address space is limited so that the request fails on any machine;
# sanitizer builds need their whole address space and are skipped.
if ! ldd "$TARVIK" 2>/dev/null | grep -q 'lib[at]san'; then
	printf 'u:a A\nu:b B\n\nu:a A\n' >"$WORK/d.txt"
	run history-beyond-memory bash -c "ulimit -v 4000000; exec '$TARVIK' train --histsz 4294967295 -i 1 '$WORK/d.txt' '$WORK/d.mdl'"
	expect_rc 1
	[ "$(tail -1 "$WORK/err")" = "error: out of memory" ] || fail "last line: $(tail -1 "$WORK/err")"
fi

finish
