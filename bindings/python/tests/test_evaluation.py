"""Model.evaluate's counts, averages and confusion matrices against scikit-learn, the folds
of cross_validate against the command's, and the pictures' data against their sources."""

import json
import subprocess
import sys

import pytest

import sklearn_ref
import tarvik

np = pytest.importorskip("numpy")


def flatten(model, seqs):
    ref, prd = [], []
    for seq, pred in zip(seqs, model.tag_many([[t[:-1] for t in s] for s in seqs])):
        for tok, p in zip(seq, pred):
            if tok[-1] in model.labels:
                ref.append(tok[-1])
                prd.append(p)
    return ref, prd


@pytest.mark.parametrize("ignore", [(), ("O",), ("O", "B-NP")])
def test_evaluate_against_sklearn(model, test_seqs, ignore):
    if not sklearn_ref.available():
        pytest.skip("scikit-learn is not installed")
    fig = model.evaluate(test_seqs, ignore=ignore)
    ref, prd = flatten(model, test_seqs)
    labels = model.labels
    kept = [l for l in labels if l in set(ref) | set(prd) and l not in ignore]
    want = sklearn_ref.figures(ref, prd, labels, kept, display=fig["confusion"])
    cm = np.array(want["confusion"])
    assert fig["confusion_labels"] == labels
    assert isinstance(fig["confusion"], np.ndarray)
    np.testing.assert_array_equal(fig["confusion"], cm)
    # Directly usable by scikit-learn's display.
    assert want["display"] == want["confusion"]
    for i, name in enumerate(labels):
        d = fig["labels"][name]
        assert (d["support"], d["predicted"], d["correct"]) == (cm[i].sum(), cm[:, i].sum(), cm[i, i])
    for avg in ("macro", "weighted"):
        got = fig[avg]
        assert [got["precision"], got["recall"], got["f1"]] == pytest.approx(want[avg], abs=1e-12)
        assert got["count"] == len(kept)
        assert got["support"] == sum(fig["labels"][l]["support"] for l in kept)


def test_evaluate_chunk_figures(model, test_seqs):
    c = model.evaluate(test_seqs)["chunks"]
    types = list(c["types"])
    assert c["confusion_labels"] == types + ["(none)"]
    conf = c["confusion"]
    for i, t in enumerate(types):
        d = c["types"][t]
        assert conf[i, i] == d["correct"]
        assert conf[i].sum() == d["reference"]
        assert conf[:, i].sum() == d["predicted"]
    f1 = [c["types"][t]["f1"] for t in types if c["types"][t]["reference"] + c["types"][t]["predicted"]]
    assert c["macro"]["f1"] == pytest.approx(sum(f1) / len(f1))


def test_evaluate_ignore_unknown(model, test_seqs):
    with pytest.raises(tarvik.Error, match="--ignore: 'Q' is neither a label of the model nor a chunk type"):
        model.evaluate(test_seqs, ignore=["Q"])


def test_folds_rule():
    assert tarvik.evaluation.folds(7, 3) == [0, 1, 2, 0, 1, 2, 0]
    assert tarvik.evaluation.folds(6, 2, ["a", "b", "a", "c", "c", "d"]) == [0, 1, 0, 0, 0, 1]
    with pytest.raises(ValueError):
        tarvik.evaluation.folds(2, 3)


