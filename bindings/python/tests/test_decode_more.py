"""Constraints, probabilities and explanations against brute force and the command."""

import itertools
import math

import pytest

import tarvik


def bio_ok(labels):
    prev = "O"
    for lab in labels:
        if lab.startswith("I-") and prev[2:] != lab[2:]:
            return False
        if lab.startswith("I-") and prev == "O":
            return False
        prev = lab
    return True


@pytest.fixture(scope="module")
def short(test_inputs):
    """Sequences of one, two and three tokens cut from the test data."""
    return [test_inputs[0][:1], test_inputs[1][3:5], test_inputs[2][:3]]


def test_constrained_labels_equal_the_commands(cli, model, model_file, data_dir, test_inputs):
    out = cli("label", "-m", model_file, "-l", "--constrain", "bio", data_dir / "test-nolabel.txt").stdout.decode()
    want = [s.split("\n") for s in out.strip("\n").split("\n\n")]
    got = model.tag_many(test_inputs, threads=2, constrain="bio")
    assert got == want
    assert all(bio_ok(s) for s in got)
    assert [model.tag(s, constrain="iob2") for s in test_inputs[:5]] == got[:5]


@pytest.mark.parametrize("constrain", [None, "bio"])
def test_brute_force_over_every_labelling(model, short, constrain):
    names = model.labels
    for seq in short:
        paths = [list(p) for p in itertools.product(names, repeat=len(seq))]
        allowed = [p for p in paths if constrain is None or bio_ok(p)]
        logz = model.log_partition(seq, constrain=constrain)
        probs = {tuple(p): model.probability(seq, p, constrain=constrain) for p in paths}
        assert math.fsum(probs.values()) == pytest.approx(1.0, rel=1e-9)
        for p in paths:
            if constrain is not None and not bio_ok(p):
                assert probs[tuple(p)] == 0.0
            else:
                assert probs[tuple(p)] == pytest.approx(math.exp(model.score(seq, p) - logz), rel=1e-9)
        # The n-best list: every allowed labelling once, by score, nothing else.
        best = model.nbest(seq, len(paths) + 5, constrain=constrain)
        assert len(best) == len(allowed)
        assert sorted(tuple(l) for l, _ in best) == sorted(tuple(p) for p in allowed)
        scores = [sc for _, sc in best]
        assert scores == sorted(scores, reverse=True)
        for labels, sc in best[:20]:
            assert sc == pytest.approx(model.score(seq, labels), rel=1e-12)
        assert model.tag(seq, constrain=constrain) == best[0][0]
        # Marginals: the probabilities of the labellings through each label.
        marg = model.marginals(seq, constrain=constrain)
        for t in range(len(seq)):
            for y in names:
                want = math.fsum(pr for p, pr in probs.items() if p[t] == y)
                assert marg[t][y] == pytest.approx(want, abs=1e-9)


def test_nbest_never_returns_filler(model, test_inputs):
    seq = test_inputs[0][:1]
    Y = len(model.labels)
    paths = model.nbest(seq, Y + 8)
    assert len(paths) == Y
    assert len({tuple(l) for l, _ in paths}) == Y
    assert min(sc for _, sc in paths) > -1e300
    assert len(model.nbest(test_inputs[0][:2], 30)) == 30


def test_prob_equals_the_commands(cli, model, model_file, data_dir, test_inputs):
    out = cli("label", "-m", model_file, "-n", 2, "--prob", "--constrain", "bio", "-l",
              data_dir / "test-nolabel.txt").stdout.decode()
    lines = [l for l in out.split("\n") if l.startswith("# prob ")]
    assert len(lines) == 2 * len(test_inputs)
    for seq, i in zip(test_inputs, range(0, len(lines), 2)):
        best = model.nbest(seq, 2, constrain="bio")
        for (labels, _), line in zip(best, lines[i:i + 2]):
            assert line.count("  logZ ") == 1
            _, _, p, _, z = line.split()
            assert float(p) == pytest.approx(model.probability(seq, labels, constrain="bio"), rel=1e-12)
            assert float(z) == pytest.approx(model.log_partition(seq, constrain="bio"), rel=1e-12)


def test_explanations_add_up_and_equal_the_commands(cli, model, model_file, data_dir, test_inputs):
    for seq in test_inputs[:10]:
        for pos in model.explain(seq, 1000):
            parts = [w for _, w in pos["observations"]] + [w for _, _, w in pos["transitions"]]
            assert math.fsum(parts) == pytest.approx(pos["score"], rel=1e-12, abs=1e-12)
    out = cli("label", "-m", model_file, "-l", "--explain", 2, data_dir / "test-nolabel.txt").stdout.decode()
    want = []
    for seq in test_inputs:
        for pos in model.explain(seq, 2):
            want.append(pos["label"])
            want += [f"#\t{o}\t{w:f}" for o, w in pos["observations"]]
            want += [f"#\t{o}\t{p}>{pos['label']}\t{w:f}" for o, p, w in pos["transitions"]]
        want.append("")
    assert out.split("\n")[:-1] == want
    assert all(len(pos["observations"]) <= 2 for pos in model.explain(test_inputs[0], 2))


def test_constraints_that_allow_nothing(model, test_inputs, tmp_path):
    only_o = tmp_path / "only-o"
    only_o.write_text("^ O\nO $\n")
    seq = test_inputs[0][:2]
    with pytest.raises(tarvik.Error, match="^no labelling keeps the constraints$"):
        model.tag(seq, constrain=only_o)
    with pytest.raises(tarvik.Error, match="^sequence at index 1: no labelling keeps the constraints$"):
        model.tag_many([seq[:1], seq], constrain=only_o)
    with pytest.raises(tarvik.Error, match="no labelling keeps the constraints"):
        model.marginals(seq, constrain=only_o)
    assert model.nbest(seq, 3, constrain=only_o) == []
    assert model.log_partition(seq, constrain=only_o) == -math.inf
    assert model.probability(seq, ["O", "O"], constrain=only_o) == 0.0
    assert model.tag(seq[:1], constrain=only_o) == ["O"]
    with pytest.raises(OSError, match="cannot open constraint file"):
        model.tag(seq, constrain=tmp_path / "missing")
    bad = tmp_path / "bad"
    bad.write_text("^ Q\n")
    with pytest.raises(tarvik.Error, match=f"^unknown label 'Q'\n  at {bad}:1$"):
        model.tag(seq, constrain=bad)

def test_estimator_constraints(train_seqs, test_inputs, patterns):
    X = [[tok[:-1] for tok in s] for s in train_seqs]
    y = [[tok[-1] for tok in s] for s in train_seqs]
    crf = tarvik.CRF(patterns=patterns, constrain="bio", max_iter=4).fit(X, y)
    assert crf.get_params()["constrain"] == "bio"
    assert crf.predict(test_inputs) == crf.model_.tag_many(test_inputs, constrain="bio")
    assert crf.predict_marginals(test_inputs[:2]) == [crf.model_.marginals(x, "bio") for x in test_inputs[:2]]
