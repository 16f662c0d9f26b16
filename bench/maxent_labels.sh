#!/usr/bin/env bash
# Training with many labels, where the evaluation after each iteration decodes every
# training sequence: 250 sequences of 20 tokens over 5,000 labels, maxent, 3 iterations
# (and memm over 500 labels, whose local normalisation is quadratic in the labels anyway).
# Prints the seconds of each iteration (the progress lines' time, evaluation included) per
# binary, the runs of several binaries interleaved so that they see the same load, and
# whether every binary wrote the same model. Exits 1 when the models differ.
#   bench/maxent_labels.sh [tarvik [other-tarvik]] (default: build/tarvik)
# Environment: TYPES (default "maxent memm"), ITERS (default 3), RUNS (default 1).
set -uo pipefail
cd "$(dirname "$0")/.."
bins=("${@:-build/tarvik}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A word out of 300 and the previous word per token; token n has label n mod LABELS, so
# that every label occurs.
fixture() { # LABELS
	awk -v Y="$1" 'BEGIN { srand(5); n = 0;
		for (s = 0; s < 250; s++) { p = "<s>";
			for (t = 0; t < 20; t++) { w = int(rand() * 300);
				printf "w%d %s L%d\n", w, p, n++ % Y; p = "w" w }
			print "" } }'
}
printf 'u:w=%%x[0,0]\nu:p=%%x[0,1]\n' >"$work/pat"

bad=0
for type in ${TYPES:-maxent memm}; do
	labels=5000
	[ "$type" = memm ] && labels=500
	fixture "$labels" >"$work/$type.txt"
	echo "== $type: 250 x 20 tokens, $labels labels, ${ITERS:-3} iterations"
	for run in $(seq "${RUNS:-1}"); do
		for i in "${!bins[@]}"; do
			"${bins[$i]}" train -T "$type" -p "$work/pat" -i "${ITERS:-3}" "$work/$type.txt" \
				"$work/$type.$i.mdl" 2>"$work/err" || { tail -3 "$work/err"; exit 2; }
			secs=$(sed -n 's/^  \[ *[0-9]*\].* time=\([0-9.]*\)s.*/\1/p' "$work/err" | tr '\n' ' ')
			printf '  run %d %-40s s/iteration: %s\n' "$run" "${bins[$i]}" "$secs"
		done
	done
	for i in "${!bins[@]}"; do
		cmp -s "$work/$type.0.mdl" "$work/$type.$i.mdl" || { echo "  models differ: ${bins[$i]}"; bad=1; }
	done
done
exit $bad
