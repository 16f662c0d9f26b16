#!/usr/bin/env bash
# The performance figures of the manual: training a chunker on CoNLL-2000 with the default
# settings on two threads, then labelling (one sentence, the test set, the test set ten
# times), with wall time, CPU time, peak memory, token accuracy and chunk F1 (the chunk
# statistics of --check).
#
#   bash bench/conll_figures.sh [CORPUS_DIR] [TARVIK]
#
# CORPUS_DIR holds train.txt, test.txt and chunking.pat (default: $TARVIK_DATA, or its
# conll2000 folder); TARVIK defaults to build/tarvik. The example
# data (examples/) give a quick run: bash bench/conll_figures.sh examples
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib/corpus.sh"
tarvik_corpus "${1:-}"
data=$DATA
tarvik=${2:-$here/../build/tarvik}
[ -x "$tarvik" ] || { echo "no tarvik at $tarvik: build it first (cmake -S . -B build && cmake --build build)" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# timed NAME CMD...: runs CMD under /usr/bin/time, prints wall, CPU and peak memory.
timed() {
	local name=$1
	shift
	/usr/bin/time -f '%e %U %S %M' -o "$work/time" "$@"
	read -r wall user sys kb <"$work/time"
	printf '%-34s wall %7.2f s  CPU %7.2f s  peak %6d MB\n' "$name" "$wall" \
		"$(echo "$user + $sys" | bc -l)" "$((kb / 1024))"
}

echo "corpus: $data; load average at start: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores"
timed "train (-t 2, defaults)" "$tarvik" train -t 2 -p "$data/chunking.pat" "$data/train.txt" \
	"$work/model" 2>"$work/train.log"
echo "  $(grep -c '^  \[' "$work/train.log") iterations; last: $(grep '^  \[' "$work/train.log" | tail -1)"
echo "  $(grep 'nb features' "$work/train.log" | sed 's/^ *//')"
timed "label test --check" "$tarvik" label --check -m "$work/model" "$data/test.txt" "$work/test.out" \
	2>"$work/label.log"
grep -E 'Token error|Chunk statistics|accuracy:' "$work/label.log" | sed 's/^ */  /'
awk '{print} /^$/{exit}' "$data/test.txt" >"$work/one.txt"
for _ in $(seq 10); do cat "$data/test.txt"; done >"$work/test10.txt"
for run in 1 2 3; do
	timed "label one sentence (run $run)" "$tarvik" label -m "$work/model" "$work/one.txt" "$work/one.out" 2>/dev/null
done
for run in 1 2 3; do
	timed "label test x10 (run $run)" "$tarvik" label -m "$work/model" "$work/test10.txt" "$work/test10.out" 2>/dev/null
done
