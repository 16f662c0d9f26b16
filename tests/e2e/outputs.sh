#!/usr/bin/env bash
# Outputs are never lost nor left half-written: optimizer state files opened before
# training, checked and put in place after the model; non-finite state values refused
# with the line that holds them; no temporary file left behind by a signal.
source "$(dirname "$0")/lib/common.sh" "$@"

awk '{print} /^$/{c++; if(c>=20) exit}' "$SRC/examples/train.txt" >"$WORK/small.txt"
printf 'u:w=%%x[0,0]\nu:p=%%x[0,1]\nb\n' >"$WORK/pat"
train() { "$TARVIK" train -p "$WORK/pat" -i 2 "$@"; }

# No hidden temporary file in the scratch folder.
no_leftover() {
	local left
	left=$(find "$WORK" -maxdepth 2 -name '.*' -type f)
	[ -z "$left" ] || fail "left behind: $left"
}

# A state that cannot be written: the model is still saved, then the run fails.
for algo in l-bfgs rprop; do
	run "$algo state on a full device" train -a "$algo" --sstate /dev/full "$WORK/small.txt" "$WORK/full-$algo.mdl"
	expect_rc 1
	tail -3 "$WORK/err" | cmp -s - <(printf '* Save the model\nerror: cannot write to file\n\t<No space left on device>\n') ||
		fail "end of stderr: $(tail -3 "$WORK/err")"
	head -1 "$WORK/full-$algo.mdl" | grep -q '^#mdl#2#' || fail "model not saved"
	run "$algo model of a failed state labels" "$TARVIK" label -m "$WORK/full-$algo.mdl" "$WORK/small.txt" /dev/null
	expect_rc 0

	# A path that cannot be opened is told before the first iteration; the model is
	# still trained and saved, then the run fails.
	st=$WORK/no/dir/s.state
	run "$algo state in a missing folder" train -a "$algo" --sstate "$st" "$WORK/small.txt" "$WORK/nost-$algo.mdl"
	expect_rc 1
	grep -A1 -x "\* Train the model with $algo" "$WORK/err" | tail -1 |
		cmp -s - <(echo "warning: failed to open output state file $st: No such file or directory; the model will still be saved") ||
		fail "no warning before training: $(grep -A1 '^\* Train' "$WORK/err")"
	[ "$(grep -c '^  \[' "$WORK/err")" -eq 2 ] || fail "iterations: $(grep -c '^  \[' "$WORK/err")"
	tail -4 "$WORK/err" | cmp -s - <(printf '* Save the model\nerror: failed to open output state file\n\t<No such file or directory>\n  at %s\n' "$st") ||
		fail "end of stderr: $(tail -5 "$WORK/err")"
	cmp -s "$WORK/nost-$algo.mdl" "$WORK/full-$algo.mdl" || fail "model differs from the one of a full device"
	run "$algo model of a missing state folder labels" "$TARVIK" label -m "$WORK/nost-$algo.mdl" "$WORK/small.txt" /dev/null
	expect_rc 0
	no_leftover
done

# A log that cannot be written: the model is still saved, then the run fails.
run "log on a full device" train --log /dev/full "$WORK/small.txt" "$WORK/log.mdl"
expect_rc 1
tail -4 "$WORK/err" | cmp -s - <(printf '* Save the model\nerror: cannot write to file\n\t<No space left on device>\n  at /dev/full\n') ||
	fail "end of stderr: $(tail -4 "$WORK/err")"
head -1 "$WORK/log.mdl" | grep -q '^#mdl#2#' || fail "model not saved"

# A state written over an existing one replaces it whole, with its mode kept.
echo old >"$WORK/s.state"
chmod 640 "$WORK/s.state"
run "state replaced" train -a rprop --sstate "$WORK/s.state" "$WORK/small.txt" "$WORK/r.mdl"
expect_rc 0
head -1 "$WORK/s.state" | grep -q '^#state#3#' || fail "state not written: $(head -1 "$WORK/s.state")"
[ "$(stat -c %a "$WORK/s.state")" = 640 ] || fail "mode $(stat -c %a "$WORK/s.state")"
no_leftover

