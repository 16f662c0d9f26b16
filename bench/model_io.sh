#!/usr/bin/env bash
# Save and load times and peak memory of a model with 10 million weights.
# Usage: bench/model_io.sh BUILD_DIR [NWEIGHTS]
#   BUILD_DIR configured with -DTARVIK_BENCH=ON and built (targets tarvik, tool_genmodel).
# Prints, for each step, the median wall and CPU (user + system) times of three runs and
# the largest peak RSS; on a shared machine the CPU time is the steadier figure.
set -euo pipefail
BUILD=${1:?usage: model_io.sh BUILD_DIR [NWEIGHTS]}
N=${2:-10000000}
TARVIK=$BUILD/tarvik
GEN=$BUILD/bench/tool_genmodel
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

# measure LABEL CMD...: three runs under /usr/bin/time -v.
measure() {
	local label=$1
	shift
	local secs=() cpus=() rss=0
	for _ in 1 2 3; do
		/usr/bin/time -v "$@" 2>"$WORK/time" >/dev/null
		secs+=("$(awk -F': ' '/Elapsed \(wall clock\)/ {
			n = split($2, p, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + p[i]; print s }' "$WORK/time")")
		cpus+=("$(awk -F': ' '/User time/ {u = $2} /System time/ {s = $2} END {print u + s}' "$WORK/time")")
		local r
		r=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$WORK/time")
		[ "$r" -gt "$rss" ] && rss=$r
	done
	local med cpu
	med=$(printf '%s\n' "${secs[@]}" | sort -g | sed -n 2p)
	cpu=$(printf '%s\n' "${cpus[@]}" | sort -g | sed -n 2p)
	printf '%-44s %7.2f s wall %7.2f s cpu %8.1f MB peak\n' "$label" "$med" "$cpu" \
		"$(echo "$rss / 1024" | bc -l)"
}

"$GEN" gen "$WORK/big.mdl" "$N"
weights=$(head -1 "$WORK/big.mdl" | cut -d'#' -f4)
echo "model: $weights weight lines, $(du -m "$WORK/big.mdl" | cut -f1) MB on disk," \
	"weights alone $(echo "$weights * 8 / 1048576" | bc) MB"

measure "save (tool_genmodel gen: build + mdl_save)" "$GEN" gen "$WORK/gen.mdl" "$N"
measure "load (tool_genmodel load: mdl_load)" "$GEN" load "$WORK/big.mdl"
measure "load + save (tarvik update, empty patch)" "$TARVIK" update -m "$WORK/big.mdl" /dev/null "$WORK/upd.mdl"
cmp -s "$WORK/big.mdl" "$WORK/upd.mdl" || echo "warning: update did not reproduce the model" >&2
measure "load + dump (tarvik dump > /dev/null)" "$TARVIK" dump "$WORK/big.mdl" /dev/null
