#!/usr/bin/env bash
# The sgd-l1, bcd and rprop trainers through the command: progress texts, repeatability,
# worker counts, variants, optimizer state files and their errors.
source "$(dirname "$0")/lib/common.sh" "$@"

awk '{print} /^$/{c++; if(c>=20) exit}' "$SRC/examples/train.txt" >"$WORK/small.txt"
printf 'u:w=%%x[0,0]\nu:p=%%x[0,1]\nu:pp=%%x[-1,1]/%%x[0,1]\nb\n' >"$WORK/pat"

# trace: stderr from the trainer's first line on, progress times removed.
trace() { sed -n '/^\* Train the model/,/^\* Save/p' "$WORK/err" | sed 's/ time=.*//'; }
same() { cmp -s "$1" "$2" || fail "$1 and $2 differ"; }
differ() { cmp -s "$1" "$2" && fail "$1 and $2 are identical"; }

# SGD: fixed visiting order, so the same model on every run and with any worker count.
run "sgd-l1" "$TARVIK" train -a sgd-l1 -i 4 -p "$WORK/pat" "$WORK/small.txt" "$WORK/sgd1.mdl"
expect_rc 0
trace >"$WORK/trace"
cmp -s "$WORK/trace" - <<'EOF' || fail "trace: $(cat "$WORK/trace")"
* Train the model with sgd-l1
    - Build the index
      Done
  [   1] obj=NA act=932      err= 7.45%/60.00%
  [   2] obj=NA act=544      err= 6.91%/45.00%
  [   3] obj=NA act=436      err= 6.18%/55.00%
  [   4] obj=NA act=388      err= 5.45%/55.00%
* Stopped: maximum iterations
* Save the model
EOF
run "sgd-l1 again, 2 threads" "$TARVIK" train -a sgd-l1 -i 4 -t 2 -p "$WORK/pat" "$WORK/small.txt" "$WORK/sgd2.mdl"
expect_rc 0
same "$WORK/sgd1.mdl" "$WORK/sgd2.mdl"

# BCD, dense and sparse forward-backward: the same progress and the same labels.
run "bcd" "$TARVIK" train -a bcd -i 4 -p "$WORK/pat" "$WORK/small.txt" "$WORK/bcd.mdl"
expect_rc 0
trace >"$WORK/trace"
cmp -s "$WORK/trace" - <<'EOF' || fail "trace: $(cat "$WORK/trace")"
* Train the model with bcd
    - Build the index
        1/2 -- scan the sequences
        2/2 -- Populate the index
      Done
  [   1] obj=NA act=1140     err= 6.91%/65.00%
  [   2] obj=NA act=793      err= 5.64%/60.00%
  [   3] obj=NA act=587      err= 3.09%/40.00%
  [   4] obj=NA act=450      err= 2.91%/40.00%
* Stopped: maximum iterations
* Save the model
EOF
cp "$WORK/trace" "$WORK/bcd.trace"
run "bcd sparse" "$TARVIK" train -a bcd -i 4 --sparse -p "$WORK/pat" "$WORK/small.txt" "$WORK/bcds.mdl"
expect_rc 0
trace >"$WORK/trace"
same "$WORK/bcd.trace" "$WORK/trace"
"$TARVIK" label -m "$WORK/bcd.mdl" "$WORK/small.txt" "$WORK/bcd.lbl" 2>/dev/null
"$TARVIK" label -m "$WORK/bcds.mdl" "$WORK/small.txt" "$WORK/bcds.lbl" 2>/dev/null
same "$WORK/bcd.lbl" "$WORK/bcds.lbl"

run "bcd refuses maxent" "$TARVIK" train -T maxent -a bcd -p "$WORK/pat" "$WORK/small.txt"
expect_rc 1

# RPROP: "rprop" is "rprop+"; "rprop-" is another variant; the update split over two workers
# changes nothing.
for a in rprop rprop+ rprop-; do
	run "$a" "$TARVIK" train -a "$a" -i 5 -p "$WORK/pat" "$WORK/small.txt" "$WORK/$a.mdl"
	expect_rc 0
done
same "$WORK/rprop.mdl" "$WORK/rprop+.mdl"
differ "$WORK/rprop.mdl" "$WORK/rprop-.mdl"
run "rprop, 2 threads" "$TARVIK" train -a rprop -i 5 -t 2 -p "$WORK/pat" "$WORK/small.txt" "$WORK/rprop2.mdl"
expect_rc 0
same "$WORK/rprop.mdl" "$WORK/rprop2.mdl"
# With the l1 pseudo-gradient the backtracking variant moves nothing in its first iteration.
progress_line1() { grep '^  \[   1\]' "$WORK/err" | sed 's/ time=.*//'; }
[ "$(progress_line1)" = "  [   1] obj=1366.70    act=0        err=75.64%/100.00%" ] ||
	fail "first iteration: $(progress_line1)"

