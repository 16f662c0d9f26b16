#!/usr/bin/env bash
# Draws the manual's pictures (docs/figures/*.png) from the example data: a chunker trained
# on the first 800 sentences of examples/train.txt with the other 200 as development data and
# --keep-best, its training curves from the --log file, and the confusion heat map and the
# per-label F1 bars of examples/test.txt. Arguments: the build folder holding the tarvik
# command (default build) and the Python with the tarvik package and Matplotlib installed
# (default: that folder's venv, made by scripts/test-python.sh, else python3).
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:-build}" && pwd)
py=${2:-$build/venv/bin/python}
[ -x "$py" ] || py=python3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
awk '/^$/ { n++ } n < 800' examples/train.txt >"$tmp/train.txt"
awk '/^$/ { n++; if (n == 800) next } n >= 800' examples/train.txt >"$tmp/dev.txt"
"$build/tarvik" train -p examples/chunking.pat -d "$tmp/dev.txt" --keep-best -i 40 -t 2 \
	--log "$tmp/train.log" "$tmp/train.txt" "$tmp/chunker.mdl" 2>/dev/null
mkdir -p docs/figures
"$py" - "$tmp" <<'PY'
import sys

import matplotlib

matplotlib.use("Agg")
import tarvik
import tarvik.plot

tmp = sys.argv[1]
seqs, cur = [], []
for line in open("examples/test.txt", encoding="utf-8"):
    if line.strip():
        cur.append(line.split())
    elif cur:
        seqs.append(cur)
        cur = []
model = tarvik.Model.load(f"{tmp}/chunker.mdl")
fig = model.evaluate(seqs, ignore=["O"])
# The labels met in the test set, in model order.
met = [i for i, _ in enumerate(fig["confusion_labels"])
       if fig["confusion"][i].sum() or fig["confusion"][:, i].sum()]
conf = fig["confusion"][met][:, met]
names = [fig["confusion_labels"][i] for i in met]
fig["labels"] = {k: v for k, v in fig["labels"].items() if k in names}
dpi = {"dpi": 72}
tarvik.plot.training_curves(f"{tmp}/train.log", title="chunker, examples/train.txt").savefig(
    "docs/figures/training-curves.png", bbox_inches="tight", **dpi)
tarvik.plot.confusion_matrix(conf, names, title="examples/test.txt").savefig(
    "docs/figures/confusion.png", bbox_inches="tight", **dpi)
tarvik.plot.f1_bars(fig, title="examples/test.txt, averages without O").savefig(
    "docs/figures/f1-bars.png", bbox_inches="tight", **dpi)
PY
ls -l docs/figures/*.png
