"""What both CRF estimators share: fitting with a development set, the training log,
the fitted attributes, prediction and pickling."""

from __future__ import annotations

import pickle
import warnings
from typing import Any, Callable, Dict, Iterable, List, Optional, Sequence, Tuple

from . import _data
from . import _OPTIONS, Error, Model, _train

Seq = Sequence[Any]

_NOT_FITTED: Optional[type] = None


def not_fitted_error() -> type:
    """scikit-learn's NotFittedError when it is installed (also a :class:`tarvik.Error`),
    else an error that is both a ValueError and an AttributeError as it is."""
    global _NOT_FITTED
    if _NOT_FITTED is None:
        try:
            from sklearn.exceptions import NotFittedError as base
        except ImportError:
            base = AttributeError
        _NOT_FITTED = type("NotFittedError", (base, Error) if base is not AttributeError
                           else (Error, AttributeError), {"__module__": "tarvik"})
    return _NOT_FITTED


class TrainingLog:
    """The figures of each iteration of a fit, in ``iterations`` (one dict each), with the
    names of the scikit-learn style CRF estimator where a figure has one: ``num``,
    ``loss`` (the objective; None when the algorithm does not compute it),
    ``active_features``, ``time`` (seconds of the iteration), and with a development set
    ``item_accuracy`` and ``instance_accuracy`` (fractions); beside them the figures of
    Tarvik's callback (``error``, ``sequence_error``, ``train_error``, ``dev_error`` in
    percent, ``total_seconds`` ...)."""

    def __init__(self) -> None:
        self.iterations: List[Dict[str, Any]] = []

    def add(self, figures: Dict[str, Any]) -> None:
        rec = {"num": figures["iteration"], "loss": figures["objective"],
               "active_features": figures["active_features"], "time": figures["seconds"]}
        if figures.get("dev_error") is not None:
            rec["item_accuracy"] = 1.0 - figures["error"] / 100.0
            rec["instance_accuracy"] = 1.0 - figures["sequence_error"] / 100.0
        rec.update(figures)
        self.iterations.append(rec)

    @property
    def last_iteration(self) -> Dict[str, Any]:
        """The figures of the last iteration (empty before the first)."""
        return self.iterations[-1] if self.iterations else {}

    def __repr__(self) -> str:
        return f"<TrainingLog: {len(self.iterations)} iterations>"


class CRFBase:
    """Fitting and the fitted attributes. A subclass gives ``_training()``: the pattern
    file, the training options, the development set, the callback and ``verbose``."""

    def _training(self) -> Tuple[Any, Dict[str, Any], Any, Optional[Callable[..., Any]], bool]:
        raise NotImplementedError

    def _constraint(self) -> Any:
        return None

    def _fitted(self, model: Model) -> None:
        """Called with the model at the end of a fit."""

    def fit(self, X: Iterable[Seq], y: Iterable[Sequence[str]], X_dev: Optional[Iterable[Seq]] = None,
            y_dev: Optional[Iterable[Sequence[str]]] = None) -> Any:
        """Trains on the sequences ``X`` labelled by ``y``; ``X_dev`` and ``y_dev``, given
        together, are a development set (as ``devel=(X_dev, y_dev)``). Returns the
        estimator."""
        X = [list(x) for x in X]
        y = [list(labels) for labels in y]
        if len(X) != len(y):
            raise ValueError(f"X has {len(X)} sequences, y has {len(y)}")
        patterns, options, devel, callback, verbose = self._training()
        if (X_dev is None) != (y_dev is None):
            raise ValueError("X_dev and y_dev are given together")
        if X_dev is not None:
            if devel is not None:
                raise ValueError("a development set is given both as devel and as X_dev, y_dev")
            devel = (list(X_dev), list(y_dev))
        log = TrainingLog()

        def record(figures: Dict[str, Any]) -> Any:
            log.add(figures)
            return True if callback is None else callback(figures)

        if options.get("attributes") or _data.dict_tokens(X):
            model = _train(X, patterns, devel, record, verbose, options, y)
        else:
            data = []
            for x, labels in zip(X, y):
                if len(x) != len(labels):
                    raise ValueError(f"a sequence of {len(x)} tokens has {len(labels)} labels")
                data.append([list(tok) + [lab] for tok, lab in zip(x, labels)])
            del X
            model = _train(data, patterns, devel, record, verbose, options)
        self.model_ = model
        self.training_log_ = log
        self._fitted(model)
        return self

    def _model(self) -> Model:
        model = self.__dict__.get("model_")
        if model is None:
            raise not_fitted_error()(
                f"This {type(self).__name__} instance is not fitted yet. Call 'fit' with "
                "appropriate arguments before using this estimator.")
        return model

    @property
    def tagger_(self) -> Model:
        """The trained :class:`tarvik.Model`."""
        return self._model()

    @property
    def classes_(self) -> List[str]:
        """The labels, in the model's order."""
        return self._model().labels

    @property
    def size_(self) -> int:
        """The size in bytes of the model file."""
        return len(self._model()._m.text())

    @property
    def attributes_(self) -> List[str]:
        """The names of the attributes (observations) of the model."""
        return [o[1:] for o in self._model()._m.observations() if o[:1] == "u"]

    @property
    def num_attributes_(self) -> int:
        """The number of attributes of the model."""
        return len(self.attributes_)

    @property
    def state_features_(self) -> Dict[Tuple[str, str], float]:
        """(attribute, label) -> weight for every unigram weight other than 0; the
        attribute is the observation's key without its kind letter 'u'."""
        return {(obs[1:] if obs[:1] == "u" else obs, lab): w
                for obs, prev, lab, w in self._model().weights() if prev is None}

    @property
    def transition_features_(self) -> Dict[Tuple[str, str], float]:
        """(label_from, label_to) -> weight of the label bigram ``b``, other than 0."""
        return {(prev, lab): w for obs, prev, lab, w in self._model().weights()
                if prev is not None and obs == "b"}

    def predict(self, X: Iterable[Seq]) -> List[List[str]]:
        """The best labels of each sequence."""
        return self._model().tag_many(list(X), constrain=self._constraint())

    def predict_single(self, x: Seq) -> List[str]:
        """The best labels of one sequence."""
        return self._model().tag(x, constrain=self._constraint())

    def predict_marginals(self, X: Iterable[Seq]) -> List[List[Dict[str, float]]]:
        """The probability of each label at each position of each sequence."""
        model = self._model()
        cst = self._constraint()
        return [model.marginals(x, cst) for x in X]

    def predict_marginals_single(self, x: Seq) -> List[Dict[str, float]]:
        """The probability of each label at each position of one sequence."""
        return self._model().marginals(x, self._constraint())

    def score(self, X: Iterable[Seq], y: Iterable[Sequence[str]]) -> float:
        """Token accuracy of the predictions over all sequences, a fraction from 0 to 1."""
        y = [list(labels) for labels in y]
        pred = self.predict(X)
        total = sum(len(s) for s in y)
        ok = sum(a == b for p, g in zip(pred, y) for a, b in zip(p, g))
        return ok / total if total else 0.0

    def __getstate__(self) -> Dict[str, Any]:
        # A callback that cannot be pickled (a lambda, a closure) stays behind; the model
        # and the training log go.
        state = {k: v for k, v in self.__dict__.items() if self._keep(k, v)}
        if isinstance(state.get("train_options"), dict):
            state["train_options"] = {k: v for k, v in state["train_options"].items()
                                      if self._keep(k, v)}
        return state

    def _keep(self, name: str, value: Any) -> bool:
        if not callable(value) or isinstance(value, type) or _picklable(value):
            return True
        warnings.warn(f"{type(self).__name__}: '{name}' ({value!r}) cannot be pickled and is "
                      "left out", RuntimeWarning, stacklevel=3)
        return False

    def __setstate__(self, state: Dict[str, Any]) -> None:
        self.__dict__.update(state)


