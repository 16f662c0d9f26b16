#!/usr/bin/env bash
# Files written on other systems: a UTF-8 byte-order mark opening a data, pattern, patch or
# model file is skipped with a warning, and CRLF line ends read as LF, so that every result
# equals that of the plain file.
source "$(dirname "$0")/lib/common.sh" "$@"
CONLL=$SRC/../shared/data/conll2000

# dos FILE: FILE with a byte-order mark and CRLF line ends, as FILE.dos.
dos() { { printf '\xEF\xBB\xBF'; sed 's/$/\r/' "$1"; } >"$1.dos"; }
# warned FILE...: the warning for each file, in order.
warned() { for f in "$@"; do echo "warning: skipped the UTF-8 byte-order mark at the start of '$f'"; done; }
# same NAME: stdout of the last run equals $WORK/NAME.want, kept by keep NAME.
keep() { cp "$WORK/out" "$WORK/$1.want"; }

awk '{print} /^$/{c++; if(c>=20) exit}' "$SRC/examples/train.txt" >"$WORK/small.txt"
printf 'u:w=%%x[0,0]\nu:p=%%x[0,1]  # the tag\n\nb\n' >"$WORK/pat"
head -60 "$SRC/examples/test.txt" >"$WORK/test.txt"
for f in small.txt pat test.txt; do dos "$WORK/$f"; done

run train-plain "$TARVIK" train -i 5 -t 1 -p "$WORK/pat" "$WORK/small.txt"
expect_rc 0
keep model
cp "$WORK/out" "$WORK/m.mdl"
run train-dos "$TARVIK" train -i 5 -t 1 -p "$WORK/pat.dos" "$WORK/small.txt.dos"
expect_rc 0
expect_out "$WORK/model.want"
warned "$WORK/pat.dos" "$WORK/small.txt.dos" | cmp -s - <(grep '^warning' "$WORK/err") ||
	fail "warnings: $(grep '^warning' "$WORK/err")"

# Labels and figures: no '\r' reaches the output.
run label-plain "$TARVIK" label -m "$WORK/m.mdl" --check "$WORK/test.txt"
expect_rc 0
keep labels
grep -v '^\*' "$WORK/err" >"$WORK/figures.want"
run label-dos "$TARVIK" label -m "$WORK/m.mdl" --check "$WORK/test.txt.dos"
expect_rc 0
expect_out "$WORK/labels.want"
{ warned "$WORK/test.txt.dos"; cat "$WORK/figures.want"; } | cmp -s - <(grep -v '^\*' "$WORK/err") ||
	fail "figures differ: $(diff "$WORK/figures.want" "$WORK/err")"

# The model file itself, read by its own line paths.
dos "$WORK/m.mdl"
run model-dos "$TARVIK" label -m "$WORK/m.mdl.dos" "$WORK/test.txt"
expect_rc 0
expect_out "$WORK/labels.want"
expect_err - <<EOF
* Load model
$(warned "$WORK/m.mdl.dos")
* Label sequences
* Done
EOF

# A patch, from a file and from standard input.
printf 'u:w=the # B-NP 2.5\n' >"$WORK/patch"
dos "$WORK/patch"
run patch-plain "$TARVIK" update -m "$WORK/m.mdl" "$WORK/patch"
expect_rc 0
keep patched
run patch-dos "$TARVIK" update -m "$WORK/m.mdl" "$WORK/patch.dos"
expect_rc 0
expect_out "$WORK/patched.want"
expect_err_has "$(warned "$WORK/patch.dos")"
run patch-stdin bash -c '"$1" update -m "$2" <"$3"' _ "$TARVIK" "$WORK/m.mdl" "$WORK/patch.dos"
expect_rc 0
expect_out "$WORK/patched.want"
expect_err_has "$(warned '<stdin>')"

# The CoNLL-2000 test set with CRLF line ends: the same labels and figures.
if [ -f "$CONLL/train.txt" ]; then
	head -20000 "$CONLL/train.txt" >"$WORK/ctrain.txt"
	"$TARVIK" train -i 10 -t 2 -p "$CONLL/chunking.pat" "$WORK/ctrain.txt" "$WORK/c.mdl" 2>/dev/null
	sed 's/$/\r/' "$CONLL/test.txt" >"$WORK/ctest.crlf"
	run conll-plain "$TARVIK" label -m "$WORK/c.mdl" --check "$CONLL/test.txt"
	keep conll
	cp "$WORK/err" "$WORK/conll.err"
	run conll-crlf "$TARVIK" label -m "$WORK/c.mdl" --check "$WORK/ctest.crlf"
	expect_rc 0
	expect_out "$WORK/conll.want"
	expect_err "$WORK/conll.err"
fi
finish
