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
# process counts for its own part) and without the memory figure, which is per process.
steps() { grep -v -e '^  \[' -e ' sequences loaded$' -e '^    train mem: ' "$WORK/err"; }
# mem: the memory figure in $WORK/err, in tenths of MB.
mem() { sed -n 's/^    train mem: *\([0-9]*\)\.\([0-9]\) MB$/\1\2/p' "$WORK/err"; }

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

# One process, then one to three over MPI: twenty iterations of the example data, and of
# kept features only (seen pairs of frequent observations), which each process gathers and
# scatters over its part. Objectives are compared to the printed precision; the l1 penalty
# is off for l-bfgs because weights whose gradient is exactly the penalty at zero tip
# either way with the order of summation. The rprop variants and the kept features read
# the first 300 sentences only, to keep the test short.
awk '{print} /^$/{c++; if(c>=300) exit}' "$EX/train.txt" >"$WORK/part.txt"
while read -r data nps algo; do
	# shellcheck disable=SC2086
	set -- -a $algo -p "$EX/chunking.pat" -i 20
	run "$algo: one process" "$TARVIK" train "$@" "$data" "$WORK/one.mdl"
	expect_rc 0
	objs >"$WORK/one.obj"
	steps >"$WORK/one.steps"
	prev=$(mem)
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
		# One process over MPI is the single process, bit for bit.
		[ "$np" -ne 1 ] || cmp -s "$WORK/one.mdl" "$WORK/many.mdl" || fail "models differ"
		# Each process holds a part of the optimizer's vectors: its memory falls.
		[ "$np" -eq 1 ] || [ "$(mem)" -lt "$prev" ] || fail "memory $(mem) not below $prev"
		prev=$(mem)
	done
done <<EOF
$EX/train.txt 2,3 l-bfgs -1 0
$WORK/part.txt 1,3 l-bfgs --pairs seen --minfreq 2 -1 0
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

# Optimizer states: each process reads its part of a state file and rank 0 writes the whole
# file from every part, so that any number of processes, or one alone, resumes it. Rprop
# resumes its step sizes and previous gradients from the state, which the objectives show;
# l-bfgs reads its history and writes it back.
for algo in rprop l-bfgs; do
	set -- -a "$algo" -i 4 -d "$WORK/raw.txt"
	run "$algo state: one process" "$TARVIK" train "$@" --sstate "$WORK/one.state" \
		"$WORK/raw.txt" "$WORK/one.mdl"
	expect_rc 0
	run "$algo state: one process over MPI, the same bits" \
		mpi 1 train --mpi "$@" --sstate "$WORK/m1.state" "$WORK/raw.txt" "$WORK/m1.mdl"
	expect_rc 0
	cmp -s "$WORK/one.state" "$WORK/m1.state" || fail "states differ"
	cmp -s "$WORK/one.mdl" "$WORK/m1.mdl" || fail "models differ"
	run "$algo state: written by 2 processes" \
		mpi 2 train --mpi "$@" --sstate "$WORK/two.state" "$WORK/raw.txt" "$WORK/two.mdl"
	expect_rc 0
	[ "$(sed 1q "$WORK/two.state")" = "$(sed 1q "$WORK/one.state")" ] || fail "header: $(sed 1q "$WORK/two.state")"
	cut -d' ' -f1 "$WORK/two.state" | cmp -s - <(cut -d' ' -f1 "$WORK/one.state") ||
		fail "the lines of the state differ: $(head -3 "$WORK/two.state")"
	set -- -a "$algo" -i 3 -d "$WORK/raw.txt" -m "$WORK/two.mdl" --rstate "$WORK/two.state"
	run "$algo state of 2 processes resumed by one" \
		"$TARVIK" train "$@" --sstate "$WORK/r1.state" "$WORK/raw.txt" "$WORK/r1.mdl"
	expect_rc 0
	objs >"$WORK/r1.obj"
	run "$algo state of 2 processes resumed by 3" \
		mpi 3 train --mpi "$@" --sstate "$WORK/r3.state" "$WORK/raw.txt" "$WORK/r3.mdl"
	expect_rc 0
	objs | cmp -s - "$WORK/r1.obj" || fail "objectives: $(objs) against $(cat "$WORK/r1.obj")"
	cmp -s <(model "$WORK/r1.mdl") <(model "$WORK/r3.mdl") || fail "models differ"
	cut -d' ' -f1 "$WORK/r3.state" | cmp -s - <(cut -d' ' -f1 "$WORK/r1.state") ||
		fail "the lines of the state differ: $(head -3 "$WORK/r3.state")"
done
# A state that does not parse stops every process with the reader's message.
printf '#state#3#2\n0 0x0p+0 0x1p+0\n' >"$WORK/bad.state"
run "a bad state file stops every process" \
	mpi 3 train --mpi -a rprop -i 3 --rstate "$WORK/bad.state" "$WORK/raw.txt" "$WORK/x.mdl"
[ "$RC" -ne 0 ] && [ "$RC" -ne 124 ] || fail "exit status $RC"
expect_err_has "invalid state file"
[ ! -e "$WORK/x.mdl" ] || fail "a model was written"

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
# Placed in the whole file, as one process would place it.
expect_err_has "  at $WORK/bad.txt:$(grep -n '^xbad' "$WORK/bad.txt" | cut -d: -f1)"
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
