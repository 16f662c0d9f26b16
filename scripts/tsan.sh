#!/usr/bin/env bash
# Builds under ThreadSanitizer and runs small multi-threaded trainings and an
# evaluation on the example data; fails if the sanitizer reports anything.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build-tsan
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVIK_TSAN=ON -DTARVIK_JAVA=OFF \
	-DTARVIK_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target tarvik
tarvik=$build/tarvik
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
awk '{print} /^$/{c++; if(c>=150) exit}' examples/train.txt >"$work/train.txt"
export TSAN_OPTIONS="halt_on_error=1 exitcode=66 report_signal_unsafe=0"

status=0
# step NAME CMD...: runs CMD, keeps its diagnostics, and fails on any report.
step() {
	local name=$1
	shift
	echo "== $name"
	if ! "$@" 2>"$work/log"; then
		echo "FAIL: $name exited with an error" >&2
		status=1
	fi
	if grep -q 'ThreadSanitizer' "$work/log"; then
		echo "FAIL: $name: ThreadSanitizer report" >&2
		cat "$work/log" >&2
		status=1
	fi
}

step "l-bfgs, 2 threads" "$tarvik" train -p examples/chunking.pat -t 2 -j 8 -i 3 \
	"$work/train.txt" "$work/lbfgs.mdl"
step "rprop, 2 threads" "$tarvik" train -a rprop -p examples/chunking.pat -t 2 -j 8 -i 3 \
	"$work/train.txt" "$work/rprop.mdl"
step "l-bfgs sparse, 2 threads, devel" "$tarvik" train -s -p examples/chunking.pat -t 2 -j 4 -i 2 \
	-d examples/test.txt "$work/train.txt" "$work/sparse.mdl"
step "label with check" "$tarvik" label -m "$work/lbfgs.mdl" --check examples/test.txt "$work/test.out"
step "label on 4 threads: constraints, probabilities, explanations" "$tarvik" label -t 4 -j 2 \
	-m "$work/lbfgs.mdl" --constrain bio --prob --explain 2 -s -n 2 --marginals \
	examples/test.txt "$work/test4.out"
step "label on 4 threads from an image, checked" "$tarvik" update -m "$work/lbfgs.mdl" \
	--image "$work/lbfgs.img"
step "label on 4 threads from an image, checked" "$tarvik" label -t 4 -j 2 -m "$work/lbfgs.img" \
	--constrain bio --prob --check examples/test.txt "$work/test5.out"
[ "$status" -eq 0 ] && echo "ThreadSanitizer: no report"
exit "$status"