# State file: three iterations, saved, then three more from the saved model and state,
# give the model of six iterations in one run.
run "rprop state saved" "$TARVIK" train -a rprop --cutoff -i 3 --sstate "$WORK/r.state" \
	-p "$WORK/pat" "$WORK/small.txt" "$WORK/r3.mdl"
expect_rc 0
nftr=$(sed -n 's/^    nb features: //p' "$WORK/err")
[ "$(head -1 "$WORK/r.state")" = "#state#3#$nftr" ] || fail "state header: $(head -1 "$WORK/r.state")"
[ "$(wc -l <"$WORK/r.state")" -eq $((nftr + 1)) ] || fail "state lines: $(wc -l <"$WORK/r.state")"
run "rprop state restored" "$TARVIK" train -a rprop --cutoff -i 3 --rstate "$WORK/r.state" \
	-m "$WORK/r3.mdl" "$WORK/small.txt" "$WORK/r33.mdl"
expect_rc 0
run "rprop six iterations" "$TARVIK" train -a rprop --cutoff -i 6 -p "$WORK/pat" "$WORK/small.txt" "$WORK/r6.mdl"
expect_rc 0
same "$WORK/r33.mdl" "$WORK/r6.mdl"

# State file errors end the run with exit status 1 and the message (or its place) as last line.
run "l-bfgs state" "$TARVIK" train -a l-bfgs -i 1 --sstate "$WORK/l.state" -p "$WORK/pat" "$WORK/small.txt" "$WORK/l.mdl"
expect_rc 0
printf '#state#3#1\n0 0x0p+0 0x1p+0\n' >"$WORK/short.state"
printf '#state#3#1\n%s 0x0p+0 0x1p+0 0x0p+0\n' "$nftr" >"$WORK/index.state"
while IFS='|' read -r name args msg; do
	# shellcheck disable=SC2086
	run "$name" "$TARVIK" train -a rprop -i 2 $args -p "$WORK/pat" "$WORK/small.txt" "$WORK/bad.mdl"
	expect_rc 1
	[ "$(tail -1 "$WORK/err")" = "$msg" ] || fail "last line: $(tail -1 "$WORK/err")"
done <<EOF
state of another trainer|--rstate $WORK/l.state|error: state is not for rprop model
missing state|--rstate $WORK/none.state|  at $WORK/none.state
short state line|--rstate $WORK/short.state|error: invalid state file
feature index too large|--rstate $WORK/index.state|error: invalid state file
unwritable state|--sstate $WORK/no/dir/s.state|  at $WORK/no/dir/s.state
EOF

# Training that runs off to infinite weights or objective ends with an error: no model, no
# state, no stop line, nothing left behind.
awk -v n="$nftr" 'BEGIN { print "#state#3#" n; for (i = 0; i < n; i++) print i " 0x0p+0 0x1p+20 0x0p+0" }' \
	>"$WORK/huge.state"
while IFS='|' read -r name args msg; do
	rm -f "$WORK/run.state"
	# shellcheck disable=SC2086
	run "$name" "$TARVIK" train -i 3 $args --sstate "$WORK/run.state" -p "$WORK/pat" "$WORK/small.txt" "$WORK/run.mdl"
	expect_rc 1
	expect_out /dev/null
	[ "$(tail -1 "$WORK/err")" = "error: training diverged: $msg" ] || fail "last line: $(tail -1 "$WORK/err")"
	grep -q '^\* Stopped' "$WORK/err" && fail "a stop line: $(cat "$WORK/err")"
	[ ! -e "$WORK/run.mdl" ] && [ ! -e "$WORK/run.state" ] || fail "an output was written"
	ls -a "$WORK" | grep -q '^\.run\.' && fail "a temporary output file was left"
done <<EOF
sgd-l1 with a huge rate|-a sgd-l1 --eta0 1e300|the weights are not finite
bcd with a tiny kappa|-a bcd --kappa 1e-300|the weights are not finite
rprop from huge steps|-a rprop -1 0 --rstate $WORK/huge.state|the objective is not finite
rprop- from huge steps|-a rprop- -1 0 --rstate $WORK/huge.state|the objective is not finite
EOF

finish
