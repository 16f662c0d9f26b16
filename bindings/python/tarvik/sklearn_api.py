"""A CRF estimator with the parameter names, scales and defaults of the scikit-learn style
CRF estimator of the attribute-based toolkits, trained by Tarvik::

    from tarvik import sklearn_api
    from tarvik.sklearn_api import metrics

    crf = sklearn_api.CRF(algorithm="lbfgs", c1=0.1, c2=0.1, max_iterations=100,
                               all_possible_transitions=True)
    crf.fit(X_train, y_train, X_dev, y_dev)
    metrics.flat_f1_score(y_test, crf.predict(X_test), average="weighted")

A token is a dict of attributes (a str value gives ``key:value``, a number or bool ``key``
with that value, a nested dict ``key:subkey``, a list or set of str ``key:item``) or a list
of attribute strings. Every parameter defaults to None, meaning the default written beside
it. The manual's migration table lists how each maps onto Tarvik's options.
"""

from __future__ import annotations

import math
from typing import Any, Callable, Dict, Optional, Tuple

from . import metrics, scorers  # noqa: F401  (as the estimator's package offers them)
from . import _OPTIONS
from ._estimator import CRFBase, not_fitted_error, sklearn_tags

__all__ = ["CRF", "metrics", "scorers"]

# Tarvik's name of each algorithm.
_ALGORITHMS = {"lbfgs": "l-bfgs", "l2sgd": "l2sgd", "ap": "ap", "pa": "pa", "arow": "arow"}
# Parameters that belong to one algorithm or a few (the rest apply to all).
_OWN = {
    "c1": ("lbfgs",),
    "num_memories": ("lbfgs",),
    "linesearch": ("lbfgs",),
    "max_linesearch": ("lbfgs",),
    "c2": ("lbfgs", "l2sgd"),
    "period": ("lbfgs", "l2sgd"),
    "delta": ("lbfgs", "l2sgd"),
    "epsilon": ("lbfgs", "ap", "pa", "arow"),
    "calibration_eta": ("l2sgd",),
    "calibration_rate": ("l2sgd",),
    "calibration_samples": ("l2sgd",),
    "calibration_candidates": ("l2sgd",),
    "calibration_max_trials": ("l2sgd",),
    "pa_type": ("pa",),
    "c": ("pa",),
    "error_sensitive": ("pa",),
    "averaging": ("pa",),
    "variance": ("arow",),
    "gamma": ("arow",),
}
# The parameters passed on as Tarvik's options of the same meaning and scale.
_SAME = {"calibration_eta": ("calibration_eta", float),
         "calibration_rate": ("calibration_rate", float),
         "calibration_samples": ("calibration_samples", int),
         "calibration_candidates": ("calibration_candidates", int),
         "calibration_max_trials": ("calibration_max_trials", int),
         "pa_type": ("pa_type", int), "c": ("aggressiveness", float),
         "error_sensitive": ("error_sensitive", bool), "averaging": ("averaging", bool),
         "variance": ("variance", float), "gamma": ("gamma", float),
         "num_memories": ("history", int), "max_linesearch": ("max_linesearch", int)}
# Line searches: the engine's own is the backtracking one on the Wolfe conditions.
_LINESEARCHES = ("Backtracking",)
_GRADIENT_EPSILON = 1e-5