def _picklable(value: Any) -> bool:
    try:
        pickle.dumps(value)
    except Exception:
        return False
    return True


# Names tarvik.CRF takes besides patterns and constrain: every training option, and
# train's own.
_PARAMS = sorted(set(_OPTIONS) | {"devel", "callback", "verbose"})


def _unknown_param(name: str) -> str:
    return (f"unknown parameter '{name}' for CRF; valid: patterns, constrain, "
            f"{', '.join(_PARAMS)}")


class CRF(CRFBase):
    """An estimator in the style of scikit-learn (which it does not need), with Tarvik's
    option names; :mod:`tarvik.sklearn_api` has one with the names of the scikit-learn
    style CRF estimator.

    ``X`` is a list (or any iterable) of sequences of tokens, ``y`` the matching lists of
    labels. A token is a list of column strings without the label (read by ``patterns``),
    a dict of attributes, or with ``attributes=True`` a list of attribute strings (see the
    package's help). ``train_options`` are those of :func:`train`; ``devel`` may also be
    ``(X_dev, y_dev)`` in the form of ``X`` and ``y``. ``constrain`` (see
    :meth:`Model.tag`) applies to the predictions. After ``fit``: ``model_`` (also
    ``tagger_``), ``training_log_``, ``classes_``, ``size_``, ``attributes_``,
    ``num_attributes_``, ``state_features_``, ``transition_features_``. The estimator
    pickles through its model's text (a callback that cannot be pickled is left out with a
    warning), and works with ``clone``, ``joblib`` and ``cross_validate``.
    """

    def __init__(self, patterns: Any = None, *, constrain: Any = None,
                 **train_options: Any) -> None:
        for name in train_options:
            if name not in _PARAMS:
                raise TypeError(_unknown_param(name))
        self.patterns = patterns
        self.constrain = constrain
        self.train_options = train_options
        self.model_: Optional[Model] = None

    def get_params(self, deep: bool = True) -> Dict[str, Any]:
        """The estimator's parameters: ``patterns``, ``constrain`` and the training options
        given."""
        return {"patterns": self.patterns, "constrain": self.constrain, **self.train_options}

    def set_params(self, **params: Any) -> "CRF":
        """Sets parameters by name; an unknown name raises ValueError with the valid ones."""
        for k in params:
            if k not in ("patterns", "constrain") and k not in _PARAMS:
                raise ValueError(_unknown_param(k))
        for k, v in params.items():
            if k == "patterns":
                self.patterns = v
            elif k == "constrain":
                self.constrain = v
            else:
                self.train_options[k] = v
        return self

    def __repr__(self) -> str:
        args = ", ".join(f"{k}={v!r}" for k, v in self.get_params().items())
        return f"CRF({args})"

    def __sklearn_tags__(self) -> Any:
        """What scikit-learn (1.6 and later, which asks for it and is then imported) needs
        to know of an estimator that does not derive from its ``BaseEstimator``: neither
        classifier nor regressor, and ``y`` is required."""
        return sklearn_tags()

    def _training(self) -> Tuple[Any, Dict[str, Any], Any, Optional[Callable[..., Any]], bool]:
        options = dict(self.train_options)
        return (self.patterns, options, options.pop("devel", None), options.pop("callback", None),
                bool(options.pop("verbose", False)))

    def _constraint(self) -> Any:
        return self.constrain


CRF.__module__ = "tarvik"


def sklearn_tags() -> Any:
    from sklearn.utils import Tags, TargetTags

    return Tags(estimator_type=None, target_tags=TargetTags(required=True))
