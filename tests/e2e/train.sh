#!/usr/bin/env bash
# Train mode: name lists and lookups, data and pattern errors, summary, previous
# models, development data, compaction, state files and the mended faults.
source "$(dirname "$0")/lib/common.sh" "$@"

# Twenty sentences of the example chunking data and a small pattern file.
awk '{print} /^$/{c++; if(c>=20) exit}' "$SRC/examples/train.txt" >"$WORK/small.txt"
printf 'u:w=%%x[0,0]\nu:p=%%x[0,1]\nb\n' >"$WORK/pat"

# steps: stderr without the progress lines, whose times vary.
steps() { grep -v '^  \[' "$WORK/err"; }
# progress: the progress lines without their times.
progress() { grep '^  \[' "$WORK/err" | sed 's/ time=.*//'; }

run "-T list wins over -a list" "$TARVIK" train -T list -a list
expect_rc 0
expect_err - <<<$'Available types of models:\n\tmaxent\n\tmemm\n\tcrf'
expect_out /dev/null

run "-a list" "$TARVIK" train -a list
expect_rc 0
expect_err - <<<$'Available training algorithms:\n\tl-bfgs\n\tsgd-l1\n\tbcd\n\trprop\n\trprop+\n\trprop-\n\tap\n\tpa\n\tarow\n\tl2sgd\n\tMIRA'

while IFS='|' read -r name args msg; do
	# shellcheck disable=SC2086
	run "$name" "$TARVIK" train $args "$WORK/small.txt" "$WORK/bad.mdl"
	expect_rc 1
	expect_err - <<<"$msg"
done <<EOF
unknown type|-T hmm|error: unknown model type 'hmm'
type is case-sensitive|-T CRF|error: unknown model type 'CRF'
unknown algorithm|-a sgd|error: unknown algorithm 'sgd'
algorithm is case-sensitive|-a L-BFGS|error: unknown algorithm 'L-BFGS'
EOF

run "missing pattern file" "$TARVIK" train -p "$WORK/none.pat" "$WORK/small.txt"
expect_rc 1
expect_err - <<<$'* Load patterns\nerror: cannot open pattern file\n\t<No such file or directory>\n  at '"$WORK/none.pat"

: >"$WORK/empty.txt"
run "no training sequence" "$TARVIK" train -p "$WORK/pat" "$WORK/empty.txt" "$WORK/empty.mdl"
expect_rc 1
expect_err - <<<$'* Load patterns\n* Load training data\nerror: no train data loaded'

run "missing development file" "$TARVIK" train -p "$WORK/pat" -d "$WORK/none.txt" "$WORK/small.txt"
expect_rc 1
expect_err - <<<$'* Load patterns\n* Load training data\n* Load development data\nerror: cannot open development file\n\t<No such file or directory>\n  at '"$WORK/none.txt"

run "fresh model: steps and summary" "$TARVIK" train -p "$WORK/pat" -i 3 "$WORK/small.txt" "$WORK/m1.mdl"
expect_rc 0
steps | cmp -s - <(
	cat <<'EOF'
* Load patterns
* Load training data
* Initialize the model
* Summary
    nb train:    20
    nb labels:   12
    nb blocks:   316
    nb features: 3924
    nb kept:     3924
    train mem:   0.5 MB
* Train the model with l-bfgs
* Stopped: maximum iterations
* Save the model
* Done
EOF
) || fail "steps: $(steps)"
[ "$(progress | wc -l)" -eq 3 ] || fail "expected 3 progress lines: $(cat "$WORK/err")"
[ -s "$WORK/m1.mdl" ] || fail "no model written"

run "development data are counted" \
	"$TARVIK" train -p "$WORK/pat" -i 1 -d "$WORK/small.txt" "$WORK/small.txt" "$WORK/m2.mdl"
expect_rc 0
steps | sed -n '3,8p' | cmp -s - <(
	cat <<'EOF'
* Load development data
* Initialize the model
* Summary
    nb train:    20
    nb devel:    20
    nb labels:   12
EOF
) || fail "steps: $(steps)"

run "previous model is resynced" "$TARVIK" train -m "$WORK/m1.mdl" -i 2 "$WORK/small.txt" "$WORK/m3.mdl"
expect_rc 0
steps | head -4 | cmp -s - <(printf '* Load previous model\n* Load training data\n* Resync the model\n* Summary\n') ||
	fail "steps: $(steps)"
[ "$(progress | wc -l)" -eq 2 ] || fail "expected 2 progress lines: $(cat "$WORK/err")"

# A label the previous model does not know must stop before training; in the
# development data it only counts as an error.
printf 'a DT B-NP\nb NN B-XYZ\nc NN B-QQ\n\n' >"$WORK/newlbl.txt"
run "unknown label in training data" "$TARVIK" train -m "$WORK/m1.mdl" "$WORK/newlbl.txt" "$WORK/m4.mdl"
expect_rc 1
expect_err - <<<$'* Load previous model\n* Load training data\nerror: unknown label \'B-XYZ\' in training data'
[ -e "$WORK/m4.mdl" ] && fail "a model was written"
run "unknown label in development data" \
	"$TARVIK" train -m "$WORK/m1.mdl" -i 1 -d "$WORK/newlbl.txt" "$WORK/small.txt" "$WORK/m4.mdl"
expect_rc 0
progress | grep -qF 'err=66.67%/100.00%' || fail "devel errors: $(progress)"

# --clip from an all-zero model zeroes the whole gradient: no direction, so
# training ends at once and the weights stay zero.
run "clip from zero weights" "$TARVIK" train --clip -p "$WORK/pat" "$WORK/small.txt" "$WORK/m5.mdl"
expect_rc 0
steps | tail -4 | cmp -s - <(printf '* Train the model with l-bfgs\n* Stopped: gradient small\n* Save the model\n* Done\n') ||
	fail "steps: $(steps)"
