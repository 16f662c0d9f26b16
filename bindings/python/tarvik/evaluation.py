"""Evaluation beyond one labelled set: the folds of ``tarvik train -x`` and cross-validation
in Python over the same folds."""

import math
from typing import Any, Dict, Hashable, List, Optional, Sequence

__all__ = ["folds", "cross_validate", "finish"]


def finish(figures: Dict[str, Any]) -> Dict[str, Any]:
    """What :meth:`Model.evaluate` adds to the figures of ``label --check``, as the
    command's counts and confusion tables print them: per label ``support`` (reference
    count), ``predicted`` and ``correct``; ``macro`` and ``weighted`` averages (``precision``,
    ``recall``, ``f1``, the ``count`` of labels averaged and their summed ``support``) over
    the labels met in the references or predictions, the ignored ones left out, 0 where a
    ratio has nothing to count; ``confusion``, the reference by predicted counts in the
    order of ``confusion_labels`` (the model's labels), a NumPy array when NumPy is
    installed (a list of lists otherwise), ready for scikit-learn's
    ``ConfusionMatrixDisplay(confusion, display_labels=confusion_labels)``. Under ``chunks``
    the same averages per chunk type, and ``confusion`` over chunks of equal span, its last
    row and column ``(none)`` for a chunk with no counterpart of its span."""
    try:
        import numpy as np
    except ImportError:
        return figures
    figures["confusion"] = np.array(figures["confusion"], dtype=np.int64).reshape(
        len(figures["confusion_labels"]), len(figures["confusion_labels"]))
    if figures.get("chunks") is not None:
        c = figures["chunks"]
        n = len(c["confusion_labels"])
        c["confusion"] = np.array(c["confusion"], dtype=np.int64).reshape(n, n)
    return figures


def folds(n: int, k: int, groups: Optional[Sequence[Hashable]] = None) -> List[int]:
    """The fold (0 .. k-1) of each of n sequences, by the rule of ``tarvik train -x k``:
    the groups are numbered 0, 1, ... in order of first appearance and group g goes to fold
    g mod k; without ``groups`` every sequence is a group of its own."""
    if k < 2:
        raise ValueError("k must be at least 2")
    if groups is None:
        ids = list(range(n))
    else:
        if len(groups) != n:
            raise ValueError(f"{len(groups)} groups for {n} sequences")
        seen: Dict[Hashable, int] = {}
        ids = [seen.setdefault(g, len(seen)) for g in groups]
    if (max(ids) + 1 if ids else 0) < k:
        raise ValueError(f"only {max(ids) + 1 if ids else 0} groups to share among {k} folds")
    return [g % k for g in ids]


def _spread(values: List[float]) -> Dict[str, float]:
    mean = sum(values) / len(values)
    sd = math.sqrt(sum((v - mean) ** 2 for v in values) / (len(values) - 1)) if len(values) > 1 else 0.0
    return {"mean": mean, "sd": sd}


def cross_validate(sequences: Sequence[Any], patterns=None, *, k: int = 5,
                   groups: Optional[Sequence[Hashable]] = None,
                   y: Optional[Sequence[Sequence[str]]] = None,
                   ignore: Sequence[str] = (), threads: int = 1,
                   **options: Any) -> Dict[str, Any]:
    """Trains k models with :func:`tarvik.train` (``patterns`` and ``options`` as there),
    each on every fold but one of :func:`folds`, and evaluates each with
    :meth:`Model.evaluate` on the fold left out (``ignore``: labels left out of the
    averages). Returns ``folds`` (the figures of each, with ``train`` and ``test`` sequence
    counts and the ``model``) and, for ``token_error`` (percent), ``macro_f1``,
    ``weighted_f1`` and ``chunk_f1`` (a fraction; None unless the labels are chunk tags),
    their ``mean`` and sample standard deviation ``sd``. ``tarvik train -x k`` with the same
    switches trains the same models."""
    from . import train

    fold_of = folds(len(sequences), k, groups)
    results = []
    for f in range(k):
        tr = [s for s, g in zip(sequences, fold_of) if g != f]
        te = [s for s, g in zip(sequences, fold_of) if g == f]
        ytr = yte = None
        if y is not None:
            ytr = [l for l, g in zip(y, fold_of) if g != f]
            yte = [l for l, g in zip(y, fold_of) if g == f]
        model = train(tr, patterns, y=ytr, threads=threads, **options)
        fig = model.evaluate(te, threads=threads, y=yte, ignore=ignore)
        fig["train"] = len(tr)
        fig["test"] = len(te)
        fig["model"] = model
        results.append(fig)
    out: Dict[str, Any] = {"folds": results}
    out["token_error"] = _spread([r["token_error"] for r in results])
    out["macro_f1"] = _spread([r["macro"]["f1"] for r in results])
    out["weighted_f1"] = _spread([r["weighted"]["f1"] for r in results])
    if all(r["chunks"] is not None for r in results):
        out["chunk_f1"] = _spread([r["chunks"]["f1"] for r in results])
    else:
        out["chunk_f1"] = None
    return out
