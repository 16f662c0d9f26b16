"""scikit-learn scorers of sequence labellings, for ``cross_validate``, ``GridSearchCV``
and the like: ``flat_accuracy`` (token accuracy) and ``sequence_accuracy`` (the share of
sequences entirely right). They are made on first use, which needs scikit-learn."""

from __future__ import annotations

from typing import Any, Dict

from . import metrics

__all__ = ["flat_accuracy", "sequence_accuracy"]

_MADE: Dict[str, Any] = {}
_SCORES = {"flat_accuracy": metrics.flat_accuracy_score,
           "sequence_accuracy": metrics.sequence_accuracy_score}


def __getattr__(name: str) -> Any:
    if name not in _SCORES:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    if name not in _MADE:
        from sklearn.metrics import make_scorer

        _MADE[name] = make_scorer(_SCORES[name])
    return _MADE[name]
