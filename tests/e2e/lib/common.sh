# Shared helpers for end-to-end tests.
# Usage in a test: source "$(dirname "$0")/lib/common.sh" "$@"
# Gives: $TARVIK (the binary), $SRC (source tree), $E2E (this directory), $WORK (scratch dir),
# and the checks below. Every failed check is counted; the test exits 1 at the end if any failed.
set -u
TARVIK=$1
SRC=$2
E2E=$3
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
FAILED=0
NAME=""

# run NAME CMD...: runs CMD with stdout to $WORK/out, stderr to $WORK/err, status in $RC.
run() {
	NAME=$1
	shift
	"$@" >"$WORK/out" 2>"$WORK/err"
	RC=$?
}

fail() {
	echo "FAIL [$NAME]: $*" >&2
	FAILED=$((FAILED + 1))
}

# expect_rc N
expect_rc() {
	[ "$RC" -eq "$1" ] || fail "exit status $RC, expected $1 (stderr: $(head -c 400 "$WORK/err"))"
}

# expect_out FILE_OR_-: stdout equals the given file (or stdin with -)
expect_out() {
	if [ "$1" = "-" ]; then cat >"$WORK/expected"; else cp "$1" "$WORK/expected"; fi
	cmp -s "$WORK/out" "$WORK/expected" || fail "stdout differs: $(diff "$WORK/expected" "$WORK/out" | head -20)"
}

# expect_err FILE_OR_-: stderr equals the given file (or stdin with -)
expect_err() {
	if [ "$1" = "-" ]; then cat >"$WORK/expected"; else cp "$1" "$WORK/expected"; fi
	cmp -s "$WORK/err" "$WORK/expected" || fail "stderr differs: $(diff "$WORK/expected" "$WORK/err" | head -20)"
}

# expect_full_device LINE...: status 1, and stderr is the given progress lines followed by
# the error of a write to /dev/full.
expect_full_device() {
	expect_rc 1
	expect_err - < <(printf '%s\n' "$@" 'error: cannot write to file' \
		$'\t<No space left on device>' '  at /dev/full')
}

# expect_err_has TEXT: stderr contains the fixed text
expect_err_has() {
	grep -qF -- "$1" "$WORK/err" || fail "stderr lacks '$1': $(head -c 400 "$WORK/err")"
}

# wait_err PID REGEX: waits until a line of $WORK/err matches REGEX, or PID has ended,
# or two minutes have passed.
wait_err() {
	for _ in $(seq 1200); do
		grep -q -- "$2" "$WORK/err" && return
		kill -0 "$1" 2>/dev/null || return
		sleep 0.1
	done
}

finish() {
	if [ "$FAILED" -ne 0 ]; then
		echo "$FAILED check(s) failed" >&2
		exit 1
	fi
	exit 0
}
