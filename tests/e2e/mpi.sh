#!/usr/bin/env bash
# Training spread over MPI processes: the same features, labels and order as one process,
# the same objectives and test labels, shards that split a sequence or hold none, a failing
# rank, refusals, and a clean stop.
source "$(dirname "$0")/lib/common.sh" "$@"
EX=$SRC/examples

if [ "${TARVIK_MPI:-OFF}" != ON ]; then
	run "--mpi in a build without MPI" "$TARVIK" train --mpi "$EX/train.txt" "$WORK/m"
	expect_rc 1
	expect_err - <<<"error: --mpi: this build has no MPI support"
	finish
fi

# Root in CI, processes on one machine, shared memory between them.
export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1
export OMPI_MCA_rmaps_base_oversubscribe=1 OMPI_MCA_btl=self,vader
export OMPI_MCA_btl_vader_single_copy_mechanism=none
# Under the sanitizers: Open MPI keeps allocations until exit in modules LeakSanitizer cannot
# name, so leaks are not looked for here (the single-process tests look for ours).
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
# mpirun NP ARGS...: the command on NP processes, never hanging a test.
mpi() {
	local np=$1
	shift
	timeout 300 mpirun -np "$np" "$TARVIK" "$@" </dev/null
}

# model FILE: the model without its count of weights and without the weights.
model() { sed 1d "$1" | grep -v '^[0-9]*='; }
# objs: the objectives of the progress lines in $WORK/err.
objs() { grep '^  \[' "$WORK/err" | sed 's/.*obj=\([^ ]*\).*/\1/'; }
# steps: stderr without the progress lines (of training, and of reading, which each
# process counts for its own part).
steps() { grep -v -e '^  \[' -e ' sequences loaded$' "$WORK/err"; }

run "--mpi outside mpirun" "$TARVIK" train --mpi -i 1 "$EX/train.txt" "$WORK/x.mdl"
expect_rc 1
expect_err - <<<"error: --mpi: the command must be launched by mpirun"

while IFS='|' read -r name args msg; do
	# shellcheck disable=SC2086
	run "$name" mpi 2 train --mpi $args
	[ "$RC" -ne 0 ] || fail "exit status 0"
	expect_err_has "$msg"
	[ ! -e "$WORK/x.mdl" ] || fail "a model was written"
done <<EOF
sgd-l1 is sequential|-a sgd-l1 $EX/train.txt $WORK/x.mdl|error: --mpi: algorithm 'sgd-l1' is sequential, use l-bfgs or rprop
bcd is sequential|-a bcd $EX/train.txt $WORK/x.mdl|error: --mpi: algorithm 'bcd' is sequential, use l-bfgs or rprop
data from standard input|-i 1|error: --mpi: the training data must be read from a file
EOF

