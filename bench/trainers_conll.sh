#!/usr/bin/env bash
# The sgd-l1, bcd and rprop trainers on CoNLL-2000 chunking (train.txt, chunking.pat), two
# worker threads, then labelling test.txt with --check.
# Usage: bench/trainers_conll.sh BUILD_DIR [DATA_DIR] [ALGO:ITERATIONS[:OPTIONS] ...]
#   DATA_DIR defaults to $TARVIK_DATA.
#   BUILD_DIR holds a built tarvik; the default runs are sgd-l1:10 bcd:10 rprop:100;
#   OPTIONS are extra train switches, e.g. bcd:2:--sparse.
# Prints, per trainer: wall time and peak RSS of training, iterations done, active features
# and the token error on train at the last iteration, the mean seconds per iteration, and
# the token error on test.txt.
set -euo pipefail
BUILD=${1:?usage: trainers_conll.sh BUILD_DIR [DATA_DIR] [ALGO:ITERATIONS[:OPTIONS] ...]}
source "$(dirname "$0")/lib/corpus.sh"
tarvik_corpus "${2:-}"
shift $(($# >= 2 ? 2 : 1))
RUNS=("$@")
[ ${#RUNS[@]} -eq 0 ] && RUNS=(sgd-l1:10 bcd:10 rprop:100)
TARVIK=$BUILD/tarvik
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

printf '%-16s %5s %9s %8s %6s %10s %9s %10s\n' \
	trainer iters "wall(s)" "RSS(MB)" "s/it" active "train err" "test err"
for run in "${RUNS[@]}"; do
	IFS=: read -r algo iters extra <<<"$run"
	name=$algo${extra:+ $extra}
	# shellcheck disable=SC2086
	/usr/bin/time -v "$TARVIK" train -a "$algo" -i "$iters" -t 2 $extra -p "$DATA/chunking.pat" \
		"$DATA/train.txt" "$WORK/$algo.mdl" 2>"$WORK/$algo.err"
	wall=$(awk -F': ' '/Elapsed \(wall clock\)/ {
		n = split($2, p, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + p[i]; print s }' \
		"$WORK/$algo.err")
	rss=$(awk -F': ' '/Maximum resident set size/ {printf "%.0f", $2 / 1024}' "$WORK/$algo.err")
	last=$(grep '^  \[' "$WORK/$algo.err" | tail -1)
	done_its=$(sed 's/^  \[ *\([0-9]*\)\].*/\1/' <<<"$last")
	active=$(sed 's/.* act=\([0-9]*\).*/\1/' <<<"$last")
	trerr=$(sed 's/.* err= *\([0-9.]*%\).*/\1/' <<<"$last")
	per_it=$(grep '^  \[' "$WORK/$algo.err" | sed 's/.* time=\([0-9.]*\)s.*/\1/' |
		awk '{s += $1} END {printf "%.2f", s / NR}')
	"$TARVIK" label --check -m "$WORK/$algo.mdl" "$DATA/test.txt" "$WORK/$algo.out" \
		2>"$WORK/$algo.check"
	teerr=$(sed -n 's/^    Token error   : *//p' "$WORK/$algo.check")
	printf '%-16s %5s %9s %8s %6s %10s %9s %10s\n' \
		"$name" "$done_its" "$wall" "$rss" "$per_it" "$active" "$trerr" "$teerr"
done
