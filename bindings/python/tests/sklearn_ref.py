"""scikit-learn's figures for flattened reference and predicted labels, computed in a child
interpreter: the package's tests check that using tarvik never imports scikit-learn, so the
comparisons keep it out of the test process."""

import json
import subprocess
import sys

_SCRIPT = r"""
import json, sys
from sklearn import metrics
a = json.load(sys.stdin)
ref, prd, labels, kept = a["ref"], a["prd"], a["labels"], a["kept"]
out = {"confusion": metrics.confusion_matrix(ref, prd, labels=labels).tolist()}
p, r, f, _ = metrics.precision_recall_fscore_support(ref, prd, labels=labels, zero_division=0)
out["labels"] = [[float(x), float(y), float(z)] for x, y, z in zip(p, r, f)]
for avg in ("macro", "weighted"):
    out[avg] = [float(x) for x in metrics.precision_recall_fscore_support(
        ref, prd, labels=kept, average=avg, zero_division=0)[:3]] if kept else [0.0] * 3
out["weighted_f1"] = float(metrics.f1_score(ref, prd, labels=kept, average="weighted",
                                            zero_division=0)) if kept else 0.0
if a["display"] is not None:
    import matplotlib
    matplotlib.use("Agg")
    import numpy as np
    shown = metrics.ConfusionMatrixDisplay(np.array(a["display"]), display_labels=labels).plot()
    out["display"] = shown.confusion_matrix.tolist()
print(json.dumps(out))
"""


def available():
    return subprocess.run([sys.executable, "-c", "import sklearn"],
                          capture_output=True).returncode == 0


def figures(ref, prd, labels, kept, display=None):
    """confusion (rows reference, in the order of labels), labels (precision, recall, F1 of
    each), macro and weighted (the averages over kept), weighted_f1 (f1_score's), and with
    display (a matrix) the matrix a ConfusionMatrixDisplay made of it shows."""
    arg = {"ref": ref, "prd": prd, "labels": list(labels), "kept": list(kept),
           "display": None if display is None else [[int(c) for c in r] for r in display]}
    res = subprocess.run([sys.executable, "-c", _SCRIPT], input=json.dumps(arg),
                         capture_output=True, text=True)
    assert res.returncode == 0, res.stderr
    return json.loads(res.stdout)
