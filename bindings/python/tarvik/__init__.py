"""Sequence labelling with log-linear models (CRF, maximum entropy, MEMM).

A sequence is a list of tokens; a token is a list or tuple of column strings, the same
columns as a line of the text format, with the label last when the data are labelled::

    import tarvik
    model = tarvik.train(sentences, "chunking.pat", max_iter=50)
    model.tag([["He", "PRP"], ["reckons", "VBZ"]])        # ['B-NP', 'B-VP']

A token may instead be a dict of attributes, as the line of an attribute file: a str value
gives the attribute ``key:value`` (value 1), a bool or a number (NumPy's included) the
attribute ``key`` with that value (1.0 or 0.0 for a bool), a nested dict the attributes
``key:subkey`` by the same rules, a list or set of str the attributes ``key:item`` (value
1). A list of attribute strings (value 1) is read so when ``attributes=True`` is given
or the model was trained from attributes. Labels then come apart, as ``y``; no pattern
file is used::

    X = [[{"w": "he", "len": 2.0, "title": True}, {"w": "reckons", "len": 7.0}]]
    crf = tarvik.CRF().fit(X, [["B-NP", "B-VP"]])
    crf.predict(X)                                          # [['B-NP', 'B-VP']]

Every error of the toolkit raises :class:`tarvik.Error` (a ``ValueError``) with the
toolkit's message; files that cannot be opened raise ``OSError``.
"""

from __future__ import annotations

import os
from typing import (Any, Callable, Dict, Iterable, Iterator, List, Optional, Sequence, Tuple,
                    Union)

from . import _data, _tarvik

__all__ = ["CRF", "Error", "Model", "Patterns", "train", "train_files"]
# The modules metrics, scorers and sklearn_api are imported by name.

Error = _tarvik.Error
Error.__module__ = "tarvik"

Token = Sequence[str]
Seq = Sequence[Token]
PathLike = Union[str, "os.PathLike[str]"]
# Transition constraints: a scheme ("bio", "iob2", "iob1", "iobes", "bilou") or the path of
# a file of allowed pairs "FROM TO" (^ the start, $ the end of a sequence), as label
# --constrain takes them.
Constraint = Union[str, "os.PathLike[str]", None]


def _cst(constrain: Constraint) -> Optional[str]:
    return None if constrain is None else os.fspath(constrain)


class Patterns:
    """Feature patterns given as text rather than as the path of a pattern file."""

    __slots__ = ("text",)

    def __init__(self, text: str) -> None:
        self.text = text

    def __repr__(self) -> str:
        return f"Patterns({self.text!r})"


