#!/usr/bin/env bash
# online.sh TARVIK SRC: the online trainers over MPI processes by iterative parameter mixing:
# one process gives the model of a run without --mpi bit for bit, two and three give the
# same model on every run and learn the data; the refusals.
export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1
export OMPI_MCA_rmaps_base_oversubscribe=1 OMPI_MCA_btl=self,vader
export OMPI_MCA_btl_vader_single_copy_mechanism=none
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
TARVIK=$1
SRC=$2
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
failed=0
fail() {
	echo "FAIL [$1]: $2" >&2
	failed=1
}
mpi() {
	local np=$1
	shift
	timeout 300 mpirun -np "$np" "$TARVIK" "$@" </dev/null
}
awk '{print} /^$/{c++; if(c>=100) exit}' "$SRC/examples/train.txt" >"$WORK/train.txt"
printf 'u:w=%%x[0,0]\nu:p=%%x[0,1]\nu:pp=%%x[-1,1]/%%x[0,1]\nb\n' >"$WORK/pat"
# lasterr: the token error of the last progress line of $WORK/err, in hundredths of percent.
lasterr() { grep '^  \[' "$WORK/err" | tail -1 | sed 's/.*err= *\([0-9]*\)\.\([0-9]*\)%.*/\1\2/' | sed 's/^0*//'; }

for a in ap pa arow; do
	"$TARVIK" train -a "$a" -i 4 -p "$WORK/pat" "$WORK/train.txt" "$WORK/one.mdl" 2>/dev/null ||
		fail "$a" "one process failed"
	mpi 1 train --mpi -a "$a" -i 4 -p "$WORK/pat" "$WORK/train.txt" "$WORK/np1.mdl" 2>/dev/null ||
		fail "$a -np 1" "failed"
	cmp -s "$WORK/one.mdl" "$WORK/np1.mdl" || fail "$a -np 1" "not the model of one process"
	for np in 2 3; do
		mpi "$np" train --mpi -a "$a" -i 4 -p "$WORK/pat" "$WORK/train.txt" "$WORK/a.mdl" 2>"$WORK/err" ||
			fail "$a -np $np" "failed: $(tail -3 "$WORK/err")"
		# Mixed weights fit the training data about as well as one process's.
		[ "$(lasterr)" -lt 800 ] || fail "$a -np $np" "error of the last epoch: $(grep '^  \[' "$WORK/err" | tail -1)"
		mpi "$np" train --mpi -a "$a" -i 4 -p "$WORK/pat" "$WORK/train.txt" "$WORK/b.mdl" 2>/dev/null
		cmp -s "$WORK/a.mdl" "$WORK/b.mdl" || fail "$a -np $np" "two runs differ"
		cmp -s "$WORK/a.mdl" "$WORK/one.mdl" && fail "$a -np $np" "the model of one process: nothing was mixed"
	done
done

while IFS='|' read -r name args msg; do
	# shellcheck disable=SC2086
	mpi 2 train --mpi -i 2 $args -p "$WORK/pat" "$WORK/train.txt" "$WORK/x.mdl" 2>"$WORK/err" &&
		fail "$name" "exit status 0"
	grep -qxF "$msg" "$WORK/err" || fail "$name" "no '$msg' in: $(cat "$WORK/err")"
done <<EOF
l2sgd is sequential|-a l2sgd|error: --mpi: algorithm 'l2sgd' is sequential, use l-bfgs or rprop
no state saved|-a ap --sstate $WORK/s|error: --mpi: the online trainers keep no state file
no state restored|-a pa --rstate $WORK/s|error: --mpi: the online trainers keep no state file
EOF
exit $failed
