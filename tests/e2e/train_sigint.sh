#!/usr/bin/env bash
# An interrupt during training ends it at the next safe point: the model is
# still saved, loadable, and the run succeeds.
source "$(dirname "$0")/lib/common.sh" "$@"

awk '{print} /^$/{c++; if(c>=20) exit}' "$SRC/examples/train.txt" >"$WORK/small.txt"

NAME="SIGINT after the first progress line"
# No stop window and no iteration limit: only the interrupt ends this run.
"$TARVIK" train -p "$SRC/examples/chunking.pat" -t 2 -w 0 -e 0 \
	"$SRC/examples/train.txt" "$WORK/m.mdl" >"$WORK/out" 2>"$WORK/err" &
pid=$!
for _ in $(seq 600); do
	grep -q '^  \[   1\]' "$WORK/err" && break
	kill -0 "$pid" 2>/dev/null || break
	sleep 0.1
done
kill -INT "$pid"
wait "$pid"
RC=$?
expect_rc 0
tail -3 "$WORK/err" | cmp -s - <(printf '* Stopped: interrupted by the user\n* Save the model\n* Done\n') || fail "end of stderr: $(tail -5 "$WORK/err")"
[ -s "$WORK/m.mdl" ] || fail "no model saved"

run "the interrupted model labels" "$TARVIK" label -m "$WORK/m.mdl" --check "$WORK/small.txt" /dev/null
expect_rc 0
expect_err_has "Token error"

finish
