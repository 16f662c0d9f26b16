#!/usr/bin/env bash
# Trains a chunker on the CoNLL-2000 training set with the default settings and
# checks it on the test set; prints iterations, times, peak memory, active
# features and token error. Figures only: it never fails on a slow run.
#
#   bash bench/train_conll.sh [build-dir] [corpus-dir]
#   (build-dir default: build-bench, Release; corpus-dir default: $TARVIK_DATA)
#
# A separate short run per thread count (ITERS iterations, default 10) gives the
# seconds per iteration of -t 1 and -t 2.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib/corpus.sh
tarvik_bench "${1:-}" "${2:-}"
data=$DATA tarvik=$TARVIK work=$WORK
iters=${ITERS:-10}

# per_iter LOG: seconds per iteration over the progress lines of LOG, as
# "mean (median)"; each line's time covers its iteration and the evaluation.
per_iter() {
	sed -n 's/^  \[ *[0-9]*\].* time=\([0-9.]*\)s\/.*/\1/p' "$1" | sort -n |
		awk '{v[n++] = $1; s += $1} END {if (n) printf "%.3f (median %.3f)", s / n, v[int(n / 2)]; else print "NA"}'
}
# steady LOG: median seconds per iteration from the third on, once the first
# iterations' longer line searches and first touches of memory are over.
steady() {
	sed -n 's/^  \[ *\([0-9]*\)\].* time=\([0-9.]*\)s\/.*/\1 \2/p' "$1" | awk '$1 >= 3 {print $2}' | sort -n |
		awk '{v[n++] = $1} END {if (n) printf "%.3f", v[int(n / 2)]; else print "NA"}'
}

# Wall times mean little on a shared machine: say how busy it was, and give
# CPU seconds (user + system) beside them.
echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores"
for t in 1 2; do
	/usr/bin/time -f '%e %U %S' -o "$work/time$t" \
		"$tarvik" train -p "$data/chunking.pat" -t "$t" -i "$iters" "$data/train.txt" "$work/short$t.mdl" \
		2>"$work/short$t.log"
	read -r _ u s <"$work/time$t"
	echo "seconds per iteration, -t $t ($iters iterations): $(per_iter "$work/short$t.log")" \
		"(whole run: $(awk -v u="$u" -v s="$s" 'BEGIN {print u + s}') CPU s)"
done
awk -v a="$(per_iter "$work/short1.log" | cut -d' ' -f1)" -v b="$(per_iter "$work/short2.log" | cut -d' ' -f1)" \
	'BEGIN {if (b > 0) printf "speed-up of -t 2 over -t 1 (mean s/iteration): %.2fx\n", a / b}'
awk -v a="$(steady "$work/short1.log")" -v b="$(steady "$work/short2.log")" \
	'BEGIN {if (b > 0) printf "steady s/iteration from the third: -t 1 %.3f, -t 2 %.3f, speed-up %.2fx\n", a, b, a / b}'

# The full run, timed from start to saved model.
/usr/bin/time -f '%e %M %U %S' -o "$work/time" \
	"$tarvik" train -p "$data/chunking.pat" -t 2 "$data/train.txt" "$work/conll.mdl" 2>"$work/train.log"
read -r wall peak u s <"$work/time"
last=$(grep '^  \[' "$work/train.log" | tail -1)
echo "full run, -t 2: iterations $(grep -c '^  \[' "$work/train.log")," \
	"wall ${wall} s, CPU $(awk -v u="$u" -v s="$s" 'BEGIN {print u + s}') s, peak memory $((peak / 1024)) MB," \
	"$(per_iter "$work/train.log") s/iteration, steady $(steady "$work/train.log")"
echo "last progress line: $last"
grep '^    nb features' "$work/train.log"

"$tarvik" label -m "$work/conll.mdl" --check "$data/test.txt" "$work/test.out" 2>"$work/label.log"
grep -E 'Token error|Sequence error' "$work/label.log"
