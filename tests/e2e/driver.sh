#!/usr/bin/env bash
# Entry point: which file feeds which channel, open failures, and atomic output files.
source "$(dirname "$0")/lib/common.sh" "$@"

cat >"$WORK/m.mdl" <<'EOF'
#mdl#2#2
#rdr#1/0/0
9:u:%x[0,0],
#qrk#2
1:A,
1:B,
#qrk#1
3:u:x,
0=0x1p+0
1=-0x1.8p-1
EOF
printf 'x\n' >"$WORK/x.txt"
printf 'x A\ny B\n\ny B\nx A\n\nx A\n' >"$WORK/train.txt"
printf 'u:%%x[0,0]\nb\n' >"$WORK/pat"
printf 'keep me\n' >"$WORK/keep"
mkdir "$WORK/d"

# no_stray DIR NAMES...: DIR holds exactly NAMES (no temporary file left behind).
no_stray() {
	local dir=$1
	shift
	diff <(for f in "$@"; do echo "$f"; done | sort) <(ls -A "$dir" | sort) >/dev/null ||
		fail "unexpected files in $dir: $(ls -A "$dir" | tr '\n' ' ')"
}

run "label: model from -m, data from a file, labels to standard output" \
	"$TARVIK" label -l -m "$WORK/m.mdl" "$WORK/x.txt"
expect_rc 0
printf 'A\n\n' | cmp -s - "$WORK/out" || fail "labels: $(cat "$WORK/out")"

run "label: standard streams" bash -c '"$1" label -m "$2" <"$3"' _ "$TARVIK" "$WORK/m.mdl" "$WORK/x.txt"
expect_rc 0
expect_out - <<<$'x\tA\n'

run "update: patch from a file, model to standard output" \
	"$TARVIK" update -m "$WORK/m.mdl" /dev/null
expect_rc 0
expect_out "$WORK/m.mdl"

run "dump: model from standard input, text to standard output" \
	bash -c '"$1" dump <"$2"' _ "$TARVIK" "$WORK/m.mdl"
expect_rc 0
expect_out - <<<$'u:x\t#\tA\t1.00000\nu:x\t#\tB\t-0.75000\n'

run "output to a device is written directly" "$TARVIK" dump "$WORK/m.mdl" /dev/null
expect_rc 0
expect_out /dev/null

# Open failures, in order: input first.
run "missing input wins over a bad output" "$TARVIK" label -m "$WORK/m.mdl" "$WORK/none" "$WORK/no/dir/out"
expect_rc 1
expect_err - <<EOF
error: cannot open input data file
	<No such file or directory>
  at $WORK/none
EOF

run "output in a missing directory" "$TARVIK" label -m "$WORK/m.mdl" "$WORK/x.txt" "$WORK/no/out"
expect_rc 1
expect_err - <<EOF
error: cannot open output data file
	<No such file or directory>
  at $WORK/no/out
EOF

# Each mode names its files by what they hold: a model, a patch.
while IFS='|' read -r name msg at cmd; do
	# shellcheck disable=SC2086
	run "$name" "$TARVIK" $cmd
	expect_rc 1
	printf 'error: %s\n\t<No such file or directory>\n  at %s\n' "$msg" "$at" | cmp -s - <(grep -v '^\*' "$WORK/err") ||
		fail "stderr: $(cat "$WORK/err")"
done <<EOF
train output|cannot open output model file|$WORK/no/m.mdl|train $WORK/x.txt $WORK/no/m.mdl
update output|cannot open output model file|$WORK/no/m.mdl|update -m $WORK/m.mdl /dev/null $WORK/no/m.mdl
update patch|cannot open patch file|$WORK/none|update -m $WORK/m.mdl $WORK/none
dump model|cannot open model file|$WORK/none|dump $WORK/none
EOF

run "label without a model" "$TARVIK" label "$WORK/x.txt" "$WORK/d/new"
expect_rc 1
expect_err - <<<'error: you must specify a model'
no_stray "$WORK/d"

run "label with an unreadable model" "$TARVIK" label -m "$WORK/none" "$WORK/x.txt" "$WORK/d/new"
expect_rc 1
expect_err - <<EOF
error: cannot open model file
	<No such file or directory>
  at $WORK/none
EOF
no_stray "$WORK/d"

