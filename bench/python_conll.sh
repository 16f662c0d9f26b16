#!/usr/bin/env bash
# The Python package against the command on the CoNLL-2000 chunking corpus: training time
# from Python lists against `tarvik train` (same options, one thread, same model file), and
# model.tag_many over the test set (sentences already in Python lists) against `tarvik label`
# with the same model, in tokens per second.
# Usage: bench/python_conll.sh BUILD_DIR [DATA_DIR] [ITERATIONS] [RUNS]
#   BUILD_DIR built with the Python package (build/bindings/python); DATA_DIR default
#   $TARVIK_DATA; ITERATIONS of L-BFGS per training (default 20); RUNS of each side,
#   interleaved (default 3). Figures are medians; label times are net of loading the model.
set -euo pipefail
BUILD=$(cd "${1:?usage: python_conll.sh BUILD_DIR [DATA_DIR] [ITERATIONS] [RUNS]}" && pwd)
source "$(dirname "$0")/lib/corpus.sh"
tarvik_corpus "${2:-}"
ITER=${3:-20}
RUNS=${4:-3}
TARVIK=$BUILD/tarvik
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
export PYTHONPATH=$BUILD/bindings/python:$(cd "$(dirname "$0")/lib" && pwd)

awk 'NF { $NF = ""; sub(/ $/, "") } { print }' "$DATA/test.txt" >"$WORK/test-nolabel.txt"
: >"$WORK/empty.txt"
tokens=$(grep -c '[^[:space:]]' "$DATA/test.txt")

median() { sort -g | sed -n "$(((RUNS + 1) / 2))p"; }
cli_train=() py_train=()
for r in $(seq "$RUNS"); do
	/usr/bin/time -f '%e' -o "$WORK/t" "$TARVIK" train -p "$DATA/chunking.pat" -t 1 -i "$ITER" \
		"$DATA/train.txt" "$WORK/cli.mdl" 2>/dev/null
	cli_train+=("$(cat "$WORK/t")")
	py_train+=("$(python3 - "$DATA" "$ITER" "$WORK/py.mdl" <<'PY'
import sys, time, tarvik
from sequences import read_sequences
data, it, out = sys.argv[1], int(sys.argv[2]), sys.argv[3]
seqs = read_sequences(data + "/train.txt")
t = time.perf_counter()
model = tarvik.train(seqs, data + "/chunking.pat", max_iter=it)
print("%.2f" % (time.perf_counter() - t))
model.save(out)
PY
)")
	cmp -s "$WORK/cli.mdl" "$WORK/py.mdl" || { echo "run $r: models differ" >&2; exit 1; }
done
printf 'train %d iterations: tarvik train %.2f s, tarvik.train %.2f s (median of %d; same model file)\n' \
	"$ITER" "$(printf '%s\n' "${cli_train[@]}" | median)" "$(printf '%s\n' "${py_train[@]}" | median)" "$RUNS"

cli_rate=() py_rate=() py2_rate=()
for _ in $(seq "$RUNS"); do
	/usr/bin/time -f '%e' -o "$WORK/t0" "$TARVIK" label -m "$WORK/cli.mdl" -l "$WORK/empty.txt" >/dev/null 2>&1
	/usr/bin/time -f '%e' -o "$WORK/t1" "$TARVIK" label -m "$WORK/cli.mdl" -l "$WORK/test-nolabel.txt" \
		>"$WORK/cli.out" 2>/dev/null
	cli_rate+=("$(echo "$tokens / ($(cat "$WORK/t1") - $(cat "$WORK/t0"))" | bc -l)")
	read -r a b < <(python3 - "$WORK" <<'PY'
import sys, time, tarvik
from sequences import read_sequences
work = sys.argv[1]
model = tarvik.Model.load(work + "/cli.mdl")
seqs = read_sequences(work + "/test-nolabel.txt")
n = sum(map(len, seqs))
rates = []
for threads in (1, 2):
    t = time.perf_counter()
    out = model.tag_many(seqs, threads=threads)
    rates.append(n / (time.perf_counter() - t))
want = [b.split("\n") for b in open(work + "/cli.out").read().strip("\n").split("\n\n")]
assert out == want, "labels differ from the command's"
print("%.0f %.0f" % tuple(rates))
PY
)
	py_rate+=("$a")
	py2_rate+=("$b")
done
printf 'label %d tokens: tarvik label %.0f tok/s (wall, net of loading), tag_many %.0f tok/s, tag_many threads=2 %.0f tok/s (median of %d; same labels)\n' \
	"$tokens" "$(printf '%s\n' "${cli_rate[@]}" | median)" "$(printf '%s\n' "${py_rate[@]}" | median)" \
	"$(printf '%s\n' "${py2_rate[@]}" | median)" "$RUNS"
