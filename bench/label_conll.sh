#!/usr/bin/env bash
# Label-mode throughput and peak memory on the CoNLL-2000 chunking test set, with a model of
# the size of a chunking model (tool_genchunk: the vocabulary of chunking.pat on train.txt,
# random non-zero weights).
# Usage: bench/label_conll.sh BUILD_DIR [DATA_DIR] [big]   (DATA_DIR default: $TARVIK_DATA)
#   BUILD_DIR configured with -DTARVIK_BENCH=ON and built (targets tarvik, tool_genchunk).
#   "big" adds one run over test.txt repeated 100 times (memory must stay flat).
# For each input: median of three runs (on one thread)
# of the wall time and of the CPU time (user + system), the CPU time net of loading the model
# (the run on an empty input), tokens per CPU second net of loading, and the largest peak RSS.
set -euo pipefail
BUILD=${1:?usage: label_conll.sh BUILD_DIR [DATA_DIR] [big]}
source "$(dirname "$0")/lib/corpus.sh"
tarvik_corpus "${2:-}"
BIG=${3:-}
TARVIK=$BUILD/tarvik
GEN=$BUILD/bench/tool_genchunk
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

"$GEN" "$DATA/chunking.pat" "$DATA/train.txt" "$WORK/chunk.mdl" 2>&1 | tail -1
mdl_kb=$(($(stat -c %s "$WORK/chunk.mdl") / 1024))
printf 'model: %.1f MB on disk\n' "$(echo "$mdl_kb / 1024" | bc -l)"

cp "$DATA/test.txt" "$WORK/test1.txt"
for _ in $(seq 10); do cat "$DATA/test.txt"; done >"$WORK/test10.txt"
: >"$WORK/empty.txt"

LOAD=0
# measure LABEL RUNS INPUT ARGS...: runs of tarvik label under /usr/bin/time.
measure() {
	local label=$1 runs=$2 input=$3
	shift 3
	local tokens walls=() cpus=() rss=0
	tokens=$(grep -c '[^[:space:]]' "$input" || true)
	for _ in $(seq "$runs"); do
		/usr/bin/time -f '%e %U %S %M' -o "$WORK/time" \
			"$TARVIK" label -m "$WORK/chunk.mdl" "$@" "$input" 2>/dev/null >/dev/null
		read -r wall user sys r <"$WORK/time"
		walls+=("$wall")
		cpus+=("$(echo "$user + $sys" | bc -l)")
		[ "$r" -gt "$rss" ] && rss=$r
	done
	local wall cpu net rate=0
	wall=$(printf '%s\n' "${walls[@]}" | sort -g | sed -n "$(((runs + 1) / 2))p")
	cpu=$(printf '%s\n' "${cpus[@]}" | sort -g | sed -n "$(((runs + 1) / 2))p")
	net=$(echo "$cpu - $LOAD" | bc -l)
	[ "$tokens" -gt 0 ] && rate=$(echo "$tokens / $net" | bc -l)
	printf '%-28s %7d tok  wall %6.2f s  cpu %6.2f s  net %6.2f s  %8.0f tok/s  %6.1f MB peak (%.2fx model)\n' \
		"$label" "$tokens" "$wall" "$cpu" "$net" "$rate" \
		"$(echo "$rss / 1024" | bc -l)" "$(echo "$rss / $mdl_kb" | bc -l)"
	LAST_CPU=$cpu
	LAST_WALL=$wall
}

# threads RUNS INPUT: label mode on 1 and 2 worker threads, runs interleaved so that both see
# the same load; the median wall time net of loading (the empty run's), tokens per second of
# it, and the largest peak RSS of each.
threads() {
	local runs=$1 input=$2 tokens t
	tokens=$(grep -c '[^[:space:]]' "$input" || true)
	declare -A walls rss
	for _ in $(seq "$runs"); do
		for t in 1 2; do
			/usr/bin/time -f '%e %M' -o "$WORK/time" \
				"$TARVIK" label -m "$WORK/chunk.mdl" -t "$t" "$input" 2>/dev/null >/dev/null
			read -r wall r <"$WORK/time"
			walls[$t]="${walls[$t]:-} $wall"
			[ "$r" -gt "${rss[$t]:-0}" ] && rss[$t]=$r
		done
	done
	for t in 1 2; do
		local wall net
		wall=$(printf '%s\n' ${walls[$t]} | sort -g | sed -n "$(((runs + 1) / 2))p")
		net=$(echo "$wall - $LOADWALL" | bc -l)
		printf '%-28s %7d tok  wall %6.2f s  net %6.2f s  %8.0f tok/s  %6.1f MB peak\n' \
			"-t $t $(basename "$input")" "$tokens" "$wall" "$net" "$(echo "$tokens / $net" | bc -l)" \
			"$(echo "${rss[$t]} / 1024" | bc -l)"
	done
}

measure "load only (empty input)" 3 "$WORK/empty.txt"
LOAD=$LAST_CPU
LOADWALL=$LAST_WALL
measure "test.txt" 3 "$WORK/test1.txt"
measure "test.txt x10" 3 "$WORK/test10.txt"
measure "test.txt x10 --check" 3 "$WORK/test10.txt" --check
measure "test.txt x10 --nbest 5 --score" 3 "$WORK/test10.txt" --nbest 5 --score
measure "test.txt x10 --post" 3 "$WORK/test10.txt" --post
threads 5 "$WORK/test10.txt"
if [ "$BIG" = big ]; then
	for _ in $(seq 10); do cat "$WORK/test10.txt"; done >"$WORK/test100.txt"
	measure "test.txt x100" 1 "$WORK/test100.txt"
fi