if [ -e /dev/full ]; then
	run "write failure is reported" "$TARVIK" dump "$WORK/m.mdl" /dev/full
	expect_full_device '* Load model' '* Dump model'
	# "* Done" only once the output is written.
	run "label on a full device" "$TARVIK" label -m "$WORK/m.mdl" "$WORK/x.txt" /dev/full
	expect_full_device '* Load model' '* Label sequences'
	run "update on a full device" "$TARVIK" update -m "$WORK/m.mdl" /dev/null /dev/full
	expect_full_device '* Load model' '* Update model' '* Save the model'
fi

# A failing run leaves an existing output as it was and creates nothing.
cp "$WORK/keep" "$WORK/d/out"
printf '#mdl#2#1\n' >"$WORK/bad.mdl"
run "failing label keeps the output" "$TARVIK" label -m "$WORK/bad.mdl" "$WORK/x.txt" "$WORK/d/out"
expect_rc 1
expect_err_has 'error: broken file, invalid reader format'
cmp -s "$WORK/keep" "$WORK/d/out" || fail "output changed"
no_stray "$WORK/d" out

run "failing train keeps the output" "$TARVIK" train -T bogus "$WORK/train.txt" "$WORK/d/out"
expect_rc 1
expect_err - <<<"error: unknown model type 'bogus'"
cmp -s "$WORK/keep" "$WORK/d/out" || fail "output changed"
no_stray "$WORK/d" out

run "type list creates no output" "$TARVIK" train -T list "$WORK/train.txt" "$WORK/d/list"
expect_rc 0
no_stray "$WORK/d" out

# Permissions: a new file gets what the umask allows, a replaced file keeps its mode.
run "new output file follows the umask" bash -c 'umask 027 && "$1" dump "$2" "$3"' _ \
	"$TARVIK" "$WORK/m.mdl" "$WORK/d/new"
expect_rc 0
[ "$(stat -c %a "$WORK/d/new")" = 640 ] || fail "mode $(stat -c %a "$WORK/d/new"), expected 640"
chmod 604 "$WORK/d/out"
run "replaced output keeps its mode" "$TARVIK" dump "$WORK/m.mdl" "$WORK/d/out"
expect_rc 0
[ "$(stat -c %a "$WORK/d/out")" = 604 ] || fail "mode $(stat -c %a "$WORK/d/out"), expected 604"
cmp -s "$WORK/d/new" "$WORK/d/out" || fail "replaced output differs"

# Through a symbolic link the file it names is replaced; the link stays.
ln -s out "$WORK/d/link"
run "output through a symbolic link" "$TARVIK" update -m "$WORK/m.mdl" /dev/null "$WORK/d/link"
expect_rc 0
[ -L "$WORK/d/link" ] || fail "link replaced by a file"
cmp -s "$WORK/m.mdl" "$WORK/d/out" || fail "link target not updated"
no_stray "$WORK/d" out new link

if [ "$(id -u)" != 0 ]; then
	chmod 444 "$WORK/d/new"
	run "read-only output is refused" "$TARVIK" dump "$WORK/m.mdl" "$WORK/d/new"
	expect_rc 1
	expect_err - <<EOF
error: cannot open output data file
	<Permission denied>
  at $WORK/d/new
EOF
fi

# train: data and patterns in, model out; no -m starts from an empty model.
run "train from an empty model" "$TARVIK" train -p "$WORK/pat" -i 3 "$WORK/train.txt" "$WORK/t.mdl"
expect_rc 0
expect_err_has '* Initialize the model'
head -1 "$WORK/t.mdl" | grep -q '^#mdl#2#' || fail "no model written"

cp "$WORK/t.mdl" "$WORK/t0.mdl"
run "train -m into the same file" "$TARVIK" train -m "$WORK/t.mdl" -i 2 "$WORK/train.txt" "$WORK/t.mdl"
expect_rc 0
expect_err_has '* Resync the model'
cmp -s "$WORK/t0.mdl" "$WORK/t.mdl" && fail "model not replaced"
head -1 "$WORK/t.mdl" | grep -q '^#mdl#2#' || fail "no model written"

run "train to standard output" "$TARVIK" train -p "$WORK/pat" -i 1 "$WORK/train.txt"
expect_rc 0
head -1 "$WORK/out" | grep -q '^#mdl#2#' || fail "no model on standard output"

finish
