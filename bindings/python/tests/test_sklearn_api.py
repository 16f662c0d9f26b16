"""The scikit-learn style estimator (tarvik.sklearn_api), development sets in each form,
the metrics and scorers, the fitted attributes and pickling."""

import json
import pickle
import warnings

import pytest

import tarvik
from tarvik import metrics, scorers
from tarvik import sklearn_api as skl
from conftest import write_sequences


def features(sent, i):
    word, pos = sent[i][0], sent[i][1]
    f = {"bias": 1.0, "word": word.lower(), "suffix": word[-2:], "title": word.istitle(),
         "pos": pos, "len": len(word) / 4}
    f["prev"] = {"pos": sent[i - 1][1]} if i else {"bos": True}
    return f


def dicts(seqs):
    return [[features(s, i) for i in range(len(s))] for s in seqs]


def labels(seqs):
    return [[tok[-1] for tok in s] for s in seqs]


def attr_name(name):
    return name.replace("\\", "\\\\").replace(":", "\\:")


def attr_lines(X, y):
    """The attribute file the command reads for dict tokens."""
    def flat(d, prefix=""):
        for k, v in d.items():
            if isinstance(v, dict):
                yield from flat(v, prefix + k + ":")
            elif isinstance(v, str):
                yield attr_name(f"{prefix}{k}:{v}")
            else:
                yield attr_name(prefix + k) + ":" + repr(float(v))
    out = []
    for x, labs in zip(X, y):
        for tok, lab in zip(x, labs):
            out.append("\t".join([lab, *flat(tok)]))
        out.append("")
    return "\n".join(out) + "\n"


@pytest.fixture(scope="module")
def sets(train_seqs, test_seqs):
    return (dicts(train_seqs[:60]), labels(train_seqs[:60]), dicts(test_seqs[:30]),
            labels(test_seqs[:30]))


@pytest.fixture(scope="module")
def files(tmp_path_factory, sets):
    X, y, Xd, yd = sets
    d = tmp_path_factory.mktemp("attr")
    (d / "train.txt").write_text(attr_lines(X, y))
    (d / "dev.txt").write_text(attr_lines(Xd, yd))
    return d


def same(text, other):
    """Whether two model texts are equal (without a diff of megabytes on failure)."""
    return text == other


def command_dev_errors(cli, tmp_path, train, dev, *switches):
    log = tmp_path / "cmd.log"
    model = tmp_path / "cmd.mdl"
    cli("train", "-t", 1, "-i", 4, "--log", log, "-d", dev, *switches, train, model)
    rows = [json.loads(line) for line in log.read_text().splitlines()]
    return [r["dev_error"] for r in rows if "iteration" in r], model.read_text()


# ---- Parameters ---------------------------------------------------------------------

# The estimator's options as Tarvik's: the model is the one tarvik.CRF trains with them.
LBFGS = dict(attributes=True, pairs="seen", l1=0.0, l2=2.0, stop_window=0, obj_window=10,
             stop_eps=1e-5, history=6, max_linesearch=20)