class Model:
    """A trained model: labelling, scores, marginals and evaluation.

    Models are independent of each other and may be used from several threads at once.
    """

    __slots__ = ("_m",)

    def __init__(self, native: Any) -> None:
        self._m = native

    @classmethod
    def load(cls, path: PathLike, *, maxent: bool = False, attributes: bool = False) -> "Model":
        """Reads a model file, as ``tarvik label -m path`` does (``maxent``: ``--me``;
        ``attributes``: lists of str are attribute tokens, ``--attributes``)."""
        model = cls(_tarvik.Model.load(os.fspath(path), maxent))
        model._m.attributes = attributes
        return model

    @classmethod
    def from_string(cls, text: Union[str, bytes], *, maxent: bool = False,
                    attributes: bool = False) -> "Model":
        """Reads a model from the text of a model file (options as :meth:`load`)."""
        if isinstance(text, str):
            text = text.encode("utf-8", "surrogateescape")
        model = cls(_tarvik.Model.from_text(text, maxent))
        model._m.attributes = attributes
        return model

    def __reduce__(self) -> Tuple[Any, ...]:
        return (_model_from_state, (self._m.text(), self._m.maxent, self._m.attributes))

    def __repr__(self) -> str:
        return f"<tarvik.Model: {len(self.labels)} labels, {self.num_features} features>"

    @property
    def attributes(self) -> bool:
        """Whether lists of str are read as attribute tokens rather than columns."""
        return self._m.attributes

    def save(self, path: PathLike) -> None:
        """Writes the model file, byte for byte what ``tarvik train`` would write."""
        self._m.save(os.fspath(path))

    def to_string(self) -> str:
        """The text of the model file."""
        return self._m.text().decode("utf-8", "surrogateescape")

    @property
    def labels(self) -> List[str]:
        """The label names, in the model's order (the order of marginal columns)."""
        return self._m.labels

    @property
    def num_features(self) -> int:
        """The number of weights of the model."""
        return self._m.num_features

    def dump(self, *, prec: int = 5, all: bool = False) -> Iterator[Tuple[str, str, str, float]]:
        """The rows ``tarvik dump`` writes: (observation, previous label or "#", label,
        weight), the weight rounded to ``prec`` decimals; zero weights only with ``all``."""
        text = self._m.dump(prec, all).decode("utf-8", "surrogateescape")
        for line in text.split("\n"):
            if line:
                obs, prev, label, weight = line.rsplit("\t", 3)
                yield obs, prev, label, float(weight)

    def weights(self) -> List[Tuple[str, Optional[str], str, float]]:
        """Every weight other than 0, exactly: (observation, previous label or None for a
        unigram weight, label, weight)."""
        return self._m.weights()

    def tag(self, seq: Seq, constrain: Constraint = None) -> List[str]:
        """The best labels of a sequence of unlabelled tokens; with ``constrain``, the best
        that keep the constraints (:class:`Error` when none does)."""
        return self._m.tag(seq, _cst(constrain))

    def tag_many(self, seqs: Sequence[Seq], threads: int = 1,
                 constrain: Constraint = None) -> List[List[str]]:
        """The best labels of each sequence, on ``threads`` threads without the GIL."""
        return self._m.tag_many(seqs, threads, _cst(constrain))

    def nbest(self, seq: Seq, n: int, constrain: Constraint = None) -> List[Tuple[List[str], float]]:
        """The ``n`` best labellings with their scores, best first (``label -n n -s``).
        Only real labellings: fewer than ``n`` when fewer exist or keep the constraints."""
        return self._m.nbest(seq, n, _cst(constrain))

    def marginals(self, seq: Seq, constrain: Constraint = None) -> List[Dict[str, float]]:
        """The posterior probability of each label at each position; with ``constrain``,
        among the labellings that keep the constraints (for every model type)."""
        flat = self._m.marginals(seq, _cst(constrain))
        names = self._m.labels
        Y = len(names)
        return [dict(zip(names, flat[t : t + Y])) for t in range(0, len(flat), Y)]

    def marginals_array(self, seq: Seq, constrain: Constraint = None) -> Any:
        """``marginals`` as a NumPy array of shape (len(seq), len(labels)); needs NumPy."""
        import numpy

        flat = self._m.marginals(seq, _cst(constrain))
        return numpy.array(flat, dtype=float).reshape(len(seq), len(self.labels))

    def probability(self, seq: Seq, labels: Sequence[str], constrain: Constraint = None) -> float:
        """The probability of a labelling under the model (``label --prob``), among those
        that keep the constraints when given (0 for one they forbid)."""
        return self._m.probability(seq, labels, _cst(constrain))

    def log_partition(self, seq: Seq, constrain: Constraint = None) -> float:
        """log Z: the log of the sum of the unnormalised probabilities of the labellings
        (those that keep the constraints when given; -inf when none does)."""
        return self._m.log_partition(seq, _cst(constrain))

    def explain(self, seq: Seq, k: int, constrain: Constraint = None) -> List[Dict[str, Any]]:
        """Why each position of the best labelling got its label (``label --explain k``):
        per position a dict with ``label``, ``score`` (as ``label -s`` shows it),
        ``observations`` (up to ``k`` pairs (observation, weight × value), largest
        magnitude first) and ``transitions`` (triples (observation, previous label,
        weight) of the transition taken). Contributions of zero are left out; with ``k``
        large enough they add up to ``score`` for a crf or maxent model."""
        return self._m.explain(seq, k, _cst(constrain))

    def score(self, seq: Seq, labels: Sequence[str]) -> float:
        """The score of one labelling, as ``label -s`` shows it for a best path."""
        return self._m.score(seq, labels)

    def force(self, seq: Seq, partial_labels: Sequence[Optional[str]]) -> List[str]:
        """The best labels that keep every given label; ``None`` leaves a position free."""
        return self._m.force(seq, partial_labels)

    def evaluate(self, sequences: Sequence[Seq], threads: int = 1,
                 y: Optional[Sequence[Sequence[str]]] = None,
                 ignore: Sequence[str] = ()) -> Dict[str, Any]:
        """Labels labelled sequences (label column last; for dict or attribute
        tokens the labels are ``y``) and returns the figures of
        ``label --check``. Every precision, recall, F1 and accuracy is a fraction from 0 to 1
        (the scale of scikit-learn's scores and of :meth:`CRF.score`; ``label --check``
        prints the chunk figures in percent); only ``token_error`` and ``sequence_error``
        are in percent, as the command prints them. Per label ``precision``, ``recall`` and
        ``f1`` (NaN when undefined) under ``labels`` and micro-averaged under ``micro``;
        ``accuracy`` over the scored tokens; ``unknown_references`` (reference labels the
        model lacks, not scored); and when every label is O or a chunk tag (B-, I-, E-, S-
        ...), under ``chunks``: CoNLL chunk ``precision``, ``recall`` and ``f1``, token
        ``accuracy``, the counts ``reference``, ``predicted``, ``correct``, and the same per
        chunk type under ``types`` (``chunks`` is None otherwise). See
        :func:`tarvik.evaluation.finish` for the counts, averages and confusion matrices
        added to these (``ignore``: labels or chunk types left out of the averages)."""
        from .evaluation import finish
        return finish(self._m.evaluate(sequences, threads, y, list(ignore)))