# One process, then two and three: twenty iterations of the example data. Objectives are
# compared to the printed precision; the l1 penalty is off for l-bfgs because weights whose
# gradient is exactly the penalty at zero tip either way with the order of summation.
# The rprop variants read the first 300 sentences only, to keep the test short.
awk '{print} /^$/{c++; if(c>=300) exit}' "$EX/train.txt" >"$WORK/part.txt"
while read -r data nps algo; do
	# shellcheck disable=SC2086
	set -- -a $algo -p "$EX/chunking.pat" -i 20
	run "$algo: one process" "$TARVIK" train "$@" "$data" "$WORK/one.mdl"
	expect_rc 0
	objs >"$WORK/one.obj"
	steps >"$WORK/one.steps"
	"$TARVIK" label -m "$WORK/one.mdl" "$EX/test.txt" "$WORK/one.lbl" 2>/dev/null
	for np in ${nps//,/ }; do
		run "$algo: $np processes" mpi "$np" train --mpi "$@" "$data" "$WORK/many.mdl"
		expect_rc 0
		expect_out /dev/null
		cmp -s <(model "$WORK/one.mdl") <(model "$WORK/many.mdl") ||
			fail "features, labels or order differ: $(diff <(model "$WORK/one.mdl") <(model "$WORK/many.mdl") | head -5)"
		objs >"$WORK/many.obj"
		[ "$(wc -l <"$WORK/many.obj")" -eq "$(wc -l <"$WORK/one.obj")" ] || fail "$(wc -l <"$WORK/many.obj") progress lines"
		paste "$WORK/one.obj" "$WORK/many.obj" |
			awk '{ d = $1 - $2; if (d < 0) d = -d; if (d > 0.011) { print; bad = 1 } } END { exit bad }' >"$WORK/objdiff" ||
			fail "objectives differ: $(head -3 "$WORK/objdiff")"
		# The same steps, one more line for the sums, printed once.
		grep -v '^\* Summed over '"$np"' processes: ' <(steps) | cmp -s - "$WORK/one.steps" ||
			fail "steps: $(steps | head -20)"
		"$TARVIK" label -m "$WORK/many.mdl" "$EX/test.txt" "$WORK/many.lbl" 2>/dev/null
		cmp -s "$WORK/one.lbl" "$WORK/many.lbl" || fail "test labels differ"
	done
done <<EOF
$EX/train.txt 2,3 l-bfgs -1 0
$WORK/part.txt 3 rprop
$WORK/part.txt 2 rprop-
EOF

run "the model on standard output, once" mpi 3 train --mpi -a rprop -p "$EX/chunking.pat" -i 2 "$WORK/part.txt"
expect_rc 0
"$TARVIK" train -a rprop -p "$EX/chunking.pat" -i 2 "$WORK/part.txt" "$WORK/one.mdl" 2>/dev/null
cmp -s <(model "$WORK/one.mdl") <(model "$WORK/out") || fail "standard output is not one model"

# Raw features. One long sequence then a short one: with three processes the middle range
# starts inside the long sequence and holds no sequence start; with two the boundary falls
# inside the long sequence too. New observations and labels appear in every part.
{
	for i in $(seq 40); do echo "u:a$((i % 7)) b:t L$((i % 3))"; done
	echo
	echo "u:z *:q M"
	echo "u:a1 b:t L0"
} >"$WORK/raw.txt"
run "raw features: one process" "$TARVIK" train -i 3 -d "$WORK/raw.txt" "$WORK/raw.txt" "$WORK/one.mdl"
expect_rc 0
objs >"$WORK/one.obj"
steps >"$WORK/one.steps"
for np in 2 3; do
	run "raw features, $np processes: a split sequence, an empty part" \
		mpi "$np" train --mpi -i 3 -d "$WORK/raw.txt" "$WORK/raw.txt" "$WORK/many.mdl"
	expect_rc 0
	cmp -s <(model "$WORK/one.mdl") <(model "$WORK/many.mdl") || fail "models differ"
	objs | cmp -s - "$WORK/one.obj" || fail "objectives: $(objs)"
	grep -v '^\* Summed over' <(steps) | cmp -s - "$WORK/one.steps" || fail "steps: $(steps)"
done

# A bad line in the last part: that process fails, every process stops.
{
	cat "$WORK/raw.txt"
	echo
	for i in $(seq 30); do echo "u:c$i L1"; done
	echo "xbad L2"
} >"$WORK/bad.txt"
run "a failing process stops the run" mpi 3 train --mpi -i 3 "$WORK/bad.txt" "$WORK/bad.mdl"
[ "$RC" -ne 0 ] && [ "$RC" -ne 124 ] || fail "exit status $RC"
# The processes share stderr, so the failing one's "error: " may be cut from its message.
expect_err_has "invalid feature: xbad"
grep -q '^error: ' "$WORK/err" || fail "no error line"
[ ! -e "$WORK/bad.mdl" ] || fail "a model was written"

# Steps so large that the scores overflow: the summed objective is the same everywhere, so
# every process ends with the error and none waits for the others (timeout's 124).
run "rprop state of raw features" "$TARVIK" train -a rprop -1 0 -i 1 --sstate "$WORK/r.state" \
	"$WORK/raw.txt" "$WORK/r.mdl"
expect_rc 0
awk 'NR == 1 { print; next } { print $1, "0x0p+0 0x1p+20 0x0p+0" }' "$WORK/r.state" >"$WORK/huge.state"
run "a diverging run stops every process" mpi 2 train --mpi -a rprop -1 0 -i 3 \
	--rstate "$WORK/huge.state" "$WORK/raw.txt" "$WORK/huge.mdl"
[ "$RC" -ne 0 ] && [ "$RC" -ne 124 ] || fail "exit status $RC"
expect_err_has "training diverged: the objective is not finite"
[ ! -e "$WORK/huge.mdl" ] || fail "a model was written"

# A stop request forwarded by mpirun (SIGUSR1) ends training after the current
# evaluation on every process; the model is saved.
NAME="SIGUSR1 to mpirun saves the model"
mpirun -np 2 "$TARVIK" train --mpi -p "$EX/chunking.pat" -w 0 -e 0 </dev/null \
	"$WORK/part.txt" "$WORK/int.mdl" >"$WORK/out" 2>"$WORK/err" &
pid=$!
wait_err "$pid" '^  \[   1\]'
kill -USR1 "$pid"
wait "$pid"
RC=$?
expect_rc 0
tail -2 "$WORK/err" | cmp -s - <(printf '* Save the model\n* Done\n') || fail "end of stderr: $(tail -5 "$WORK/err")"
"$TARVIK" label -m "$WORK/int.mdl" "$EX/test.txt" /dev/null 2>/dev/null || fail "the saved model does not label"

finish