ONLINE = dict(attributes=True, pairs="seen", l1=0.0, stop_window=0)
L2SGD = dict(ONLINE, l2=2.0, obj_window=10, stop_eps=1e-6)
MAPPED = [
    ("defaults", {}, LBFGS),
    ("tutorial", dict(algorithm="lbfgs", c1=0.1, c2=0.1), dict(LBFGS, l1=0.1, l2=0.2)),
    ("all pairs", dict(all_possible_states=True, all_possible_transitions=True),
     dict(LBFGS, pairs="all")),
    ("l-bfgs settings", dict(num_memories=3, period=2, delta=1e-3, max_linesearch=5,
                             linesearch="Backtracking", epsilon=1e-5),
     dict(LBFGS, history=3, obj_window=2, stop_eps=1e-3, max_linesearch=5)),
    ("min_freq", dict(min_freq=2), dict(LBFGS, min_freq=2)),
    ("no-op", dict(keep_tempfiles=True, verbose=False), LBFGS),
    ("ap", dict(algorithm="ap", epsilon=0.0), dict(ONLINE, algorithm="ap")),
    ("pa", dict(algorithm="pa", pa_type=2, c=0.5, error_sensitive=False, averaging=False),
     dict(ONLINE, algorithm="pa", pa_type=2, aggressiveness=0.5, error_sensitive=False,
          averaging=False)),
    ("arow", dict(algorithm="arow", variance=0.5, gamma=2.0),
     dict(ONLINE, algorithm="arow", variance=0.5, gamma=2.0)),
    ("l2sgd", dict(algorithm="l2sgd", c2=0.25, period=3, delta=1e-4, calibration_eta=0.05,
                   calibration_rate=3.0, calibration_samples=20, calibration_candidates=2,
                   calibration_max_trials=5),
     dict(L2SGD, algorithm="l2sgd", l2=0.5, obj_window=3, stop_eps=1e-4, calibration_eta=0.05,
          calibration_rate=3.0, calibration_samples=20, calibration_candidates=2,
          calibration_max_trials=5)),
]


# Seen states with all transitions need the engine's --states and --transitions.
MIXED = ("seen states, all transitions", dict(all_possible_transitions=True))
if "states" in tarvik._OPTIONS:
    MAPPED.append((*MIXED, dict(LBFGS, pairs=None, states="seen", transitions="all")))


@pytest.mark.parametrize("params,options", [c[1:] for c in MAPPED], ids=[c[0] for c in MAPPED])
def test_parameters_map_onto_tarvik_options(sets, params, options):
    X, y, _, _ = sets
    got = skl.CRF(max_iterations=6, **params).fit(X, y)
    want = tarvik.CRF(**options, max_iter=6).fit(X, y)
    assert same(got.tagger_.to_string(), want.model_.to_string())


REFUSED = [
    (dict(algorithm="sgd"),
     "algorithm 'sgd' is not available; available: 'lbfgs', 'l2sgd', 'ap', 'pa', 'arow'"),
    (dict(algorithm="l-bfgs"), "algorithm 'l-bfgs' is not available; available: 'lbfgs'"),
    (dict(trainer_cls=object), "trainer_cls is not supported: Tarvik trains in its own engine"),
    (dict(pa_type=1), "parameter 'pa_type' does not apply to algorithm 'lbfgs'"),
    (dict(calibration_eta=0.1), "parameter 'calibration_eta' does not apply to algorithm 'lbfgs'"),
    (dict(algorithm="pa", c1=0.1), "parameter 'c1' does not apply to algorithm 'pa'"),
    (dict(algorithm="arow", c=0.1), "parameter 'c' does not apply to algorithm 'arow'"),
    (dict(epsilon=1e-3), "epsilon=0.001 is not supported: the gradient test is fixed at 1e-05"),
    (dict(algorithm="ap", epsilon=1e-3),
     "epsilon=0.001 is not supported: 'ap' has no test of the loss (epsilon=0)"),
    (dict(linesearch="MoreThuente"),
     "linesearch 'MoreThuente' is not available; available: 'Backtracking'"),
    (dict(max_iterations=0), "max_iterations must be at least 1"),
]


if "states" not in tarvik._OPTIONS:
    REFUSED.append((MIXED[1], "all_possible_states=False with all_possible_transitions=True "
                                "is not available"))


@pytest.mark.parametrize("params,message", REFUSED, ids=[str(c[0]) for c in REFUSED])
def test_parameters_refused_at_fit(sets, params, message):
    X, y, _, _ = sets
    crf = skl.CRF(**params)  # the constructor only keeps them, as scikit-learn wants
    with pytest.raises(ValueError) as info:
        crf.fit(X[:5], y[:5])
    assert str(info.value).startswith(message)


