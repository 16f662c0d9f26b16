#!/usr/bin/env bash
# A model image truncated while label maps it: the command says so with the image's path,
# exits 1 and leaves no unfinished output, instead of dying of SIGBUS.
source "$(dirname "$0")/lib/common.sh" "$@"

awk '{print} /^$/{c++; if(c>=60) exit}' "$SRC/examples/train.txt" >"$WORK/train.txt"
"$TARVIK" train -i 3 -p "$SRC/examples/chunking.pat" "$WORK/train.txt" "$WORK/m.mdl" 2>/dev/null
"$TARVIK" update -m "$WORK/m.mdl" --image "$WORK/live.img" 2>/dev/null
cut -d' ' -f1-2 "$SRC/examples/test.txt" >"$WORK/test.txt"

# stdout: a file through a temporary one, or the standard output.
for out in file stdout; do
	NAME="image truncated while labelling to $out"
	cp "$WORK/live.img" "$WORK/cut.img"
	rm -f "$WORK/fifo" "$WORK/lab.out"
	mkfifo "$WORK/fifo"
	if [ "$out" = file ]; then
		"$TARVIK" label -m "$WORK/cut.img" "$WORK/fifo" "$WORK/lab.out" 2>"$WORK/err" &
	else
		"$TARVIK" label -m "$WORK/cut.img" "$WORK/fifo" >"$WORK/lab.out" 2>"$WORK/err" &
	fi
	pid=$!
	exec 3>"$WORK/fifo"
	head -c 20000 "$WORK/test.txt" >&3
	wait_err "$pid" '^\* Label sequences'
	sleep 0.3
	truncate -s 4096 "$WORK/cut.img"
	cat "$WORK/test.txt" >&3 2>/dev/null
	exec 3>&-
	wait "$pid"
	RC=$?
	expect_rc 1
	tail -2 "$WORK/err" | cmp -s - <(printf 'error: the model image changed while in use\n  at %s\n' "$WORK/cut.img") ||
		fail "end of stderr: $(tail -3 "$WORK/err")"
	[ "$out" = file ] && [ -e "$WORK/lab.out" ] && fail "output left"
	left=$(find "$WORK" -maxdepth 1 -name '.*' -type f)
	[ -z "$left" ] || fail "left behind: $left"
done
finish