def _model_from_state(text: bytes, maxent: bool, attributes: bool) -> Model:
    model = Model(_tarvik.Model.from_text(text, maxent))
    model._m.attributes = attributes
    return model


# Python name of each training option: its switch and the type of its value.
_OPTIONS = {
    "model_type": ("--type", str),
    "algorithm": ("--algo", str),
    "maxent": ("--me", bool),
    "l1": ("--rho1", float),
    "l2": ("--rho2", float),
    "max_iter": ("--maxiter", int),
    "threads": ("--nthread", int),
    "job_size": ("--jobsize", int),
    "sparse": ("--sparse", bool),
    "compact": ("--compact", bool),
    "obj_window": ("--objwin", int),
    "stop_window": ("--stopwin", int),
    "stop_eps": ("--stopeps", float),
    "clip": ("--clip", bool),
    "history": ("--histsz", int),
    "max_linesearch": ("--maxls", int),
    "eta0": ("--eta0", float),
    "alpha": ("--alpha", float),
    "kappa": ("--kappa", float),
    "step_min": ("--stpmin", float),
    "step_max": ("--stpmax", float),
    "step_inc": ("--stpinc", float),
    "step_dec": ("--stpdec", float),
    "cutoff": ("--cutoff", bool),
    "init_model": ("--model", os.fspath),
    "restore_state": ("--rstate", os.fspath),
    "save_state": ("--sstate", os.fspath),
    "keep_best": ("--keep-best", bool),
    "log": ("--log", os.fspath),
    "min_freq": ("--minfreq", int),
    "pairs": ("--pairs", str),
    "states": ("--states", str),
    "transitions": ("--transitions", str),
    "attributes": ("--attributes", bool),
    "pa_type": ("--pa-type", int),
    "aggressiveness": ("--aggressiveness", float),
    "error_sensitive": ("--error-sensitive", lambda v: "1" if v else "0"),
    "averaging": ("--averaging", lambda v: "1" if v else "0"),
    "variance": ("--variance", float),
    "gamma": ("--gamma", float),
    "calibration_eta": ("--calibration-eta", float),
    "calibration_rate": ("--calibration-rate", float),
    "calibration_samples": ("--calibration-samples", int),
    "calibration_candidates": ("--calibration-candidates", int),
    "calibration_max_trials": ("--calibration-max-trials", int),
    "linesearch": ("--linesearch", str),
}


def _switches(options: Dict[str, Any]) -> List[str]:
    args = []
    for name, value in options.items():
        if name not in _OPTIONS:
            raise TypeError(f"unknown training option '{name}'")
        if value is None:
            continue
        switch, kind = _OPTIONS[name]
        if kind is bool:
            if value:
                args.append(switch)
        elif kind is float:
            args += [switch, repr(float(value))]
        elif kind is int:
            if isinstance(value, bool) or not isinstance(value, int):
                raise TypeError(f"{name} must be an int")
            args += [switch, str(value)]
        else:
            args += [switch, kind(value)]
    return args


def _train(data, patterns, devel, callback, verbose, options, y=None) -> Model:
    """Trains through ``_tarvik.train`` (see its docstring): the data and a development
    set of sequences cross as data sets, a ``Patterns`` text as text, a path as a switch;
    nothing is written to a file."""
    args = _switches(options)
    text = None
    if isinstance(patterns, Patterns):
        text = patterns.text
    elif patterns is not None:
        args += ["--pattern", os.fspath(patterns)]
    dev = dev_y = None
    if devel is not None:
        if isinstance(devel, (str, bytes, os.PathLike)):
            args += ["--devel", os.fspath(devel)]
        else:
            if not isinstance(data, (str, list, tuple)):
                data = list(data)
            attrs = bool(options.get("attributes")) or (
                not isinstance(data, str) and _data.dict_tokens(data))
            dev, dev_y = _data.devel_sets(devel, attrs)
    return _train_native(data, args, callback, verbose, y, dev, dev_y, text)


