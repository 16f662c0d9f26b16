#!/usr/bin/env bash
# train -d DEV --keep-best --log FILE with every trainer: the model saved is the one of the
# iteration of lowest development error the log records, byte for byte the model of a run
# stopped at that iteration; the log has one object per progress line and a last one.
source "$(dirname "$0")/lib/common.sh" "$@"

awk '{print} /^$/{c++; if(c>=40) exit}' "$SRC/examples/train.txt" >"$WORK/small.txt"
awk '{print} /^$/{c++; if(c>=30) exit}' "$SRC/examples/test.txt" >"$WORK/dev.txt"
printf 'u:w=%%x[0,0]\nu:p=%%x[0,1]\nu:pp=%%x[-1,1]/%%x[0,1]\nb\n' >"$WORK/pat"

earlier=0
for algo in l-bfgs sgd-l1 bcd rprop; do
	NAME=$algo
	run "$algo" "$TARVIK" train -a "$algo" -i 12 -w 0 -d "$WORK/dev.txt" --keep-best \
		--log "$WORK/$algo.log" -p "$WORK/pat" "$WORK/small.txt" "$WORK/$algo.mdl"
	expect_rc 0
	log=$WORK/$algo.log
	# One object per progress line, in order, with its figures; then the last one.
	grep -c '^  \[' "$WORK/err" | grep -qx 12 || fail "progress lines: $(cat "$WORK/err")"
	[ "$(wc -l <"$log")" -eq 13 ] || fail "log lines: $(cat "$log")"
	sed -n 's/^  \[ *\([0-9]*\)\].* err= *\([0-9.]*\)%.*/\1 \2/p' "$WORK/err" >"$WORK/progress"
	sed -n 's/^{"iteration": \([0-9]*\), "objective": [^,]*, "train_error": null, "dev_error": \([^,]*\), "active": [0-9]*, "seconds": [0-9.e-]*}$/\1 \2/p' "$log" |
		awk '{printf "%d %.2f\n", $1, $2}' >"$WORK/logged"
	cmp -s "$WORK/progress" "$WORK/logged" ||
		fail "log against progress: $(diff "$WORK/progress" "$WORK/logged" | head)"
	# The first iteration of lowest development error.
	best=$(sed -n 's/^{"iteration": \([0-9]*\), .*"dev_error": \([^,]*\),.*/\1 \2/p' "$log" |
		awk 'NR == 1 || $2 < e { e = $2; k = $1 } END { print k }')
	tail -n 1 "$log" | grep -qx "{\"stopped\": \"maximum iterations\", \"kept_iteration\": $best}" ||
		fail "last line: $(tail -n 1 "$log"), best $best"
	sed -n '/^\* Stopped/{n;p}' "$WORK/err" | grep -q "^\* Kept iteration $best, of development error" ||
		fail "kept line: $(cat "$WORK/err")"
	[ "$best" -lt 12 ] && earlier=$((earlier + 1))
	run "$algo to $best" "$TARVIK" train -a "$algo" -i "$best" -w 0 -d "$WORK/dev.txt" \
		-p "$WORK/pat" "$WORK/small.txt" "$WORK/$algo-$best.mdl"
	expect_rc 0
	cmp -s "$WORK/$algo.mdl" "$WORK/$algo-$best.mdl" || fail "kept model differs from iteration $best's"
done
# The case that matters: a best iteration before the last.
NAME=earlier
[ "$earlier" -gt 0 ] || fail "every trainer's best iteration was its last"

# Without a development set, and with a log that cannot be written.
run no-devel "$TARVIK" train --keep-best -p "$WORK/pat" "$WORK/small.txt" "$WORK/x.mdl"
expect_rc 1
expect_err_has "error: --keep-best needs a development set (--devel)"
run bad-log "$TARVIK" train -i 1 --log "$WORK/no/such/dir" -p "$WORK/pat" "$WORK/small.txt" "$WORK/x.mdl"
expect_rc 1
expect_err_has "error: cannot open log file $WORK/no/such/dir"
[ -e "$WORK/x.mdl" ] && fail "a model was written"

# Without -d the error is the training data's; the objective of sgd-l1 is not known.
run train-error "$TARVIK" train -a sgd-l1 -i 2 --log "$WORK/t.log" -p "$WORK/pat" "$WORK/small.txt" "$WORK/x.mdl"
expect_rc 0
grep -c '^{"iteration": [12], "objective": null, "train_error": [0-9.e-]*, "dev_error": null, ' "$WORK/t.log" |
	grep -qx 2 || fail "log without devel: $(cat "$WORK/t.log")"
tail -n 1 "$WORK/t.log" | grep -qx '{"stopped": "maximum iterations"}' || fail "last: $(tail -n 1 "$WORK/t.log")"

finish