def test_get_set_params_and_clone():
    sklearn = pytest.importorskip("sklearn")
    from sklearn.base import clone

    crf = skl.CRF(c1=0.2, all_possible_transitions=True)
    params = crf.get_params()
    assert len(params) == 28 and params["c1"] == 0.2 and params["c2"] is None
    assert clone(crf).get_params() == params
    assert crf.set_params(c2=0.5) is crf and crf.c2 == 0.5
    with pytest.raises(ValueError, match="invalid parameter 'l2' for CRF; valid: algorithm"):
        crf.set_params(l2=1.0)
    assert repr(crf) == "CRF(all_possible_transitions=True, c1=0.2, c2=0.5)"
    del sklearn


# ---- Development sets ---------------------------------------------------------------

# Every in-memory form of a development set gives the development error of the attribute
# file the command reads, and keep_best the command's model.
def test_dict_development_sets_match_the_command(cli, tmp_path, sets, files):
    X, y, Xd, yd = sets
    want, model = command_dev_errors(cli, tmp_path, files / "train.txt", files / "dev.txt",
                                     "--attributes", "--keep-best")
    runs = {
        "devel pair": lambda cb: tarvik.CRF(max_iter=4, devel=(Xd, yd), callback=cb,
                                            keep_best=True).fit(X, y).model_,
        "fit arguments": lambda cb: tarvik.CRF(max_iter=4, callback=cb,
                                               keep_best=True).fit(X, y, Xd, yd).model_,
        "devel file": lambda cb: tarvik.CRF(max_iter=4, devel=str(files / "dev.txt"),
                                            callback=cb, keep_best=True).fit(X, y).model_,
        "train": lambda cb: tarvik.train(X, y=y, max_iter=4, devel=(Xd, yd), callback=cb,
                                         keep_best=True),
    }
    for name, run in runs.items():
        seen = []
        got = run(lambda f: seen.append(f["dev_error"]))
        assert seen == want, name
        assert same(got.to_string(), model), name


def names(d, prefix=""):
    for k, v in d.items():
        if isinstance(v, dict):
            yield from names(v, prefix + k + ":")
        else:
            yield f"{prefix}{k}:{v}" if isinstance(v, str) else prefix + k


# Attribute strings (value 1 each) as a development set of dict training data.
def test_attribute_string_development_set(cli, tmp_path, sets, files):
    X, y, Xd, yd = sets
    strings = [[list(names(tok)) for tok in x] for x in Xd]
    lines = "".join("".join("\t".join([lab, *map(attr_name, tok)]) + "\n"
                            for tok, lab in zip(x, labs)) + "\n"
                    for x, labs in zip(strings, yd))
    (tmp_path / "dev.txt").write_text(lines)
    want, _ = command_dev_errors(cli, tmp_path, files / "train.txt", tmp_path / "dev.txt",
                                 "--attributes")
    seen = []
    tarvik.CRF(max_iter=4, callback=lambda f: seen.append(f["dev_error"])).fit(
        X, y, strings, yd)
    assert seen == want


def test_column_development_sets_match_the_command(cli, tmp_path, train_seqs, test_seqs,
                                                   patterns):
    train = write_sequences(tmp_path / "train.txt", train_seqs[:60])
    dev = write_sequences(tmp_path / "dev.txt", test_seqs[:30])
    want, _ = command_dev_errors(cli, tmp_path, train, dev, "-p", patterns)
    X = [[tok[:-1] for tok in s] for s in train_seqs[:60]]
    Xd = [[tok[:-1] for tok in s] for s in test_seqs[:30]]
    for name, devel in [("labelled sequences", test_seqs[:30]),
                        ("pair", (Xd, labels(test_seqs[:30]))), ("path", dev)]:
        seen = []
        tarvik.CRF(patterns, max_iter=4, devel=devel,
                   callback=lambda f: seen.append(f["dev_error"])).fit(X, labels(train_seqs[:60]))
        assert seen == want, name


