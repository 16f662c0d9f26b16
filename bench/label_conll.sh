#!/usr/bin/env bash
# Label-mode throughput and peak memory on the CoNLL-2000 chunking test set, with a model of
# the size of a chunking model (tool_genchunk: the vocabulary of chunking.pat on train.txt,
# random non-zero weights).
# Usage: bench/label_conll.sh BUILD_DIR [DATA_DIR]
#   BUILD_DIR configured with -DTARVIK_BENCH=ON and built (targets tarvik, tool_genchunk).
# Prints, for test.txt and for test.txt repeated 10 times, the median wall time of three
# single-thread runs, tokens per second and the largest peak RSS, next to the model size.
set -euo pipefail
BUILD=${1:?usage: label_conll.sh BUILD_DIR [DATA_DIR]}
DATA=${2:-$(cd "$(dirname "$0")/../.." && pwd)/shared/data/conll2000}
TARVIK=$BUILD/tarvik
GEN=$BUILD/bench/tool_genchunk
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

"$GEN" "$DATA/chunking.pat" "$DATA/train.txt" "$WORK/chunk.mdl" 2>&1 | tail -1
mdl_kb=$(( $(stat -c %s "$WORK/chunk.mdl") / 1024 ))
printf 'model: %.1f MB on disk\n' "$(echo "$mdl_kb / 1024" | bc -l)"

cp "$DATA/test.txt" "$WORK/test1.txt"
for _ in $(seq 10); do cat "$DATA/test.txt"; done >"$WORK/test10.txt"

# measure LABEL INPUT ARGS...: three runs of tarvik label under /usr/bin/time -v.
measure() {
	local label=$1 input=$2
	shift 2
	local tokens secs=() rss=0
	tokens=$(grep -c '[^[:space:]]' "$input" || true)
	for _ in 1 2 3; do
		/usr/bin/time -v "$TARVIK" label -m "$WORK/chunk.mdl" "$@" "$input" \
			2>"$WORK/time" >"$WORK/out"
		secs+=("$(awk -F': ' '/Elapsed \(wall clock\)/ {
			n = split($2, p, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + p[i]; print s }' "$WORK/time")")
		local r
		r=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$WORK/time")
		[ "$r" -gt "$rss" ] && rss=$r
	done
	local med
	med=$(printf '%s\n' "${secs[@]}" | sort -g | sed -n 2p)
	local rate=0
	[ "$tokens" -gt 0 ] && rate=$(echo "$tokens / $med" | bc -l)
	printf '%-30s %7d tokens %6.2f s %9.0f tokens/s %7.1f MB peak (%.2fx model)\n' \
		"$label" "$tokens" "$med" "$rate" \
		"$(echo "$rss / 1024" | bc -l)" "$(echo "$rss / $mdl_kb" | bc -l)"
}

# Time to load the model alone, to read the figures above.
: >"$WORK/empty.txt"
measure "load only (empty input)" "$WORK/empty.txt"
measure "test.txt" "$WORK/test1.txt"
measure "test.txt x10" "$WORK/test10.txt"
measure "test.txt x10 --check" "$WORK/test10.txt" --check
measure "test.txt --nbest 5 --score" "$WORK/test1.txt" --nbest 5 --score
