#!/usr/bin/env bash
# An interrupt during training ends it at the next safe point: the model is
# still saved, loadable, and the run succeeds. Before the first iteration has
# ended there is nothing to save: the files are left as they were.
source "$(dirname "$0")/lib/common.sh" "$@"

awk '{print} /^$/{c++; if(c>=20) exit}' "$SRC/examples/train.txt" >"$WORK/small.txt"

NAME="SIGINT after the first progress line"
# No stop window and no iteration limit: only the interrupt ends this run.
"$TARVIK" train -p "$SRC/examples/chunking.pat" -t 2 -w 0 -e 0 \
	"$SRC/examples/train.txt" "$WORK/m.mdl" >"$WORK/out" 2>"$WORK/err" &
pid=$!
wait_err "$pid" '^  \[   1\]'
kill -INT "$pid"
wait "$pid"
RC=$?
expect_rc 0
tail -3 "$WORK/err" | cmp -s - <(printf '* Stopped: interrupted by the user\n* Save the model\n* Done\n') || fail "end of stderr: $(tail -5 "$WORK/err")"
[ -s "$WORK/m.mdl" ] || fail "no model saved"

run "the interrupted model labels" "$TARVIK" label -m "$WORK/m.mdl" --check "$WORK/small.txt" /dev/null
expect_rc 0
expect_err_has "Token error"

# 600 labels and a bigram observation: the first iteration takes seconds (the
# whole run is cut short by the interrupt), reading takes no time.
awk 'BEGIN { srand(7); for (s = 0; s < 1000; s++) { for (t = 0; t < 5; t++)
	printf "u:w%d b:x L%d\n", int(rand() * 50), int(rand() * 600); print "" } }' >"$WORK/slow.txt"
mkdir "$WORK/keep"
"$TARVIK" train -a rprop -i 1 -p "$SRC/examples/chunking.pat" --sstate "$WORK/old.state" \
	"$WORK/small.txt" "$WORK/old.mdl" 2>/dev/null ||
	fail "no model to keep"
for algo in l-bfgs rprop sgd-l1; do
	NAME="$algo: SIGINT during the first iteration"
	cp "$WORK/old.mdl" "$WORK/keep/m.mdl"
	cp "$WORK/old.state" "$WORK/keep/s.state"
	state=(--sstate "$WORK/keep/s.state")
	[ "$algo" = sgd-l1 ] && state=()
	"$TARVIK" train -a "$algo" -i 3 "${state[@]}" "$WORK/slow.txt" "$WORK/keep/m.mdl" \
		>"$WORK/out" 2>"$WORK/err" &
	pid=$!
	wait_err "$pid" '^\* Train the model'
	# Training has taken the interrupt over by now.
	sleep 1
	kill -INT "$pid"
	wait "$pid"
	RC=$?
	expect_rc 1
	! grep -q '^  \[' "$WORK/err" || fail "the first iteration ended before the interrupt"
	tail -2 "$WORK/err" | cmp -s - <(printf '%s\n' '* Stopped: interrupted by the user' \
		'error: interrupted before the first iteration ended: no model written') ||
		fail "end of stderr: $(tail -3 "$WORK/err")"
	cmp -s "$WORK/old.mdl" "$WORK/keep/m.mdl" || fail "the model was replaced"
	cmp -s "$WORK/old.state" "$WORK/keep/s.state" || fail "the state was replaced"
	[ "$(ls -A "$WORK/keep")" = "$(printf 'm.mdl\ns.state')" ] || fail "files left: $(ls -A "$WORK/keep")"
done

# Outside training an interrupt takes its usual course at once, here while the command waits
# for its data on a pipe: the default action ends it; ignored since its start (as for a
# background job of a script), it changes nothing, and the data then train as always.
mkfifo "$WORK/fifo"
for how in default ignored; do
	NAME="SIGINT before training, $how"
	launch=(env --default-signal=INT)
	[ "$how" = ignored ] && launch=(env --ignore-signal=INT)
	"${launch[@]}" "$TARVIK" train -i 1 -p "$SRC/examples/chunking.pat" "$WORK/fifo" \
		"$WORK/early.mdl" >"$WORK/out" 2>"$WORK/err" &
	pid=$!
	sleep 1
	kill -INT "$pid"
	sleep 1
	[ "$how" = ignored ] && timeout 10 cat "$WORK/small.txt" >"$WORK/fifo"
	for _ in $(seq 100); do
		kill -0 "$pid" 2>/dev/null || break
		sleep 0.1
	done
	kill -0 "$pid" 2>/dev/null && { kill -KILL "$pid"; fail "still running"; }
	wait "$pid"
	RC=$?
	if [ "$how" = default ]; then
		expect_rc 130
		[ ! -e "$WORK/early.mdl" ] || fail "a model was written"
	else
		expect_rc 0
		[ -s "$WORK/early.mdl" ] || fail "no model written"
	fi
	rm -f "$WORK/early.mdl"
done

finish