def test_cross_validate_same_models_as_command(cli, tmp_path, train_seqs):
    seqs = train_seqs[:24]
    data = tmp_path / "data"
    data.write_text("".join("".join(" ".join(t) + "\n" for t in s) + "\n" for s in seqs))
    pat = tmp_path / "pat"
    pat.write_text("u:w=%x[0,0]\nu:p=%x[0,1]\nb\n")
    groups = [str(i // 3) for i in range(24)]
    (tmp_path / "groups").write_text("\n".join(groups) + "\n")
    folder = tmp_path / "folds"
    folder.mkdir()
    res = cli("train", "-x", 3, "--groups", tmp_path / "groups", "--fold-models", folder,
              "-p", pat, "-i", 3, "-t", 1, data)
    cv = tarvik.cross_validate(seqs, str(pat), k=3, groups=groups, max_iter=3)
    assert len(cv["folds"]) == 3
    for k, f in enumerate(cv["folds"]):
        assert f["model"].to_string() == (folder / f"fold-{k + 1}.mdl").read_text()
    rows = [l.split() for l in res.stderr.decode().splitlines() if l[:8].strip().isdigit() and len(l.split()) == 7]
    assert [float(r[3].rstrip("%")) for r in rows] == [round(f["token_error"], 2) for f in cv["folds"]]
    assert [float(r[5]) for r in rows] == [round(f["weighted"]["f1"], 4) for f in cv["folds"]]
    te = [f["token_error"] for f in cv["folds"]]
    assert cv["token_error"]["mean"] == pytest.approx(np.mean(te))
    assert cv["token_error"]["sd"] == pytest.approx(np.std(te, ddof=1))
    assert cv["chunk_f1"]["mean"] == pytest.approx(np.mean([f["chunks"]["f1"] for f in cv["folds"]]))


def test_plot_module_does_not_import_matplotlib():
    code = "import tarvik, tarvik.plot, sys; print('matplotlib' in sys.modules)"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "False"


@pytest.fixture
def agg():
    mpl = pytest.importorskip("matplotlib")
    mpl.use("Agg")
    return mpl


def test_training_curves(agg, tmp_path, train_seqs, test_seqs, patterns):
    log = tmp_path / "log"
    tarvik.train(train_seqs[:40], patterns, max_iter=6, stop_window=0, devel=test_seqs[:20],
                 keep_best=True, log=log)
    rows = [json.loads(l) for l in log.read_text().splitlines()]
    iters = rows[:-1]
    fig = tarvik.plot.training_curves(log, tmp_path / "curves.png")
    assert (tmp_path / "curves.png").stat().st_size > 0
    ax_obj, ax_err, ax_act = fig.axes
    def line(ax, gid):
        (l,) = [l for l in ax.lines if l.get_gid() == gid]
        return list(l.get_xdata()), list(l.get_ydata())
    x = [d["iteration"] for d in iters]
    assert line(ax_obj, "objective") == (x, [d["objective"] for d in iters])
    assert line(ax_err, "dev_error") == (x, [d["dev_error"] for d in iters])
    assert not [l for l in ax_err.lines if l.get_gid() == "train_error"]  # null in the log
    assert line(ax_act, "active") == (x, [d["active"] for d in iters])
    for ax in fig.axes:
        assert line(ax, "kept")[0] == [rows[-1]["kept_iteration"]] * 2
    # The same from the objects in memory, and as SVG.
    fig2 = tarvik.plot.training_curves(rows, tmp_path / "curves.svg")
    assert line(fig2.axes[0], "objective") == line(ax_obj, "objective")
    assert (tmp_path / "curves.svg").read_text().lstrip().startswith("<?xml")


def test_confusion_and_f1_pictures(agg, tmp_path, model, test_seqs):
    fig = model.evaluate(test_seqs, ignore=["O"])
    pic = tarvik.plot.confusion_matrix(fig["confusion"], fig["confusion_labels"], tmp_path / "c.png")
    (img,) = pic.axes[0].images
    np.testing.assert_array_equal(np.asarray(img.get_array()), fig["confusion"])
    assert [t.get_text() for t in pic.axes[0].get_xticklabels()] == fig["confusion_labels"]
    cells = {(round(t.get_position()[1]), round(t.get_position()[0])): t.get_text() for t in pic.axes[0].texts}
    assert cells == {(i, j): str(v) for (i, j), v in np.ndenumerate(fig["confusion"]) if v}
    bars = tarvik.plot.f1_bars(fig, tmp_path / "f1.svg")
    ax = bars.axes[0]
    names = list(fig["labels"])
    f1 = [fig["labels"][n]["f1"] for n in names]
    assert [p.get_width() for p in ax.patches] == [v if v == v else 0.0 for v in f1]
    assert [t.get_text() for t in ax.texts] == [f"n={fig['labels'][n]['support']}" for n in names]
    (macro,) = [l for l in ax.lines if l.get_gid() == "macro"]
    assert macro.get_xdata()[0] == fig["macro"]["f1"]
    chunk = tarvik.plot.f1_bars(fig, chunks=True)
    assert [p.get_width() for p in chunk.axes[0].patches] == [d["f1"] for d in fig["chunks"]["types"].values()]


def test_evaluate_equals_counts_tables(cli, model, model_file, test_seqs, tmp_path):
    """The counts and averages label --check --ignore O prints, rendered from the figures."""
    path = tmp_path / "check.txt"
    path.write_text("".join("".join(" ".join(t) + "\n" for t in s) + "\n" for s in test_seqs))
    err = cli("label", "-m", model_file, "--check", "--ignore", "O", path).stderr.decode()
    fig = model.evaluate(test_seqs, ignore=["O"])

    def table(title, head, rows, avg):
        def row(name, n, p, c, pr, rc, f1):
            z = [0.0 if v != v else v for v in (pr, rc, f1)]
            return f"    {name:<12s} {n:10d} {p:10d} {c:10d} {z[0]:10.4f} {z[1]:10.4f} {z[2]:10.4f}"
        out = [title, f"    {head:<12s} {'reference':>10s} {'predicted':>10s} {'correct':>10s} "
                      f"{'precision':>10s} {'recall':>10s} {'F1':>10s}"]
        for name, d in rows:
            out.append(row(name, d.get("support", d.get("reference")), d["predicted"], d["correct"],
                           d["precision"], d["recall"], d["f1"]))
        for key in ("macro", "weighted"):
            a = avg[key]
            kept = [d for n, d in rows if n != "O" and d.get("support", d.get("reference")) + d["predicted"]]
            out.append(row(f"{key} avg", a["support"], sum(d["predicted"] for d in kept),
                           sum(d["correct"] for d in kept), a["precision"], a["recall"], a["f1"]))
        return out

    want = table("* Per label counts and averages (averages without O)", "label",
                 [(l, fig["labels"][l]) for l in model.labels], fig)
    c = fig["chunks"]
    want += table("* Per chunk type counts and averages", "type", list(c["types"].items()), c)
    lines = err.splitlines()
    at = lines.index(want[0])
    assert lines[at:at + len(want)] == want