DEVEL_REFUSED = [
    ("dicts without labels", lambda X, y, Xd, yd: tarvik.CRF(devel=Xd).fit(X, y),
     tarvik.Error,
     "a development set of dict or attribute tokens is given with its labels: "
     "devel=(X_dev, y_dev)"),
    ("dicts for columns", lambda X, y, Xd, yd: tarvik.train(
        [[["a", "B"]]], devel=(Xd, yd)), tarvik.Error,
     "the development set has dict tokens, the training data columns"),
    ("counts differ", lambda X, y, Xd, yd: tarvik.CRF().fit(X, y, Xd, yd[:-1]), tarvik.Error,
     "X_dev has 30 sequences, y_dev has 29"),
    ("X_dev alone", lambda X, y, Xd, yd: skl.CRF().fit(X, y, Xd), ValueError,
     "X_dev and y_dev are given together"),
    ("twice", lambda X, y, Xd, yd: tarvik.CRF(devel=(Xd, yd)).fit(X, y, Xd, yd), ValueError,
     "a development set is given both as devel and as X_dev, y_dev"),
]


@pytest.mark.parametrize("call,exc,message", [c[1:] for c in DEVEL_REFUSED],
                         ids=[c[0] for c in DEVEL_REFUSED])
def test_development_sets_refused(sets, call, exc, message):
    with pytest.raises(exc) as info:
        call(*sets)
    assert str(info.value) == message


# ---- After fit ----------------------------------------------------------------------

def test_fitted_attributes_and_log(sets, tmp_path):
    X, y, Xd, yd = sets
    path = tmp_path / "m.crf"
    crf = skl.CRF(c1=0.05, c2=0.1, max_iterations=5, model_filename=str(path)).fit(X, y, Xd, yd)
    model = crf.tagger_
    assert isinstance(model, tarvik.Model)
    assert same(path.read_text(), model.to_string())
    assert crf.size_ == len(model.to_string().encode()) == path.stat().st_size
    assert crf.classes_ == model.labels
    assert {"word:the", "prev:pos:DT", "prev:bos", "bias", "len"} <= set(crf.attributes_)
    assert crf.num_attributes_ == len(crf.attributes_)
    assert set(a for a, _ in crf.state_features_) <= set(crf.attributes_)
    assert ("pos:DT", "B-NP") in crf.state_features_
    assert {a for t in crf.transition_features_ for a in t} <= set(crf.classes_)
    log = crf.training_log_
    assert [it["num"] for it in log.iterations] == [1, 2, 3, 4, 5]
    last = log.last_iteration
    assert last is log.iterations[-1]
    assert last["loss"] == last["objective"] and last["active_features"] > 0
    assert last["item_accuracy"] == pytest.approx(1 - last["dev_error"] / 100, abs=1e-12)
    assert last["instance_accuracy"] == pytest.approx(1 - last["sequence_error"] / 100, abs=1e-12)
    assert crf.predict_single(Xd[0]) == crf.predict(Xd)[0]
    marg = crf.predict_marginals_single(Xd[0])
    assert marg == crf.predict_marginals(Xd[:1])[0]
    assert sum(marg[0].values()) == pytest.approx(1.0)
    flat = [lab for s in yd for lab in s]
    pred = [lab for s in crf.predict(Xd) for lab in s]
    assert crf.score(Xd, yd) == sum(a == b for a, b in zip(flat, pred)) / len(flat)


@pytest.mark.parametrize("make", [skl.CRF, tarvik.CRF], ids=["sklearn_api", "tarvik"])
def test_not_fitted(make, sets):
    exceptions = pytest.importorskip("sklearn.exceptions")
    crf = make()
    for call in (lambda: crf.predict(sets[2]), lambda: crf.classes_, lambda: crf.size_,
                 lambda: crf.state_features_):
        with pytest.raises(exceptions.NotFittedError, match="^This CRF instance is not fitted"):
            call()
    assert not hasattr(crf, "classes_")
    with pytest.raises(tarvik.Error):
        crf.predict_single(sets[2][0])


