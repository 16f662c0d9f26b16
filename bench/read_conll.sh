#!/bin/bash
# Reading CoNLL-2000 training data with the chunking patterns into a dataset:
# wall time (median of 5 runs), counts, and peak memory.
# Usage: bench/read_conll.sh BUILD_DIR [DATA_DIR]   (configured with -DTARVIK_BENCH=ON;
#   DATA_DIR default: $TARVIK_DATA)
set -eu
BUILD=${1:?build directory}
SRC=$(cd "$(dirname "$0")/.." && pwd)
source "$SRC/bench/lib/corpus.sh"
tarvik_corpus "${2:-}"
TOOL=$BUILD/bench/tool_read
[ -x "$TOOL" ] || { echo "missing $TOOL (build target tool_read)" >&2; exit 1; }

times=()
for i in 1 2 3 4 5; do
	out=$("$TOOL" "$DATA/chunking.pat" "$DATA/train.txt" 2>/dev/null)
	times+=("$(sed 's/.*seconds=\([0-9.]*\).*/\1/' <<<"$out")")
done
median=$(printf '%s\n' "${times[@]}" | sort -n | sed -n 3p)
echo "$out" | sed 's/seconds=[0-9.]* //'
echo "read seconds: median $median of: ${times[*]}"
/usr/bin/time -v "$TOOL" "$DATA/chunking.pat" "$DATA/train.txt" 2>&1 >/dev/null |
	awk -F': ' '/User time/ {print "cpu user seconds (whole process): " $2}
	            /Elapsed \(wall clock\)/ {print "wall clock (whole process): " $2}
	            /Maximum resident set size/ {printf "peak memory: %.1f MB\n", $2 / 1024}'
# On a shared machine the wall time depends on the load; it is printed too.
echo "load average: $(cut -d" " -f1-3 /proc/loadavg)"