[ "$(progress | wc -l)" -eq 0 ] || fail "progress lines: $(progress)"
grep -q 'nan' "$WORK/m5.mdl" && fail "NaN in the model"
run "clip model dumps no weight" "$TARVIK" dump "$WORK/m5.mdl"
expect_rc 0
expect_out /dev/null

run "compaction counts" "$TARVIK" train -c -p "$WORK/pat" -i 3 "$WORK/small.txt" "$WORK/m6.mdl"
expect_rc 0
grep -qxF '* Compacting the model' "$WORK/err" || fail "no compaction line"
grep -qE '^ {4}[ 0-9]{8} observations removed$' "$WORK/err" || fail "observations line: $(cat "$WORK/err")"
grep -qE '^ {4}[ 0-9]{8} features removed$' "$WORK/err" || fail "features line: $(cat "$WORK/err")"
removed=$(sed -n 's/^ *\([0-9]*\) features removed$/\1/p' "$WORK/err")
[ "${removed:-0}" -gt 0 ] || fail "nothing removed"

# Workers split the sequences; objectives and errors must not depend on it.
awk '{print} /^$/{c++; if(c>=200) exit}' "$SRC/examples/train.txt" >"$WORK/mid.txt"
run "one worker" "$TARVIK" train -p "$WORK/pat" -i 8 -t 1 -j 4 "$WORK/mid.txt" "$WORK/t1.mdl"
expect_rc 0
progress >"$WORK/t1.progress"
run "two workers" "$TARVIK" train -p "$WORK/pat" -i 8 -t 2 -j 4 "$WORK/mid.txt" "$WORK/t2.mdl"
expect_rc 0
progress >"$WORK/t2.progress"
[ "$(wc -l <"$WORK/t1.progress")" -eq 8 ] || fail "expected 8 iterations: $(cat "$WORK/t1.progress")"
cmp -s "$WORK/t1.progress" "$WORK/t2.progress" ||
	fail "-t 1 and -t 2 differ: $(diff "$WORK/t1.progress" "$WORK/t2.progress")"

run "state saved" "$TARVIK" train -p "$WORK/pat" -i 2 --histsz 3 --sstate "$WORK/s.state" \
	"$WORK/small.txt" "$WORK/s1.mdl"
expect_rc 0
head -1 "$WORK/s.state" | grep -qx '#state#0#3#3924' || fail "state header: $(head -1 "$WORK/s.state")"
[ "$(wc -l <"$WORK/s.state")" -eq 3925 ] || fail "state lines: $(wc -l <"$WORK/s.state")"
run "state restored" "$TARVIK" train -m "$WORK/s1.mdl" -i 2 --histsz 3 --rstate "$WORK/s.state" \
	"$WORK/small.txt" "$WORK/s2.mdl"
expect_rc 0
run "state of another history size" "$TARVIK" train -m "$WORK/s1.mdl" --rstate "$WORK/s.state" \
	"$WORK/small.txt" "$WORK/s3.mdl"
expect_rc 1
steps | tail -1 | grep -qx 'error: state is not compatible' || fail "stderr: $(steps)"
# The weights come from -m only: without it the run is told so.
run "state without its model" "$TARVIK" train -p "$WORK/pat" -i 1 --histsz 3 --rstate "$WORK/s.state" \
	"$WORK/small.txt" "$WORK/s4.mdl"
expect_rc 0
expect_err_has "warning: --rstate without -m: the optimizer state is restored, but training starts from weights of 0; give the model of the run that saved it with -m to resume"
run "missing state file" "$TARVIK" train -p "$WORK/pat" --rstate "$WORK/none.state" \
	"$WORK/small.txt" "$WORK/s3.mdl"
expect_rc 1
steps | tail -3 | cmp -s - <(printf 'error: failed to open input state file\n\t<No such file or directory>\n  at %s\n' "$WORK/none.state") ||
	fail "stderr: $(steps)"

# The sequence kernels run at the widest vector width of the processor; with
# the wider instruction sets hidden they must train the same model bit for bit,
# for every model type and the sparse form. Maxent and memm training also call
# the C library's exp, whose variant changes with AVX2 and FMA: those two are
# compared with AVX-512 hidden only.
for args in "-T crf" "-T crf --sparse" "-T memm" "-T maxent"; do
	masks="-AVX512F -AVX512F,-AVX2"
	[ "$args" = "-T memm" ] || [ "$args" = "-T maxent" ] && masks=-AVX512F
	# shellcheck disable=SC2086
	"$TARVIK" train -p "$SRC/examples/chunking.pat" -i 4 $args "$WORK/small.txt" "$WORK/w0.mdl" 2>/dev/null
	for mask in $masks; do
		# shellcheck disable=SC2086
		run "same model without ${mask#-} ($args)" env GLIBC_TUNABLES="glibc.cpu.hwcaps=$mask" \
			"$TARVIK" train -p "$SRC/examples/chunking.pat" -i 4 $args "$WORK/small.txt" "$WORK/w1.mdl"
		expect_rc 0
		cmp -s "$WORK/w0.mdl" "$WORK/w1.mdl" || fail "models differ"
		# shellcheck disable=SC2086
		run "same labels without ${mask#-} ($args)" env GLIBC_TUNABLES="glibc.cpu.hwcaps=$mask" \
			"$TARVIK" label -m "$WORK/w0.mdl" "$WORK/small.txt"
		"$TARVIK" label -m "$WORK/w0.mdl" "$WORK/small.txt" 2>/dev/null >"$WORK/w0.out"
		expect_out "$WORK/w0.out"
	done
done

finish
