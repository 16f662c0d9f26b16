#!/usr/bin/env bash
# Valgrind memcheck over a small end-to-end run of every mode: no invalid
# access, no use of uninitialised values, no definite or indirect leak.
#   bench/valgrind.sh [path/to/tarvik]   (default: build-harden/tarvik, built if missing)
set -uo pipefail
cd "$(dirname "$0")/.."
tarvik=${1:-build-harden/tarvik}
if [ ! -x "$tarvik" ]; then
	cmake -S . -B build-harden -DTARVIK_JAVA=OFF >/dev/null && cmake --build build-harden -j2 --target tarvik >/dev/null || exit 2
fi
command -v valgrind >/dev/null || { echo "error: valgrind is not installed" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
awk '{print} /^$/{c++; if(c>=12) exit}' examples/train.txt >"$work/train.txt"
awk '{print} /^$/{c++; if(c>=4) exit}' examples/test.txt >"$work/test.txt"
cut -d' ' -f1,2 "$work/test.txt" >"$work/test_raw.txt"

status=0
# step [-rc N] NAME CMD...: runs CMD under memcheck; any error or leak, or an
# exit status other than N (default 0), fails the step.
step() {
	local want=0
	if [ "$1" = "-rc" ]; then
		want=$2
		shift 2
	fi
	local name=$1
	shift
	valgrind -q --tool=memcheck --error-exitcode=99 --leak-check=full \
		--show-leak-kinds=definite,indirect --errors-for-leak-kinds=definite,indirect \
		--log-file="$work/vg.log" "$@" >"$work/out" 2>"$work/err"
	local rc=$?
	local errs
	errs=$(grep -c '^==[0-9]*== [A-Z]' "$work/vg.log")
	if [ "$rc" -ne "$want" ] || [ "$errs" -ne 0 ]; then
		printf '%-40s FAIL (status %s)\n' "$name" "$rc"
		head -40 "$work/vg.log"
		tail -3 "$work/err"
		status=1
	else
		printf '%-40s clean\n' "$name"
	fi
}

P=examples/chunking.pat
step "train l-bfgs, 2 threads, state saved" "$tarvik" train -p $P -t 2 -i 3 \
	--sstate "$work/lbfgs.state" -d "$work/test.txt" "$work/train.txt" "$work/crf.mdl"
step "train l-bfgs, state restored, compact" "$tarvik" train -p $P -i 2 -c \
	--rstate "$work/lbfgs.state" "$work/train.txt" "$work/crf2.mdl"
step "train sparse memm" "$tarvik" train -T memm -s -p $P -i 2 "$work/train.txt" "$work/memm.mdl"
step "train maxent sgd-l1" "$tarvik" train --me -a sgd-l1 -i 2 "$work/train.txt" "$work/me.mdl"
step "train bcd" "$tarvik" train -a bcd -p $P -i 1 "$work/train.txt" "$work/bcd.mdl"
step "train rprop-, 2 threads, state saved" "$tarvik" train -a rprop- -p $P -t 2 -i 3 \
	--sstate "$work/rprop.state" "$work/train.txt" "$work/rprop.mdl"
step "train rprop, state restored, from model" "$tarvik" train -a rprop -m "$work/rprop.mdl" \
	-i 2 --rstate "$work/rprop.state" "$work/train.txt" "$work/rprop2.mdl"
step "label" "$tarvik" label -m "$work/crf.mdl" "$work/test_raw.txt" "$work/out.txt"
step "label check, scores" "$tarvik" label -c -s -m "$work/crf.mdl" "$work/test.txt"
step "label n-best, posteriors" "$tarvik" label -n 3 -p -m "$work/crf.mdl" "$work/test_raw.txt"
step "label forced" "$tarvik" label --force -m "$work/memm.mdl" "$work/test.txt"
step "label maxent" "$tarvik" label --me -m "$work/me.mdl" "$work/test_raw.txt"
step "dump" "$tarvik" dump "$work/crf.mdl" "$work/dump.txt"
head -40 "$work/dump.txt" >"$work/patch.txt"
step "update, compact" "$tarvik" update -c -m "$work/crf.mdl" "$work/patch.txt" "$work/upd.mdl"
printf 'no-such-observation # B-NP 1\n' >"$work/bad.txt"
step -rc 1 "update with a failing patch" "$tarvik" update -m "$work/crf.mdl" "$work/bad.txt" "$work/upd2.mdl"
printf '#mdl#2#5\n#rdr#0/0/0\n#qrk#1\n1:A,\n#qrk#1\n3:u:x,\n0=1\n' >"$work/short.mdl"
step -rc 1 "label with a truncated model" "$tarvik" label -m "$work/short.mdl" "$work/test_raw.txt"
[ "$status" -eq 0 ] && echo "valgrind: no error, no leak"
exit "$status"
