#!/usr/bin/env bash
# Inputs that once broke the command (most found by the fuzz targets in fuzz/),
# with the exact output they must give now.
source "$(dirname "$0")/lib/common.sh" "$@"
D=$E2E/data/regress

# Patterns of a model file that begin with a command have no slot for their
# results: those were stored past the sequence's block.
run command-patterns "$TARVIK" label -m "$D/command_patterns.mdl" "$D/command_patterns.txt"
expect_rc 0
printf 'u\tA\n*x\tA\nb\tA\nu\tA\n\n' | expect_out -

# A last line of exactly 15 bytes without a line end (the line buffer full at
# end of input) was read past its end, in the model file and in the data.
run last-line-15 "$TARVIK" label -m "$D/last_line_15.mdl" "$D/last_line_15.txt"
expect_rc 0
printf 'x\tA\n\n123456789012345\tA\n\n' | expect_out -

# Memory exhausted inside a standard container (here the L-BFGS history) threw
# an exception nothing caught, and the process aborted. The address space is
# limited so that the request fails on any machine; sanitizer builds need
# their whole address space and are skipped.
if ! ldd "$TARVIK" 2>/dev/null | grep -q 'lib[at]san'; then
	printf 'u:a A\nu:b B\n\nu:a A\n' >"$WORK/d.txt"
	run history-beyond-memory bash -c "ulimit -v 4000000; exec '$TARVIK' train --histsz 4294967295 -i 1 '$WORK/d.txt' '$WORK/d.mdl'"
	expect_rc 1
	[ "$(tail -1 "$WORK/err")" = "error: out of memory" ] || fail "last line: $(tail -1 "$WORK/err")"
fi

finish
