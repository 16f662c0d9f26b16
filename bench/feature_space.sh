#!/usr/bin/env bash
# What the feature-space switches buy on the chunking corpus: for the default run, -f 2,
# --pairs seen and both, the kept features, wall and CPU time, peak memory and chunk F1 on
# the test set; then corpora made 1, 5 and 10 times larger (each copy's words suffixed by
# its number, so that the vocabulary grows with it) trained with --pairs seen -f 2: time
# per iteration and peak memory. Figures only: it never fails on a slow run.
#
#   bash bench/feature_space.sh [build-dir] [corpus-dir]
#   (build-dir default: build-bench, Release; corpus-dir default: $TARVIK_DATA)
#
# REF=/path/to/another/tarvik runs each setting with that binary too, interleaved (before
# and after a change). ITERS (default 10) caps the iterations of the larger corpora;
# COPIES (default "1 5 10", empty for none) lists their sizes; SKIP_CONLL=1 skips the first part.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib/corpus.sh
tarvik_bench "${1:-}" "${2:-}"
data=$DATA tarvik=$TARVIK work=$WORK
iters=${ITERS:-10}

# train BIN NAME SWITCHES...: one training run on the corpus, then its row of figures.
train() {
	local bin=$1 name=$2
	shift 2
	/usr/bin/time -f '%e %M %U %S' -o "$work/time" \
		"$bin" train -p "$data/chunking.pat" -t 2 "$@" "$data/train.txt" "$work/m.mdl" 2>"$work/log"
	read -r wall peak u s <"$work/time"
	"$bin" label -m "$work/m.mdl" --check "$data/test.txt" /dev/null 2>"$work/check"
	printf '%-28s kept %9s  iterations %3s  wall %6.1f s  CPU %6.1f s  peak %5d MB  F1 %s\n' \
		"$name" "$(sed -n 's/^    nb kept: *//p' "$work/log")" "$(grep -c '^  \[' "$work/log")" \
		"$wall" "$(awk -v u="$u" -v s="$s" 'BEGIN {print u + s}')" "$((peak / 1024))" \
		"$(sed -n 's/.*accuracy:.*FB1: *\([0-9.]*\).*/\1/p' "$work/check")"
}

echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores"
if [ -z "${SKIP_CONLL:-}" ]; then
	while read -r name switches; do
		# shellcheck disable=SC2086
		train "$tarvik" "$name" $switches
		if [ -n "${REF:-}" ]; then
			# shellcheck disable=SC2086
			train "$REF" "$name (REF)" $switches
		fi
	done <<'EOF'
default
-f_2 -f 2
--pairs_seen --pairs seen
--pairs_seen_-f_2 --pairs seen -f 2
EOF
fi
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"

# The corpus made n times larger: copy k has every word suffixed by _k.
for n in ${COPIES-1 5 10}; do
	for k in $(seq 1 "$n"); do
		awk -v k="$k" 'NF {$1 = $1 "_" k} {print}' "$data/train.txt"
	done >"$work/big.txt"
	/usr/bin/time -f '%e %M' -o "$work/time" "$tarvik" train -p "$data/chunking.pat" -t 2 \
		--pairs seen -f 2 -i "$iters" "$work/big.txt" "$work/big.mdl" 2>"$work/log"
	read -r wall peak <"$work/time"
	per=$(sed -n 's/^  \[ *[0-9]*\].* time=\([0-9.]*\)s\/.*/\1/p' "$work/log" | sort -n |
		awk '{v[n++] = $1} END {if (n) printf "%.2f", v[int(n / 2)]; else print "NA"}')
	printf '%2dx corpus, --pairs seen -f 2: features %s, kept %s, %s iterations in %s s (median %s s/iteration), peak %d MB\n' \
		"$n" "$(sed -n 's/^    nb features: *//p' "$work/log")" "$(sed -n 's/^    nb kept: *//p' "$work/log")" \
		"$(grep -c '^  \[' "$work/log")" "$wall" "$per" "$((peak / 1024))"
done
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