def _train_native(data, args, callback, verbose, y, dev, dev_y, text) -> Model:
    try:
        return Model(_tarvik.train(data, args, callback, verbose, y, dev, dev_y, text))
    except OSError as e:
        if hasattr(e, "model"):
            e.model = Model(e.model)
        raise


def train(
    sequences: Sequence[Seq],
    patterns: Union[PathLike, Patterns, None] = None,
    *,
    y: Optional[Sequence[Sequence[str]]] = None,
    model_type: str = "crf",
    algorithm: str = "l-bfgs",
    l1: float = 0.5,
    l2: float = 0.0001,
    max_iter: int = 0,
    threads: int = 1,
    devel: Union[PathLike, Sequence[Seq], Tuple[Sequence[Any], Sequence[Sequence[str]]], None] = None,
    stop_window: int = 5,
    stop_eps: float = 0.02,
    callback: Optional[Callable[[Dict[str, Any]], Any]] = None,
    verbose: bool = False,
    **more: Any,
) -> Model:
    """Trains a model as ``tarvik train`` does, from labelled sequences (label last).

    ``patterns`` is the path of a pattern file, ``Patterns(text)``, or None for raw
    features. Sequences of dict tokens (or of lists of attribute strings, with
    ``attributes=True``) are attribute data, as ``train --attributes`` reads: their labels
    are ``y``, one list per sequence, and ``patterns`` stays None. The options are the command line's with these names (``max_iter=0``: no
    limit); ``more`` takes the others: ``maxent``, ``job_size``, ``sparse``, ``compact``,
    ``obj_window``, ``clip``, ``history``, ``max_linesearch``, ``eta0``, ``alpha``,
    ``kappa``, ``step_min``, ``step_max``, ``step_inc``, ``step_dec``, ``cutoff``,
    ``init_model``, ``restore_state``, ``save_state``, ``min_freq`` (drop observations met at
    fewer positions), ``pairs`` (``"seen"``: only the pairs of the training data),
    ``states`` and ``transitions`` (``pairs`` for the unigram or the bigram features alone),
    ``pa_type``, ``aggressiveness``, ``error_sensitive``, ``averaging``, ``variance``,
    ``gamma``, ``calibration_eta``, ``calibration_rate``, ``calibration_samples``,
    ``calibration_candidates``, ``calibration_max_trials`` (the online trainers'),
    ``keep_best`` (with ``devel``: the model of the iteration of lowest development error)
    and ``log`` (a file of one JSON object per iteration). ``devel`` is a path, labelled
    sequences of columns, or ``(X_dev, y_dev)``: sequences in the form of the training
    data with their labels apart (the only form for dict or attribute tokens). After each iteration ``callback`` receives a dict (``iteration``,
    ``objective`` (None when not known), ``error`` and ``sequence_error`` in percent,
    ``active_features``, ``seconds``, ``total_seconds``, and the keys of the log:
    ``train_error`` and ``dev_error`` (the token error in percent on the training or the
    development data, the other None), ``active``); returning False stops training.
    ``verbose`` writes the command's progress lines to standard error. Signals are handled
    by the interpreter as usual while training runs: Ctrl-C (KeyboardInterrupt, or whatever
    the program's own SIGINT handler raises) stops training after the current iteration and
    is raised once training has returned; later ones during training are dropped. A handler
    that raises nothing leaves training running. The callback runs on the calling thread. A ``save_state`` file that cannot be written raises
    OSError (errno, message, filename) once training has ended; its ``model`` attribute
    holds the trained model.
    """
    options = dict(
        model_type=model_type, algorithm=algorithm, l1=l1, l2=l2, max_iter=max_iter,
        threads=threads, stop_window=stop_window, stop_eps=stop_eps, **more)
    return _train(sequences, patterns, devel, callback, verbose, options, y)


def train_files(train_path: PathLike, pattern_path: Union[PathLike, Patterns, None], *,
                devel: Union[PathLike, None] = None,
                callback: Optional[Callable[[Dict[str, Any]], Any]] = None,
                verbose: bool = False, **options: Any) -> Model:
    """``train`` reading the training data from a file in the text format."""
    return _train(os.fspath(train_path), pattern_path, devel, callback, verbose, options)


from ._estimator import CRF  # noqa: E402  (it builds on the above)


# Cross-validation and pictures, in modules of their own; Matplotlib is imported only when a
# picture is drawn.
from . import evaluation, plot  # noqa: E402
from .evaluation import cross_validate  # noqa: E402

__all__ += ["cross_validate"]
