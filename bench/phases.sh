#!/usr/bin/env bash
# Where a training evaluation spends its work: instructions per token of each phase (score
# tables, exponentials, forward, backward, expectations and their scatter into the gradient,
# the training-set decoding of the error column, the gradient's fold, the optimizer's vector
# work), from callgrind on a short one-thread l-bfgs run, next to the operation count of the
# phase; then user CPU seconds per iteration of native runs, the given builds interleaved.
# Instruction counts do not depend on the load of the machine; CPU seconds do, somewhat.
#
#   bash bench/phases.sh [corpus-dir] [tarvik ...]
#   (tarvik default: the Release build in build-bench; several: compared side by side)
#
# Two runs: (a) the chunking patterns with default options, (b) the attribute file of
# crf_attributes.py with --attributes --pairs seen -1 0 -2 2. Environment: ITERS (callgrind
# iterations, default 2), CPUITERS (native iterations, default 10), ROUNDS (default 2),
# RUNS (a, b or "a b", default both), EXTRA (switches added to every training run), CALLGRIND
# (0: CPU seconds only).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib/corpus.sh
tarvik_corpus "${1:-}"
shift || true
if [ $# -eq 0 ]; then
	tarvik_release build-bench
	set -- "$TARVIK"
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
iters=${ITERS:-2} cpuiters=${CPUITERS:-10} rounds=${ROUNDS:-2} runs=${RUNS:-a b}
python3 bench/crf_attributes.py "$DATA" --write "$work" --only-write

# args RUN: the training switches and data of run a or b.
args() {
	case $1 in
	a) echo "-p $DATA/chunking.pat $DATA/train.txt" ;;
	b) echo "--attributes --pairs seen -1 0 -2 2 $work/train.attr" ;;
	esac
}
input() { case $1 in a) echo "$DATA/train.txt" ;; b) echo "$work/train.attr" ;; esac; }

echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores"
for r in $runs; do
	[ "${CALLGRIND:-1}" = 0 ] && break
	for bin in "$@"; do
		echo
		echo "== run ($r) ${EXTRA:-}, $bin: callgrind, -t 1 -i $iters"
		# shellcheck disable=SC2046
		valgrind --tool=callgrind --callgrind-out-file="$work/cg" "$bin" train -t 1 -i "$iters" \
			${EXTRA:-} $(args "$r") "$work/m.mdl" 2>"$work/log" >/dev/null
		python3 bench/phases.py "$work/cg" "$work/log" "$(input "$r")" \
			$([ "$r" = b ] && echo --attributes || echo --pattern "$DATA/chunking.pat")
	done
done

# User CPU seconds per iteration: (whole run - run of 1 iteration) / (iterations - 1), which
# leaves out the reading, the first iteration and the model's saving.
echo
echo "user CPU seconds per iteration, -t 1, $cpuiters iterations minus a run of one, $rounds rounds interleaved"
for r in $runs; do
	for ((k = 1; k <= rounds; k++)); do
		for bin in "$@"; do
			# shellcheck disable=SC2046
			/usr/bin/time -f '%U' -o "$work/t0" "$bin" train -t 1 -i 1 ${EXTRA:-} $(args "$r") \
				"$work/m0.mdl" 2>/dev/null
			# shellcheck disable=SC2046
			/usr/bin/time -f '%U' -o "$work/t1" "$bin" train -t 1 -i "$cpuiters" ${EXTRA:-} \
				$(args "$r") "$work/m1.mdl" 2>"$work/log1"
			n=$(grep -c '^  \[' "$work/log1" || true)
			awk -v a="$(cat "$work/t0")" -v b="$(cat "$work/t1")" -v n="$n" -v r="$r" -v bin="$bin" \
				'BEGIN {printf "(%s) %s: %.3f s (of %d iterations)\n", r, bin, (b - a) / (n - 1), n}'
		done
	done
done
