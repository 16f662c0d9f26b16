"""The forms data take in Python, and development sets in each of them."""

from __future__ import annotations

import os
from typing import Any, Optional, Sequence, Tuple

from . import _tarvik

_PAIR_FORM = ("a development set of dict or attribute tokens is given with its labels: "
              "devel=(X_dev, y_dev)")


def first_token(seqs: Any) -> Any:
    """The first token of the first non-empty sequence, or None."""
    for seq in seqs:
        if len(seq):
            return seq[0]
    return None


def dict_tokens(seqs: Any) -> bool:
    return isinstance(first_token(seqs), dict)


def _column_token(tok: Any) -> bool:
    return isinstance(tok, (list, tuple)) and len(tok) > 0 and isinstance(tok[0], str)


def devel_pair(devel: Any) -> Optional[Tuple[Sequence[Any], Sequence[Sequence[str]]]]:
    """(X_dev, y_dev) when devel is such a pair rather than labelled sequences of columns.

    In a pair the first item holds sequences, so its first token is itself a sequence of
    tokens (or a dict); in labelled sequences the first token is a list of str."""
    if not isinstance(devel, tuple) or len(devel) != 2:
        return None
    try:
        tok = first_token(devel)
    except TypeError:
        return None
    if tok is None or _column_token(tok):
        return None
    return devel[0], devel[1]


def devel_sets(devel: Any, attributes: bool) -> Tuple[Any, Any]:
    """A development set given in memory as the sequences and labels of a data set:
    (sequences, None) for columns labelled in their last column, (X_dev, y_dev) for tokens
    whose labels come apart. ``attributes`` tells the training data's form: attribute tokens
    (dicts, or lists of attribute strings) take their labels apart, columns take them as the
    last column unless given apart; the development set must be of the same form."""
    if isinstance(devel, (str, bytes, os.PathLike)):
        raise TypeError("a development file is given by its path")
    pair = devel_pair(devel)
    if pair is None:
        seqs = [list(s) for s in devel]
        tok = first_token(seqs)
        if attributes or isinstance(tok, dict):
            raise _tarvik.Error(_PAIR_FORM)
        return seqs, None
    X, y = [list(s) for s in pair[0]], [list(labels) for labels in pair[1]]
    if len(X) != len(y):
        raise _tarvik.Error(f"X_dev has {len(X)} sequences, y_dev has {len(y)}")
    tok = first_token(X)
    if isinstance(tok, dict) and not attributes:
        raise _tarvik.Error("the development set has dict tokens, the training data columns")
    if attributes:
        return X, y
    data = []
    for x, labels in zip(X, y):
        if len(x) != len(labels):
            raise _tarvik.Error(f"a sequence of {len(x)} tokens has {len(labels)} labels")
        data.append([list(t) + [lab] for t, lab in zip(x, labels)])
    return data, None
