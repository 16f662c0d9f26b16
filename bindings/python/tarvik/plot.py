"""Pictures of training and evaluation, drawn with Matplotlib (an optional dependency,
imported only when a picture is asked for).

Each function returns a :class:`matplotlib.figure.Figure` and, given ``path``, also saves it
there (the format from the file name: ``.png``, ``.svg``, ...). The figures are made without
pyplot, so no window opens and no global state changes."""

import json
import os
from typing import Any, Dict, Iterable, List, Optional, Sequence, Union

__all__ = ["read_log", "training_curves", "confusion_matrix", "f1_bars"]


def _figure(**kw):
    try:
        from matplotlib.figure import Figure
    except ImportError as e:  # pragma: no cover - depends on the installation
        raise ImportError("tarvik.plot needs Matplotlib (Debian: python3-matplotlib)") from e
    return Figure(**kw)


def _save(fig, path):
    if path is not None:
        fig.savefig(os.fspath(path), bbox_inches="tight")
    return fig


def read_log(log: Union[str, os.PathLike, Iterable[Any]]) -> List[Dict[str, Any]]:
    """The objects of a ``--log`` file (one JSON object a line) or of a list of dicts such
    as an estimator's ``training_log_``, the iterations first and the closing object (with
    ``stopped`` and, with ``--keep-best``, ``kept_iteration``) last when there is one."""
    if isinstance(log, (str, bytes, os.PathLike)):
        with open(log, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]
    return [dict(d) for d in log]


def training_curves(log, path=None, *, title: Optional[str] = None):
    """The objective, the training and development token error (percent) and the active
    features against the iteration, one panel each; the kept iteration (``--keep-best``) is
    marked by a dashed line in every panel. ``log`` is what :func:`read_log` takes."""
    rows = read_log(log)
    iters = [d for d in rows if "iteration" in d]
    kept = next((d.get("kept_iteration") for d in rows if "stopped" in d), None)
    x = [d["iteration"] for d in iters]
    fig = _figure(figsize=(6.4, 7.2))
    axes = fig.subplots(3, 1, sharex=True)
    panels = [
        (axes[0], [("objective", "objective")], "objective"),
        (axes[1], [("train_error", "training"), ("dev_error", "development")], "token error (%)"),
        (axes[2], [("active", "active features")], "active features"),
    ]
    for ax, series, ylabel in panels:
        for key, label in series:
            pts = [(i, d.get(key)) for i, d in zip(x, iters) if d.get(key) is not None]
            if pts:
                ax.plot([p[0] for p in pts], [p[1] for p in pts], marker=".", label=label, gid=key)
        ax.set_ylabel(ylabel)
        if kept is not None:
            ax.axvline(kept, linestyle="--", color="grey", gid="kept")
        if len(series) > 1 and ax.lines:
            ax.legend()
    axes[2].set_xlabel("iteration")
    if kept is not None:
        axes[0].set_title(f"kept iteration {kept}" if title is None else title)
    elif title is not None:
        axes[0].set_title(title)
    return _save(fig, path)


def confusion_matrix(matrix, labels: Sequence[str], path=None, *, normalize: bool = False,
                     title: Optional[str] = None):
    """A heat map of a confusion matrix: rows the reference labels, columns the predicted
    ones, each cell annotated with its count (or, with ``normalize``, its share of the row).
    ``matrix`` and ``labels`` are those of :meth:`Model.evaluate` (``confusion`` and
    ``confusion_labels``) or of scikit-learn's ``confusion_matrix``."""
    rows = [list(r) for r in matrix]
    n = len(labels)
    if len(rows) != n or any(len(r) != n for r in rows):
        raise ValueError("the matrix must be square, one row and column per label")
    data = rows
    if normalize:
        data = [[c / sum(r) if sum(r) else 0.0 for c in r] for r in rows]
    side = max(3.0, 0.45 * n + 1.5)
    fig = _figure(figsize=(side + 1.0, side))
    ax = fig.subplots()
    im = ax.imshow(data, cmap="Blues", gid="cells")
    fig.colorbar(im, ax=ax)
    ax.set_xticks(range(n), labels=list(labels), rotation=90)
    ax.set_yticks(range(n), labels=list(labels))
    ax.set_xlabel("predicted")
    ax.set_ylabel("reference")
    top = max((max(r) for r in data), default=0)
    for i in range(n):
        for j in range(n):
            v = data[i][j]
            if v:
                text = f"{v:.2f}" if normalize else str(v)
                ax.text(j, i, text, ha="center", va="center", fontsize=7,
                        color="white" if v > top / 2 else "black")
    if title is not None:
        ax.set_title(title)
    return _save(fig, path)


def f1_bars(figures: Dict[str, Any], path=None, *, chunks: bool = False,
            title: Optional[str] = None):
    """Horizontal bars of each label's F1 from :meth:`Model.evaluate`'s figures (with
    ``chunks``, of each chunk type's), each bar annotated with its support (reference count),
    and the macro and weighted F1 as vertical lines."""
    part = figures["chunks"] if chunks else figures
    if part is None:
        raise ValueError("the labels are not chunk tags: no chunk figures")
    items = part["types"] if chunks else part["labels"]
    names = list(items)
    f1 = [items[k]["f1"] if items[k]["f1"] == items[k]["f1"] else 0.0 for k in names]
    support = [items[k]["support"] if "support" in items[k] else items[k]["reference"]
               for k in names]
    fig = _figure(figsize=(6.4, max(2.5, 0.3 * len(names) + 1.2)))
    ax = fig.subplots()
    bars = ax.barh(range(len(names)), f1, color="tab:blue", gid="f1")
    ax.set_yticks(range(len(names)), labels=names)
    ax.invert_yaxis()
    ax.set_xlim(0, 1.15)
    ax.set_xlabel("F1")
    for b, s in zip(bars, support):
        ax.text(b.get_width() + 0.01, b.get_y() + b.get_height() / 2, f"n={s}", va="center",
                fontsize=7)
    for key, style in (("macro", ":"), ("weighted", "--")):
        avg = part.get(key)
        if avg is not None:
            ax.axvline(avg["f1"], linestyle=style, color="grey", label=f"{key} F1 {avg['f1']:.3f}",
                       gid=key)
    if ax.get_legend_handles_labels()[0]:
        ax.legend(loc="lower right", fontsize=7)
    if title is not None:
        ax.set_title(title)
    return _save(fig, path)