# The model is put in place before its state, so that no new state ever stands beside an
# old model; a model that cannot be written replaces neither.
for algo in l-bfgs rprop; do
	echo old >"$WORK/keep.state"
	run "$algo model on a full device" train -a "$algo" --sstate "$WORK/keep.state" "$WORK/small.txt" /dev/full
	expect_rc 1
	[ "$(cat "$WORK/keep.state")" = old ] || fail "state replaced: $(head -1 "$WORK/keep.state")"
	no_leftover
	if command -v strace >/dev/null; then
		# The leak checker of a sanitizer build cannot run under a tracer.
		run "$algo model renamed first" env ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" \
			strace -f -o "$WORK/trace" -e trace=rename,renameat,renameat2 \
			"$TARVIK" train -p "$WORK/pat" -i 2 -a "$algo" --sstate "$WORK/o.state" "$WORK/small.txt" "$WORK/o.mdl"
		expect_rc 0
		grep -o '"[^"]*"' "$WORK/trace" | grep -v '/\.' | tr -d '"' | sed 's|.*/||' |
			cmp -s - <(printf 'o.mdl\no.state\n') || fail "renames: $(cat "$WORK/trace")"
	fi
done

# Non-finite values and negative step sizes in a state are refused, naming the line.
run "l-bfgs state" train --histsz 1 --sstate "$WORK/l.state" "$WORK/small.txt" "$WORK/l.mdl"
expect_rc 0
# Line 3 (feature 1) gets the bad value in field $1 (1 index, 2 xp, 3 gp, 4 s, 5 y).
lbad() { awk -v f="$1" -v v="$2" 'NR == 3 { $f = v } { print }' "$WORK/l.state" >"$WORK/bad.state"; }
rbad() { awk -v f="$1" -v v="$2" 'NR == 3 { $f = v } { print }' "$WORK/s.state" >"$WORK/bad.state"; }
while IFS='|' read -r algo edit msg; do
	$edit
	run "$algo state: $edit" train -a "$algo" --histsz 1 -m "$WORK/l.mdl" --rstate "$WORK/bad.state" \
		"$WORK/small.txt" "$WORK/bad.mdl"
	expect_rc 1
	tail -2 "$WORK/err" | cmp -s - <(printf '%s\n  at %s:3\n' "$msg" "$WORK/bad.state") ||
		fail "end of stderr: $(tail -2 "$WORK/err")"
done <<'EOF2'
l-bfgs|lbad 2 nan|error: 2 invalid state file
l-bfgs|lbad 3 -inf|error: 2 invalid state file
l-bfgs|lbad 4 inf|error: 3 invalid state file
l-bfgs|lbad 5 0x1p+1024|error: 4 invalid state file
rprop|rbad 2 nan|error: invalid state file
rprop|rbad 3 -0x1p-3|error: invalid state file
rprop|rbad 3 inf|error: invalid state file
rprop|rbad 4 -nan|error: invalid state file
EOF2

# Signals: the process ends by the signal, and no temporary file stays behind. Job
# control keeps SIGINT of background commands at its default.
set -m
mkfifo "$WORK/fifo"
# label reading from a pipe that stays open: the output file exists while it waits.
for sig in INT TERM HUP; do
	NAME="label interrupted by SIG$sig"
	"$TARVIK" label -m "$WORK/r.mdl" "$WORK/fifo" "$WORK/lab.out" 2>"$WORK/err" &
	pid=$!
	exec 3>"$WORK/fifo"
	head -c 2000 "$WORK/small.txt" >&3
	sleep 0.3
	kill -"$sig" "$pid"
	wait "$pid"
	RC=$?
	exec 3>&-
	expect_rc $((128 + $(kill -l "$sig")))
	[ -e "$WORK/lab.out" ] && fail "output created"
	no_leftover
done

# SIGTERM during training, and a second SIGINT, which ends the stop that the first began.
for sigs in TERM "INT INT"; do
	NAME="training ended by SIG${sigs// /, SIG}"
	"$TARVIK" train -p "$SRC/examples/chunking.pat" -w 0 -e 0 --sstate "$WORK/t.state" \
		"$SRC/examples/train.txt" "$WORK/t.mdl" 2>"$WORK/err" &
	pid=$!
	# An interrupt before the first iteration ended would end the run at once.
	started='^\* Train the model'
	[ "$sigs" = TERM ] || started='^  \[   1\]'
	wait_err "$pid" "$started"
	# Apart, so that the second is not merged into the first while pending.
	for sig in $sigs; do
		kill -"$sig" "$pid"
		sleep 0.5
	done
	wait "$pid"
	RC=$?
	last=${sigs##* }
	expect_rc $((128 + $(kill -l "$last")))
	[ -e "$WORK/t.mdl" ] && fail "model created"
	[ -e "$WORK/t.state" ] && fail "state created"
	no_leftover
done
set +m

finish
