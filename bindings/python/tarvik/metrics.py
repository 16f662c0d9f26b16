"""Scores of sequence labellings: scikit-learn's on the flattened label lists (which needs
scikit-learn), and the share of sequences labelled entirely right.

Each ``flat_*`` function takes ``y_true`` and ``y_pred`` as lists of label lists and
forwards its other arguments to the scikit-learn function of the same name without
``flat_``."""

from __future__ import annotations

from itertools import chain
from typing import Any, List, Sequence

__all__ = ["flat_accuracy_score", "flat_precision_score", "flat_recall_score",
           "flat_f1_score", "flat_fbeta_score", "flat_classification_report",
           "sequence_accuracy_score"]

Labels = Sequence[Sequence[Any]]


def _flat(y: Labels) -> List[Any]:
    return list(chain.from_iterable(y))


def _forward(name: str, y_true: Labels, y_pred: Labels, *args: Any, **kwargs: Any) -> Any:
    from sklearn import metrics

    return getattr(metrics, name)(_flat(y_true), _flat(y_pred), *args, **kwargs)


def flat_accuracy_score(y_true: Labels, y_pred: Labels, **kwargs: Any) -> Any:
    """Token accuracy (``sklearn.metrics.accuracy_score``)."""
    return _forward("accuracy_score", y_true, y_pred, **kwargs)


def flat_precision_score(y_true: Labels, y_pred: Labels, **kwargs: Any) -> Any:
    """``sklearn.metrics.precision_score`` over the tokens."""
    return _forward("precision_score", y_true, y_pred, **kwargs)


def flat_recall_score(y_true: Labels, y_pred: Labels, **kwargs: Any) -> Any:
    """``sklearn.metrics.recall_score`` over the tokens."""
    return _forward("recall_score", y_true, y_pred, **kwargs)


def flat_f1_score(y_true: Labels, y_pred: Labels, **kwargs: Any) -> Any:
    """``sklearn.metrics.f1_score`` over the tokens."""
    return _forward("f1_score", y_true, y_pred, **kwargs)


def flat_fbeta_score(y_true: Labels, y_pred: Labels, beta: float, **kwargs: Any) -> Any:
    """``sklearn.metrics.fbeta_score`` over the tokens."""
    return _forward("fbeta_score", y_true, y_pred, beta=beta, **kwargs)


def flat_classification_report(y_true: Labels, y_pred: Labels, labels: Any = None,
                               **kwargs: Any) -> Any:
    """``sklearn.metrics.classification_report`` over the tokens."""
    return _forward("classification_report", y_true, y_pred, labels=labels, **kwargs)


def sequence_accuracy_score(y_true: Labels, y_pred: Labels) -> float:
    """The share of sequences whose every label is right (0 when there are none)."""
    y_true, y_pred = list(y_true), list(y_pred)
    if len(y_true) != len(y_pred):
        raise ValueError(f"y_true has {len(y_true)} sequences, y_pred has {len(y_pred)}")
    if not y_true:
        return 0.0
    right = sum(list(t) == list(p) for t, p in zip(y_true, y_pred))
    return right / len(y_true)
