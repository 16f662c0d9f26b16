#!/usr/bin/env bash
# The online trainers through the command: progress texts, the same model with any worker
# count, resuming from a state file, the input forms and switches they share with the other
# trainers, and their errors.
source "$(dirname "$0")/lib/common.sh" "$@"

awk '{print} /^$/{c++; if(c>=20) exit}' "$SRC/examples/train.txt" >"$WORK/small.txt"
awk '/^$/{c++} c>=20{print} /^$/{if(c>=30) exit}' "$SRC/examples/train.txt" | sed '1{/^$/d}' >"$WORK/dev.txt"
printf 'u:w=%%x[0,0]\nu:p=%%x[0,1]\nu:pp=%%x[-1,1]/%%x[0,1]\nb\n' >"$WORK/pat"

trace() { sed -n '/^\* Train the model/,/^\* Save/p' "$WORK/err" | sed 's/ time=.*//'; }
same() { cmp -s "$1" "$2" || fail "$1 and $2 differ"; }

# The perceptron's progress shows the sequences it updated on in each epoch.
run "ap" "$TARVIK" train -a ap -i 3 -p "$WORK/pat" "$WORK/small.txt" "$WORK/ap.mdl"
expect_rc 0
trace >"$WORK/trace"
cmp -s "$WORK/trace" - <<'EOF' || fail "trace: $(cat "$WORK/trace")"
* Train the model with ap
  [   1] obj=20.00      act=771      err=14.00%/85.00%
  [   2] obj=17.00      act=883      err= 7.82%/65.00%
  [   3] obj=11.00      act=923      err= 4.91%/50.00%
* Stopped: maximum iterations
* Save the model
EOF

# Every trainer: the same model with one worker or two; three epochs equal one, saved,
# then two more from the state (the model file of the first run given with -m).
for a in ap pa arow l2sgd MIRA; do
	run "$a" "$TARVIK" train -a "$a" -i 3 -p "$WORK/pat" "$WORK/small.txt" "$WORK/$a.3.mdl"
	expect_rc 0
	run "$a, 2 threads" "$TARVIK" train -a "$a" -i 3 -t 2 -p "$WORK/pat" "$WORK/small.txt" "$WORK/$a.t2.mdl"
	expect_rc 0
	same "$WORK/$a.3.mdl" "$WORK/$a.t2.mdl"
	run "$a, state saved" "$TARVIK" train -a "$a" -i 1 --sstate "$WORK/$a.state" -p "$WORK/pat" \
		"$WORK/small.txt" "$WORK/$a.1.mdl"
	expect_rc 0
	run "$a, state restored" "$TARVIK" train -a "$a" -i 2 --rstate "$WORK/$a.state" -m "$WORK/$a.1.mdl" \
		"$WORK/small.txt" "$WORK/$a.12.mdl"
	expect_rc 0
	same "$WORK/$a.3.mdl" "$WORK/$a.12.mdl"
done
# MIRA is PA-I, pa's default.
same "$WORK/pa.3.mdl" "$WORK/MIRA.3.mdl"

# Attribute lines with values, seen pairs only, a development set with --keep-best and a log.
awk 'NF { printf "%s\tw=%s\tp=%s:0.5\n", $3, $1, $2; next } { print }' "$WORK/small.txt" >"$WORK/small.attr"
run "arow on attributes" "$TARVIK" train -a arow -i 4 --attributes --pairs seen -d "$WORK/small.attr" \
	--keep-best --log "$WORK/log" "$WORK/small.attr" "$WORK/attr.mdl"
expect_rc 0
grep -q '^\* Kept iteration [1-4], of development error' "$WORK/err" || fail "no kept iteration: $(cat "$WORK/err")"
[ "$(grep -c '"iteration"' "$WORK/log")" -eq 4 ] || fail "log lines: $(cat "$WORK/log")"
"$TARVIK" label --attributes -m "$WORK/attr.mdl" "$WORK/small.attr" >/dev/null 2>&1 || fail "labelling with the model"

# Errors: exit status 1 and the message as last line.
"$TARVIK" train -a ap -i 1 --sstate "$WORK/ap1.state" -p "$WORK/pat" "$WORK/small.txt" "$WORK/x.mdl" 2>/dev/null
"$TARVIK" train -a l-bfgs -i 1 --sstate "$WORK/l.state" -p "$WORK/pat" "$WORK/small.txt" "$WORK/x.mdl" 2>/dev/null
sed '1s/#ap#[0-9]*#/#ap#1#/' "$WORK/ap1.state" >"$WORK/size.state"
sed '2s/ .*/ nan 0x0p+0/' "$WORK/ap1.state" >"$WORK/nan.state"
while IFS='|' read -r name args msg; do
	# shellcheck disable=SC2086
	run "$name" "$TARVIK" train -i 2 $args -p "$WORK/pat" "$WORK/small.txt" "$WORK/bad.mdl"
	expect_rc 1
	[ "$(tail -1 "$WORK/err")" = "$msg" ] || fail "last line: $(tail -1 "$WORK/err")"
done <<EOF
memm|-a ap -T memm|error: algorithm 'ap' not supported for training MEMM models
state of another online trainer|-a pa --rstate $WORK/ap1.state|error: state is not compatible
l-bfgs state|-a ap --rstate $WORK/l.state|error: invalid state file
state of another model|-a ap --rstate $WORK/size.state|error: state is not compatible
value not finite|-a ap --rstate $WORK/nan.state|  at $WORK/nan.state:2
pa-type|-a pa --pa-type 3|error: invalid value for <--pa-type>
aggressiveness|-a pa --aggressiveness 0|error: invalid value for <--aggressiveness>
error-sensitive|-a pa --error-sensitive 2|error: invalid value for <--error-sensitive>
averaging|-a ap --averaging 2|error: invalid value for <--averaging>
variance|-a arow --variance -1|error: invalid value for <--variance>
gamma|-a arow --gamma inf|error: invalid value for <--gamma>
calibration-eta|-a l2sgd --calibration-eta 0|error: invalid value for <--calibration-eta>
calibration-rate|-a l2sgd --calibration-rate 1|error: invalid value for <--calibration-rate>
calibration-samples|-a l2sgd --calibration-samples 0|error: invalid value for <--calibration-samples>
calibration-candidates|-a l2sgd --calibration-candidates 0|error: invalid value for <--calibration-candidates>
calibration-max-trials|-a l2sgd --calibration-max-trials 0|error: invalid value for <--calibration-max-trials>
EOF

finish