class CRF(CRFBase):
    """A linear-chain CRF on dict or attribute tokens.

    ``algorithm``: ``'lbfgs'`` (default), ``'l2sgd'``, ``'ap'``, ``'pa'`` or ``'arow'``.
    ``c1``: l1 penalty (0), Tarvik's ``l1``; ``c2``: l2 penalty (1.0) of ``c2·‖w‖²``, so
    Tarvik's ``l2`` is ``2·c2``. ``max_iterations`` (no limit for lbfgs, 1000 for l2sgd,
    100 for the others), ``num_memories`` (6), ``period`` (10) and ``delta`` (1e-5; 1e-6
    for l2sgd): stop when the objective fell by less than ``delta`` (a fraction) over
    ``period`` iterations; ``epsilon`` (lbfgs: 1e-5, the only value: stop when the
    gradient's norm is below ``epsilon`` times the weights' (or 1); ap, pa, arow: 0, the
    only value). ``linesearch``: ``'Backtracking'`` (the engine's); ``max_linesearch``
    (20). ``calibration_eta`` (0.1), ``calibration_rate`` (2.0), ``calibration_samples``
    (1000), ``calibration_candidates`` (10), ``calibration_max_trials`` (20): l2sgd's
    search of its learning rate. ``pa_type`` (1: PA-I; 0 PA, 2 PA-II), ``c`` (1.0, the
    aggressiveness), ``error_sensitive`` (True), ``averaging`` (True): pa. ``variance``
    (1.0), ``gamma`` (1.0): arow. A parameter of another algorithm than the one chosen is
    refused. ``min_freq`` (0): drop attributes met at fewer positions.
    ``all_possible_states`` (False: only the (attribute, label) pairs of the training
    data) and ``all_possible_transitions`` (False: only the label pairs of the training
    data). ``verbose``: the progress lines on standard error. ``model_filename``: the model
    is also written there. ``keep_tempfiles``: no effect (nothing is written to temporary
    files). ``trainer_cls``: not supported.
    """

    def __init__(self, algorithm: Optional[str] = None, min_freq: Optional[float] = None,
                 all_possible_states: Optional[bool] = None,
                 all_possible_transitions: Optional[bool] = None, c1: Optional[float] = None,
                 c2: Optional[float] = None, max_iterations: Optional[int] = None,
                 num_memories: Optional[int] = None, epsilon: Optional[float] = None,
                 period: Optional[int] = None, delta: Optional[float] = None,
                 linesearch: Optional[str] = None, max_linesearch: Optional[int] = None,
                 calibration_eta: Optional[float] = None,
                 calibration_rate: Optional[float] = None,
                 calibration_samples: Optional[int] = None,
                 calibration_candidates: Optional[int] = None,
                 calibration_max_trials: Optional[int] = None, pa_type: Optional[int] = None,
                 c: Optional[float] = None, error_sensitive: Optional[bool] = None,
                 averaging: Optional[bool] = None, variance: Optional[float] = None,
                 gamma: Optional[float] = None, verbose: bool = False,
                 model_filename: Optional[str] = None, keep_tempfiles: Optional[bool] = None,
                 trainer_cls: Any = None) -> None:
        self.algorithm = algorithm
        self.min_freq = min_freq
        self.all_possible_states = all_possible_states
        self.all_possible_transitions = all_possible_transitions
        self.c1 = c1
        self.c2 = c2
        self.max_iterations = max_iterations
        self.num_memories = num_memories
        self.epsilon = epsilon
        self.period = period
        self.delta = delta
        self.linesearch = linesearch
        self.max_linesearch = max_linesearch
        self.calibration_eta = calibration_eta
        self.calibration_rate = calibration_rate
        self.calibration_samples = calibration_samples
        self.calibration_candidates = calibration_candidates
        self.calibration_max_trials = calibration_max_trials
        self.pa_type = pa_type
        self.c = c
        self.error_sensitive = error_sensitive
        self.averaging = averaging
        self.variance = variance
        self.gamma = gamma
        self.verbose = verbose
        self.model_filename = model_filename
        self.keep_tempfiles = keep_tempfiles
        self.trainer_cls = trainer_cls

    _PARAMS = ("algorithm", "min_freq", "all_possible_states", "all_possible_transitions",
               "c1", "c2", "max_iterations", "num_memories", "epsilon", "period", "delta",
               "linesearch", "max_linesearch", "calibration_eta", "calibration_rate",
               "calibration_samples", "calibration_candidates", "calibration_max_trials",
               "pa_type", "c", "error_sensitive", "averaging", "variance", "gamma", "verbose",
               "model_filename", "keep_tempfiles", "trainer_cls")

    def get_params(self, deep: bool = True) -> Dict[str, Any]:
        """Every constructor parameter with its value."""
        return {name: getattr(self, name) for name in self._PARAMS}

    def set_params(self, **params: Any) -> "CRF":
        """Sets parameters by name; an unknown name raises ValueError with the valid ones."""
        for k in params:
            if k not in self._PARAMS:
                raise ValueError(f"invalid parameter '{k}' for CRF; valid: "
                                 f"{', '.join(self._PARAMS)}")
        for k, v in params.items():
            setattr(self, k, v)
        return self

    def __repr__(self) -> str:
        args = ", ".join(f"{k}={v!r}" for k, v in self.get_params().items()
                         if v is not None and not (k == "verbose" and v is False))
        return f"CRF({args})"

    def __sklearn_tags__(self) -> Any:
        return sklearn_tags()

    def _options(self) -> Dict[str, Any]:
        """Tarvik's training options for these parameters; ValueError for those it cannot
        honour."""
        if self.trainer_cls is not None:
            raise ValueError("trainer_cls is not supported: Tarvik trains in its own engine "
                             "(tarvik.CRF takes a callback called after each iteration)")
        algorithm = "lbfgs" if self.algorithm is None else self.algorithm
        if algorithm not in _ALGORITHMS:
            raise ValueError(f"algorithm '{algorithm}' is not available; available: "
                             + ", ".join(f"'{a}'" for a in _ALGORITHMS))
        for name, algorithms in _OWN.items():
            if getattr(self, name) is not None and algorithm not in algorithms:
                raise ValueError(f"parameter '{name}' does not apply to algorithm "
                                 f"'{algorithm}'")
        opts: Dict[str, Any] = {"attributes": True, "algorithm": _ALGORITHMS[algorithm],
                                **self._feature_space()}
        if self.min_freq is not None and self.min_freq > 1:
            opts["min_freq"] = int(math.ceil(self.min_freq))
        # The estimator has no error window: its tests are the objective's and the
        # gradient's (l-bfgs) or the epoch count.
        opts["stop_window"] = 0
        opts["l1"] = 0.0
        if algorithm == "lbfgs":
            opts["l1"] = 0.0 if self.c1 is None else float(self.c1)
            opts["history"] = 6
            opts["max_linesearch"] = 20
        if algorithm in ("lbfgs", "l2sgd"):
            opts["l2"] = 2.0 * (1.0 if self.c2 is None else float(self.c2))
            opts["obj_window"] = 10 if self.period is None else int(self.period)
            default_delta = 1e-5 if algorithm == "lbfgs" else 1e-6
            opts["stop_eps"] = default_delta if self.delta is None else float(self.delta)
        for name, (option, kind) in _SAME.items():
            value = getattr(self, name)
            if value is not None:
                opts[option] = kind(value)
        if self.max_iterations is not None:
            if int(self.max_iterations) < 1:
                raise ValueError("max_iterations must be at least 1")
            opts["max_iter"] = int(self.max_iterations)
        if self.epsilon is not None:
            allowed = _GRADIENT_EPSILON if algorithm == "lbfgs" else 0.0
            if float(self.epsilon) != allowed:
                test = ("the gradient test is fixed at 1e-05" if algorithm == "lbfgs" else
                        f"'{algorithm}' has no test of the loss (epsilon=0)")
                raise ValueError(f"epsilon={self.epsilon!r} is not supported: {test}")
        if self.linesearch is not None and self.linesearch not in _LINESEARCHES:
            raise ValueError(f"linesearch '{self.linesearch}' is not available; available: "
                             + ", ".join(f"'{a}'" for a in _LINESEARCHES))
        return opts

    def _feature_space(self) -> Dict[str, str]:
        states = "all" if self.all_possible_states else "seen"
        transitions = "all" if self.all_possible_transitions else "seen"
        if "states" in _OPTIONS:
            return {"states": states, "transitions": transitions}
        if states != transitions:
            raise ValueError(
                f"all_possible_states={bool(self.all_possible_states)} with "
                f"all_possible_transitions={bool(self.all_possible_transitions)} is not "
                "available: both False (only the pairs seen in training) or both True")
        return {"pairs": states}

    def _training(self) -> Tuple[Any, Dict[str, Any], Any, Optional[Callable[..., Any]], bool]:
        return None, self._options(), None, None, bool(self.verbose)

    def _fitted(self, model: Any) -> None:
        if self.model_filename is not None:
            model.save(self.model_filename)


# The error a CRF raises when used before fit.
def __getattr__(name: str) -> Any:
    if name == "NotFittedError":
        return not_fitted_error()
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