def test_pickling_leaves_out_a_lambda_callback(sets):
    X, y, Xd, yd = sets
    crf = tarvik.CRF(max_iter=3, callback=lambda f: None).fit(X, y, Xd, yd)
    with pytest.warns(RuntimeWarning, match="'callback' .* cannot be pickled and is left out"):
        again = pickle.loads(pickle.dumps(crf))
    assert "callback" not in again.get_params() and "callback" in crf.get_params()
    assert again.predict(Xd) == crf.predict(Xd)
    assert again.training_log_.iterations == crf.training_log_.iterations
    # A function that pickles stays, without a warning.
    crf.set_params(callback=print)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert pickle.loads(pickle.dumps(crf)).get_params()["callback"] is print


# ---- Metrics and scorers -------------------------------------------------------------

METRICS = [
    ("flat_accuracy_score", "accuracy_score", {}),
    ("flat_precision_score", "precision_score", dict(average="macro", zero_division=0)),
    ("flat_recall_score", "recall_score", dict(average="micro")),
    ("flat_f1_score", "f1_score", dict(average="weighted", labels=["B-NP", "I-NP", "B-VP"])),
    ("flat_fbeta_score", "fbeta_score", dict(beta=0.5, average="weighted")),
    ("flat_classification_report", "classification_report", dict(digits=3)),
]


@pytest.mark.parametrize("ours,theirs,kwargs", METRICS, ids=[m[0] for m in METRICS])
def test_metrics_equal_sklearn_on_flat_lists(ours, theirs, kwargs):
    sk = pytest.importorskip("sklearn.metrics")
    y_true = [["B-NP", "I-NP", "O"], ["B-VP"], ["B-NP", "O", "B-VP", "I-NP"]]
    y_pred = [["B-NP", "O", "O"], ["B-VP"], ["I-NP", "O", "B-VP", "I-NP"]]
    flat_t = [lab for s in y_true for lab in s]
    flat_p = [lab for s in y_pred for lab in s]
    assert getattr(metrics, ours)(y_true, y_pred, **kwargs) == getattr(sk, theirs)(
        flat_t, flat_p, **kwargs)


def test_sequence_accuracy():
    assert metrics.sequence_accuracy_score([["a", "b"], ["c"], ["d"]],
                                           [["a", "b"], ["x"], ["d"]]) == 2 / 3
    assert metrics.sequence_accuracy_score([], []) == 0.0
    with pytest.raises(ValueError, match="y_true has 1 sequences, y_pred has 0"):
        metrics.sequence_accuracy_score([["a"]], [])


def test_randomized_search_with_two_jobs(sets):
    pytest.importorskip("sklearn")
    from sklearn.metrics import make_scorer
    from sklearn.model_selection import RandomizedSearchCV

    X, y, Xd, yd = sets
    crf = skl.CRF(algorithm="lbfgs", max_iterations=5)
    f1 = make_scorer(metrics.flat_f1_score, average="weighted", labels=["B-NP", "I-NP"])
    search = RandomizedSearchCV(crf, {"c1": [0.0, 0.1], "c2": [0.05, 0.5]}, n_iter=3, cv=2,
                                n_jobs=2, scoring=f1, random_state=0)
    search.fit(X, y)
    assert len(search.cv_results_["params"]) == 3
    here = skl.CRF(algorithm="lbfgs", max_iterations=5, **search.best_params_).fit(X, y)
    assert search.best_estimator_.predict(Xd) == here.predict(Xd)
    scores = {name: getattr(scorers, name)(here, Xd, yd)
              for name in ("flat_accuracy", "sequence_accuracy")}
    assert scores["flat_accuracy"] == here.score(Xd, yd)
    assert scores["sequence_accuracy"] == metrics.sequence_accuracy_score(yd, here.predict(Xd))
