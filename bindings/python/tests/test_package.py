"""The package against the command: same models, labels, scores and figures."""

import math
import os
import signal
import subprocess
import sys
import threading

import pytest

import tarvik
from conftest import EXAMPLES, read_sequences, write_sequences


def model_bytes(model, tmp_path, name="py.mdl"):
    path = tmp_path / name
    model.save(path)
    return path.read_bytes()


# ---- Training ------------------------------------------------------------------------

# Python options and the command's switches that mean the same.
TRAIN_CASES = [
    ({}, []),
    ({"l1": 0.0, "l2": 0.01}, ["-1", "0", "-2", "0.01"]),
    ({"algorithm": "sgd-l1", "eta0": 0.5}, ["-a", "sgd-l1", "--eta0", "0.5"]),
    ({"algorithm": "rprop-", "step_inc": 1.1}, ["-a", "rprop-", "--stpinc", "1.1"]),
    ({"algorithm": "bcd"}, ["-a", "bcd"]),
    ({"model_type": "memm"}, ["-T", "memm"]),
    ({"model_type": "maxent", "history": 3}, ["-T", "maxent", "--histsz", "3"]),
    ({"compact": True, "sparse": True}, ["-c", "-s"]),
    ({"stop_window": 2, "stop_eps": 5.0}, ["-w", "2", "-e", "5"]),
    ({"min_freq": 2, "pairs": "seen"}, ["-f", "2", "--pairs", "seen"]),
    ({"algorithm": "pa", "pa_type": 2, "aggressiveness": 0.5, "error_sensitive": False,
      "averaging": False},
     ["-a", "pa", "--pa-type", "2", "--aggressiveness", "0.5", "--error-sensitive", "0",
      "--averaging", "0"]),
    ({"algorithm": "arow", "variance": 0.5, "gamma": 2.0},
     ["-a", "arow", "--variance", "0.5", "--gamma", "2"]),
    ({"algorithm": "l2sgd", "calibration_eta": 0.05, "calibration_rate": 3.0,
      "calibration_samples": 20, "calibration_candidates": 2, "calibration_max_trials": 5},
     ["-a", "l2sgd", "--calibration-eta", "0.05", "--calibration-rate", "3",
      "--calibration-samples", "20", "--calibration-candidates", "2",
      "--calibration-max-trials", "5"]),
]


@pytest.mark.parametrize("options,switches", TRAIN_CASES, ids=[str(c[0]) for c in TRAIN_CASES])
def test_train_writes_the_commands_model(cli, data_dir, patterns, train_seqs, tmp_path, options, switches):
    cli("train", "-p", patterns, "-t", 1, "-i", 4, *switches, data_dir / "train.txt", tmp_path / "cli.mdl")
    model = tarvik.train(train_seqs, patterns, max_iter=4, **options)
    assert model_bytes(model, tmp_path) == (tmp_path / "cli.mdl").read_bytes()


def test_train_sources_give_the_same_model(cli, data_dir, patterns, train_seqs, test_seqs, tmp_path):
    cli("train", "-p", patterns, "-t", 1, "-i", 4, "-d", data_dir / "test.txt",
        data_dir / "train.txt", tmp_path / "cli.mdl")
    want = (tmp_path / "cli.mdl").read_bytes()
    with open(patterns, encoding="utf-8") as f:
        text = f.read()
    tuples = [[tuple(tok) for tok in s] for s in train_seqs]
    models = {
        "lists, devel as sequences": tarvik.train(train_seqs, patterns, max_iter=4, devel=test_seqs),
        "tuples, devel as a path": tarvik.train(tuples, patterns, max_iter=4, devel=data_dir / "test.txt"),
        "pattern text": tarvik.train(train_seqs, tarvik.Patterns(text), max_iter=4, devel=test_seqs),
        "files": tarvik.train_files(data_dir / "train.txt", patterns, max_iter=4, devel=data_dir / "test.txt"),
    }
    for name, model in models.items():
        assert model_bytes(model, tmp_path) == want, name


def test_utf8_text_trains_and_labels_as_the_command(cli, tmp_path):
    seqs = [[["été", "N"], ["à", "P"], ["Zürich", "N"]], [["naïve", "A"], ["café", "N"]],
            [["à", "P"], ["été", "N"]]] * 3
    write_sequences(tmp_path / "utf8.txt", seqs)
    (tmp_path / "utf8.pat").write_text("u:w=%x[0,0]\nu:p=%x[-1,0]\nb\n", encoding="utf-8")
    cli("train", "-p", tmp_path / "utf8.pat", "-t", 1, "-i", 6, tmp_path / "utf8.txt", tmp_path / "cli.mdl")
    model = tarvik.train(seqs, tmp_path / "utf8.pat", max_iter=6)
    assert model_bytes(model, tmp_path) == (tmp_path / "cli.mdl").read_bytes()
    assert ("u:w=Zürich", "#", "N") in {row[:3] for row in model.dump(all=True)}
    assert model.tag([["été"], ["café"]]) == ["N", "N"]


def test_progress_goes_to_the_callback_and_nowhere_else(capfd, train_seqs, patterns):
    seen = []
    tarvik.train(train_seqs, patterns, max_iter=3, callback=seen.append)
    out, err = capfd.readouterr()
    assert (out, err) == ("", "")
    assert [d["iteration"] for d in seen] == [1, 2, 3]
    for d in seen:
        assert set(d) == {"iteration", "objective", "error", "sequence_error", "active_features",
                          "seconds", "total_seconds", "train_error", "dev_error", "active"}
        assert d["objective"] > 0 and 0 <= d["error"] <= 100 and d["active_features"] > 0
    assert seen[0]["objective"] > seen[-1]["objective"]
    # An objective the trainer does not know is None.
    seen.clear()
    tarvik.train(train_seqs, patterns, max_iter=2, algorithm="sgd-l1", callback=seen.append)
    assert [d["objective"] for d in seen] == [None, None]


def test_verbose_writes_the_commands_lines(capfd, train_seqs, patterns):
    tarvik.train(train_seqs, patterns, max_iter=2, verbose=True)
    err = capfd.readouterr().err
    for line in ["* Load patterns", "* Load training data", "    nb train:    120",
                 "* Train the model with l-bfgs", "  [   2] obj=", "* Save the model"]:
        assert line in err


def test_callback_stops_or_raises(train_seqs, patterns):
    seen = []
    tarvik.train(train_seqs, patterns, callback=lambda d: seen.append(d) or len(seen) < 3)
    assert len(seen) == 3

    def boom(d):
        raise RuntimeError(f"stop at {d['iteration']}")

    with pytest.raises(RuntimeError, match="stop at 1"):
        tarvik.train(train_seqs, patterns, max_iter=5, callback=boom)


INTERRUPT_SCRIPT = """
import os, signal, sys, tarvik
sys.path.insert(0, sys.argv[1])
from conftest import read_sequences, EXAMPLES
seqs = read_sequences(EXAMPLES / "train.txt", 60)
seen = []
def interrupt(d):
    seen.append(d["iteration"])
    # The first stops training; the others, until it returns, change nothing.
    if d["iteration"] in (2, 3):
        for _ in range(3):
            os.kill(os.getpid(), signal.SIGINT)
try:
    tarvik.train(seqs, str(EXAMPLES / "chunking.pat"), max_iter=50, callback=interrupt)
    print("not interrupted")
except KeyboardInterrupt:
    print("interrupted after", seen)
# The interpreter handles the next interrupt again, and a new training runs to its end.
try:
    os.kill(os.getpid(), signal.SIGINT)
    print("no KeyboardInterrupt")
except KeyboardInterrupt:
    print("handled by Python")
seen.clear()
tarvik.train(seqs, str(EXAMPLES / "chunking.pat"), max_iter=3, callback=lambda d: seen.append(d["iteration"]))
print("next run", seen)
"""


@pytest.mark.parametrize("path,errno_,message", [
    ("/nonexistent/dir/s.state", 2, "failed to open output state file"),
    ("/dev/full", 28, "cannot write to file"),
], ids=["missing folder", "full device"])
def test_state_failure_raises_with_the_model(train_seqs, patterns, path, errno_, message):
    if not os.path.exists(os.path.dirname(path)) and path.startswith("/dev"):
        pytest.skip("no " + path)
    with pytest.raises(OSError) as info:
        tarvik.train(train_seqs[:20], patterns, max_iter=2, save_state=path)
    e = info.value
    assert (e.errno, e.filename) == (errno_, path)
    assert e.strerror.startswith(message)
    assert isinstance(e.model, tarvik.Model)
    assert len(e.model.tag([["He", "PRP"]])) == 1


def test_undecodable_input_raises_error_with_its_place(tmp_path):
    path = tmp_path / "binary.txt"
    path.write_bytes(b"u:a A\n\xff\xfe\x80 A\n")
    with pytest.raises(tarvik.Error) as info:
        tarvik.train_files(path, None)
    assert str(info.value) == (f"invalid feature: \\xff\\xfe\\x80\n  at {path}:2\n  hint: no pattern "
                               "file given (-p), so every column is read as a raw feature")


def test_interrupt_stops_after_the_iteration():
    res = subprocess.run([sys.executable, "-c", INTERRUPT_SCRIPT, os.path.dirname(__file__)],
                         capture_output=True, text=True, timeout=300)
    assert (res.returncode, res.stderr) == (0, "")
    assert res.stdout == "interrupted after [1, 2]\nhandled by Python\nnext run [1, 2, 3]\n"


# A host keeps what it set for its process: its locale (numbers with a decimal comma here),
# its umask and its interrupt handler, through training, saving, dumping and labelling, and
# the model's numbers are those of the "C" locale all the same.
HOST_DICT_DATA = ([[{"w": "he", "len": 2.5}, {"w": "runs", "len": 0.75}], [{"w": "she", "len": -0.5}]],
                  [["B-NP", "B-VP"], ["B-NP"]])
HOST_STATE_SCRIPT = """
import locale, os, re, signal, sys, tempfile, tarvik
HOST_DICT_DATA = %r
sys.path.insert(0, sys.argv[1])
from conftest import read_sequences, EXAMPLES
name = None
for cand in ("de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8"):
    try:
        name = locale.setlocale(locale.LC_ALL, cand)
        break
    except locale.Error:
        pass
if name is None:
    # No comma locale was built for this run: the host's own choice must still stay.
    name = locale.setlocale(locale.LC_ALL, "C.UTF-8")
point = locale.localeconv()["decimal_point"]
mask = 0o027
os.umask(mask)
handler = lambda sig, frame: None
signal.signal(signal.SIGINT, handler)
seqs = read_sequences(EXAMPLES / "train.txt", 40)
work = tempfile.mkdtemp()
state = os.path.join(work, "host.state")
more = {"save_state": state} if sys.argv[2] != "sgd-l1" else {}
model = tarvik.train(seqs, str(EXAMPLES / "chunking.pat"), max_iter=3, algorithm=sys.argv[2], **more)
out = os.path.join(work, "host.mdl")
model.save(out)
text = model.to_string()
dump = list(model.dump())
labels = model.tag_many([[tok[:-1] for tok in s] for s in seqs[:5]])
nbest = model.nbest([tok[:-1] for tok in seqs[0]], 2)
assert locale.setlocale(locale.LC_ALL) == name, locale.setlocale(locale.LC_ALL)
assert locale.localeconv()["decimal_point"] == point
assert os.umask(0) == mask
assert signal.getsignal(signal.SIGINT) is handler
weights = [line for line in text.splitlines() if re.fullmatch(r"[0-9]+=.*", line)]
assert weights and not any("," in w for w in weights)
assert text == open(out).read()
with open(os.path.join(sys.argv[3], "chunk.mdl"), "w") as f:
    f.write(text)
# Attribute values cross as numbers too.
with open(os.path.join(sys.argv[3], "dict.mdl"), "w") as f:
    f.write(tarvik.CRF(max_iter=3).fit(*HOST_DICT_DATA).model_.to_string())
# The state file is made by the library, with the mode the umask gives a new file.
print(point, oct(os.stat(state if more else out).st_mode & 0o777))
""" % (HOST_DICT_DATA,)


def comma_locale_dir(tmp_path_factory):
    """A folder for LOCPATH holding a locale whose decimal point is a comma, or None."""
    d = tmp_path_factory.mktemp("locale")
    try:
        subprocess.run(["localedef", "-i", "de_DE", "-f", "UTF-8", str(d / "de_DE.UTF-8")],
                       capture_output=True, timeout=120)
    except (OSError, subprocess.TimeoutExpired):
        return None
    return d if (d / "de_DE.UTF-8").exists() else None


@pytest.mark.parametrize("algorithm", ["l-bfgs", "rprop", "sgd-l1"])
def test_host_keeps_its_locale_umask_and_handler(tmp_path_factory, cli, data_dir, patterns, tmp_path,
                                                  algorithm):
    env = dict(os.environ)
    loc = comma_locale_dir(tmp_path_factory)
    if loc is not None:
        env["LOCPATH"] = str(loc)
    res = subprocess.run([sys.executable, "-c", HOST_STATE_SCRIPT, os.path.dirname(__file__), algorithm,
                          str(tmp_path)], capture_output=True, text=True, timeout=300, env=env)
    assert (res.returncode, res.stderr) == (0, ""), res.stderr
    point, mode = res.stdout.split()
    assert mode == "0o640"
    want = tarvik.CRF(max_iter=3).fit(*HOST_DICT_DATA).model_.to_string()
    assert (tmp_path / "dict.mdl").read_text() == want
    # The model of the host's locale is the model of this process.
    want = tarvik.train(read_sequences(EXAMPLES / "train.txt", 40), patterns, max_iter=3,
                        algorithm=algorithm).to_string()
    assert (tmp_path / "chunk.mdl").read_text() == want
    if loc is not None:
        assert point == ","


# ---- Labelling -----------------------------------------------------------------------

def split_blocks(text):
    return [b.split("\n") for b in text.strip("\n").split("\n\n")]


def test_labels_equal_the_commands(cli, model, model_file, data_dir, test_inputs):
    out = cli("label", "-m", model_file, "-l", data_dir / "test-nolabel.txt").stdout.decode()
    want = split_blocks(out)
    assert model.tag_many(test_inputs) == want
    assert [model.tag(s) for s in test_inputs] == want
    assert model.tag([]) == [] and model.tag_many([[], test_inputs[0]])[0] == []


def test_threads_label_as_one(model, test_inputs):
    want = model.tag_many(test_inputs, threads=1)
    assert model.tag_many(test_inputs, threads=4) == want
    results = [None] * 4

    def run(i):
        results[i] = [model.tag(s) for s in test_inputs] if i % 2 else model.tag_many(test_inputs, threads=2)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [want] * 4


def parse_scored(text, n):
    """Blocks of `label -n n -s -l`: for each sequence, n (labels, score, path scores)."""
    blocks = split_blocks(text)
    res = []
    for i in range(0, len(blocks), n):
        paths = []
        for b in blocks[i : i + n]:
            score = b[0].split()[2]
            labels = [ln.split("\t")[0] for ln in b[1:]]
            path = [ln.split("/")[-1] for ln in b[1:]]
            paths.append((labels, score, path))
        res.append(paths)
    return res


def test_nbest_equals_the_commands(cli, model, model_file, data_dir, test_inputs):
    out = cli("label", "-m", model_file, "-n", 3, "-s", "-l", data_dir / "test-nolabel.txt").stdout.decode()
    want = parse_scored(out, 3)
    got = [model.nbest(s, 3) for s in test_inputs]
    assert [[(l, f"{sc:f}") for l, sc in paths] for paths in got] == [[(l, sc) for l, sc, _ in p] for p in want]
    # The best path's score, and the score of each listed path.
    for seq, paths in zip(test_inputs[:10], got):
        assert model.nbest(seq, 1) == paths[:1]
        for labels, sc in paths:
            assert model.score(seq, labels) == pytest.approx(sc, rel=1e-12)


@pytest.fixture(scope="module")
def memm_file(cli, data_dir, patterns):
    path = data_dir / "memm.mdl"
    cli("train", "-T", "memm", "-p", patterns, "-t", 1, "-i", 5, data_dir / "train.txt", path)
    return path


@pytest.mark.parametrize("kind", ["crf", "memm"])
def test_marginals_equal_the_commands(cli, kind, model_file, memm_file, data_dir, test_inputs):
    path = model_file if kind == "crf" else memm_file
    model = tarvik.Model.load(path)
    out = cli("label", "-m", path, "--marginals", "-l", data_dir / "test-nolabel.txt").stdout.decode()
    for seq, rows in zip(test_inputs, split_blocks(out)):
        marg = model.marginals(seq)
        assert [[f"{y}:{m[y]:.6f}" for y in model.labels] for m in marg] == [r.split("\t")[1:] for r in rows]
        for m in marg:
            assert list(m) == model.labels
            assert math.fsum(m.values()) == pytest.approx(1.0, abs=1e-9)
    np = pytest.importorskip("numpy")
    arr = model.marginals_array(test_inputs[0])
    assert arr.shape == (len(test_inputs[0]), len(model.labels))
    assert np.allclose(arr[3], [model.marginals(test_inputs[0])[3][y] for y in model.labels])


def test_force_equals_the_commands(cli, model, model_file, test_seqs, test_inputs, tmp_path):
    # Every third position keeps its reference label; "?" is unknown to the model: free.
    partial = [[tok[-1] if t % 3 == 0 else None for t, tok in enumerate(s)] for s in test_seqs]
    rows = [[tok[:-1] + [lab or "?"] for tok, lab in zip(s, p)] for s, p in zip(test_seqs, partial)]
    write_sequences(tmp_path / "force.txt", rows)
    out = cli("label", "-m", model_file, "--force", "-l", tmp_path / "force.txt").stdout.decode()
    got = [model.force(s, p) for s, p in zip(test_inputs, partial)]
    assert got == split_blocks(out)
    for labels, p in zip(got, partial):
        assert all(q is None or q == lab for q, lab in zip(p, labels))
    # Nothing imposed is the best path.
    assert model.force(test_inputs[0], [None] * len(test_inputs[0])) == model.tag(test_inputs[0])


def check_lines(figures, labels):
    """The report of label --check, written from the figures."""
    lines = []
    if figures["unknown_references"]:
        lines.append(f"warning: {figures['unknown_references']} reference labels unknown to the model "
                     "were not scored (first: 'B-UNSEEN')")
    lines += [f"    Nb sequences  : {figures['sequences']}",
             f"    Token error   : {figures['token_error']:5.2f}%",
             f"    Sequence error: {figures['sequence_error']:5.2f}%",
             "* Per label statistics"]
    rows = [(y, figures["labels"][y]) for y in labels] + [("(all)", figures["micro"])]
    for y, f in rows:
        lines.append(f"    {y:<6s}  Pr={f['precision']:.2f}  Rc={f['recall']:.2f}  F1={f['f1']:.2f}")
    c = figures["chunks"]
    if c is not None:
        lines.append(f"* Chunk statistics ({c['reference']} reference chunks, {c['predicted']} predicted, "
                     f"{c['correct']} correct)")
        # Fractions here, percent in the command's report.
        lines.append(f"    accuracy: {100 * c['accuracy']:6.2f}%; precision: {100 * c['precision']:6.2f}%; "
                     f"recall: {100 * c['recall']:6.2f}%; FB1: {100 * c['f1']:6.2f}")
        for name, t in c["types"].items():
            lines.append(f"    {name:<10s} precision: {100 * t['precision']:6.2f}%; "
                         f"recall: {100 * t['recall']:6.2f}%; FB1: {100 * t['f1']:6.2f}  {t['predicted']}")
    return lines


def check_part(err):
    """The lines of label --check that check_lines renders: from the counts up to the tables
    of counts and averages that follow them (test_evaluation.py checks those)."""
    lines = err.split("\n")[2:-2]
    return lines[:lines.index("* Per label counts and averages")]


# Extra sequences after the test slice: none; a reference label the model does not know,
# which counts only as a token; labels that are not chunk tags, for a model of its own.
CHECK_CASES = {
    "chunks": [],
    "unknown reference": [[["The", "DT", "B-UNSEEN"], ["end", "NN", "I-NP"]]],
}


@pytest.mark.parametrize("case", CHECK_CASES)
def test_evaluate_equals_check(cli, case, model, model_file, test_seqs, tmp_path):
    seqs = test_seqs + CHECK_CASES[case]
    write_sequences(tmp_path / "check.txt", seqs)
    err = cli("label", "-m", model_file, "--check", tmp_path / "check.txt").stderr.decode()
    want = check_part(err)
    figures = model.evaluate(seqs)
    assert check_lines(figures, model.labels) == want
    assert repr(model.evaluate(seqs, threads=3)) == repr(figures)
    assert figures["accuracy"] == figures["micro"]["precision"]
    if figures["chunks"] is not None:
        assert 0.5 < figures["chunks"]["f1"] <= 1


def test_evaluate_without_chunk_tags(cli, tmp_path):
    seqs = [[["the", "DT"], ["cat", "NN"], ["sat", "VB"]], [["a", "DT"], ["dog", "NN"]]] * 4
    write_sequences(tmp_path / "pos.txt", seqs)
    model = tarvik.train(seqs, tarvik.Patterns("u:w=%x[0,0]\nb\n"), max_iter=5)
    model.save(tmp_path / "pos.mdl")
    err = cli("label", "-m", tmp_path / "pos.mdl", "--check", tmp_path / "pos.txt").stderr.decode()
    figures = model.evaluate(seqs)
    assert figures["chunks"] is None
    assert check_lines(figures, model.labels) == check_part(err)


# ---- Models --------------------------------------------------------------------------

def test_model_round_trips(model, model_file, tmp_path):
    text = model_file.read_bytes()
    assert model_bytes(model, tmp_path) == text
    assert model.to_string().encode() == text
    again = tarvik.Model.from_string(model.to_string())
    assert again.to_string() == model.to_string()
    assert model.labels[:3] == ["B-NP", "B-PP", "I-NP"]
    # With all, dump writes every weight.
    assert model.num_features == len(list(model.dump(all=True)))


def test_image_loads_as_the_text(cli, model, model_file, test_inputs, tmp_path):
    image = tmp_path / "m.img"
    cli("update", "-m", model_file, "--image", image)
    mapped = tarvik.Model.load(image)
    assert mapped.tag_many(test_inputs) == model.tag_many(test_inputs)
    assert mapped.tag_many(test_inputs, threads=3) == model.tag_many(test_inputs)
    assert [mapped.nbest(s, 3) for s in test_inputs[:10]] == [model.nbest(s, 3) for s in test_inputs[:10]]
    assert [mapped.marginals(s) for s in test_inputs[:10]] == [model.marginals(s) for s in test_inputs[:10]]
    assert mapped.labels == model.labels and mapped.num_features == model.num_features
    # The whole model is in the image: its text and dump are the text model's.
    assert model_bytes(mapped, tmp_path) == model_file.read_bytes()
    assert list(mapped.dump(all=True)) == list(model.dump(all=True))
    # An image is mapped from its file, never read as text.
    with pytest.raises(tarvik.Error) as info:
        tarvik.Model.from_string(image.read_bytes().decode("latin-1"))
    assert str(info.value).startswith("a model image is read from a regular file only")
    damaged = bytearray(image.read_bytes())
    damaged[700] ^= 1
    (tmp_path / "bad.img").write_bytes(damaged)
    with pytest.raises(tarvik.Error) as info:
        tarvik.Model.load(tmp_path / "bad.img")
    assert str(info.value) == f"invalid model image: checksum mismatch, the file is damaged\n  at {tmp_path / 'bad.img'}"


def test_dump_equals_the_commands(cli, model, model_file):
    for switches, kw in [([], {}), (["-p", 2, "--all"], {"prec": 2, "all": True})]:
        out = cli("dump", *switches, model_file).stdout.decode()
        want = [ln.split("\t") for ln in out.split("\n") if ln]
        got = list(model.dump(**kw))
        assert [(o, p, y, float(w)) for o, p, y, w in want] == got


def test_models_are_independent(train_seqs, test_inputs, patterns, model):
    other = tarvik.train(train_seqs[:30], tarvik.Patterns("u:w=%x[0,0]\nb\n"), max_iter=3, model_type="memm")
    before = model.tag_many(test_inputs)
    other.tag_many(test_inputs)
    assert model.tag_many(test_inputs) == before
    assert other.num_features != model.num_features


def test_estimator(train_seqs, test_seqs, patterns):
    X = [[tok[:-1] for tok in s] for s in train_seqs]
    y = [[tok[-1] for tok in s] for s in train_seqs]
    crf = tarvik.CRF(patterns=patterns, max_iter=4)
    assert crf.fit(X, y) is crf
    model = tarvik.train(train_seqs, patterns, max_iter=4)
    Xt = [[tok[:-1] for tok in s] for s in test_seqs]
    yt = [[tok[-1] for tok in s] for s in test_seqs]
    assert crf.predict(Xt) == model.tag_many(Xt)
    assert crf.predict_marginals(Xt[:2]) == [model.marginals(x) for x in Xt[:2]]
    assert crf.score(Xt, yt) == pytest.approx(model.evaluate(test_seqs)["accuracy"])
    assert crf.get_params()["max_iter"] == 4
    assert "sklearn" not in sys.modules


# ---- Errors --------------------------------------------------------------------------

# Inputs the package refuses before the toolkit sees them.
INPUT_CASES = [
    (lambda m: m.tag([["a b", "NN"]]), tarvik.Error, "invalid column 'a b'"),
    (lambda m: m.tag([["", "NN"]]), tarvik.Error, "invalid column ''"),
    (lambda m: m.tag([[]]), tarvik.Error, "at least one column"),
    (lambda m: m.tag(["He PRP"]), TypeError, "a token must be a list or tuple"),
    (lambda m: m.tag([[1, 2]]), TypeError, "a column must be a str"),
    (lambda m: m.tag_many([[["a", "b"]]], threads=0), tarvik.Error, "threads must be at least 1"),
    (lambda m: m.nbest([["a", "b"]], 0), tarvik.Error, "n must be at least 1"),
    (lambda m: m.score([["a", "b"]], ["B-NP", "B-NP"]), tarvik.Error, "expected 1 labels, got 2"),
    (lambda m: m.score([["a", "b"]], ["B-XX"]), tarvik.Error, "unknown label 'B-XX'"),
    (lambda m: m.force([["a", "b"]], ["nope"]), tarvik.Error, "unknown label 'nope'"),
    (lambda m: tarvik.train([], None, frobnicate=1), TypeError, "unknown training option 'frobnicate'"),
    (lambda m: tarvik.train([], None, max_iter=1.5), TypeError, "max_iter must be an int"),
    (lambda m: tarvik.Model.load("/nonexistent/model"), FileNotFoundError, "/nonexistent/model"),
    (lambda m: tarvik.train_files("/nonexistent/data", None), FileNotFoundError, "/nonexistent/data"),
]


@pytest.mark.parametrize("call,exc,message", INPUT_CASES, ids=[c[2] for c in INPUT_CASES])
def test_bad_input_raises(model, call, exc, message):
    with pytest.raises(exc) as info:
        call(model)
    assert message in str(info.value)


def test_error_is_a_value_error():
    assert issubclass(tarvik.Error, ValueError)
    assert tarvik.Error.__module__ == "tarvik" and tarvik.Error.__name__ == "Error"


# Errors of the toolkit: the library's message, the interpreter alive afterwards.
TOOLKIT_CASES = [
    ("bad pattern", lambda m, seqs: tarvik.train(seqs, tarvik.Patterns("u:%x[0,0\n"), max_iter=1),
     tarvik.Error, "missing end of pattern: u:%x[0,0"),
    ("unknown pattern kind", lambda m, seqs: tarvik.train(seqs, tarvik.Patterns("x:%x[0,0]\n"), max_iter=1),
     tarvik.Error, "unknown pattern type 'x'"),
    ("bad model text", lambda m, seqs: tarvik.Model.from_string("#mdl#2#1\nnonsense\n"),
     tarvik.Error, "broken file, invalid reader format"),
    ("empty model text", lambda m, seqs: tarvik.Model.from_string(""), tarvik.Error, "invalid model format"),
    ("model text cut short", lambda m, seqs: tarvik.Model.from_string("#mdl#2#0\n#rdr#1/0/0\n9:u:%x[0,0],\n"),
     tarvik.Error, "invalid format"),
    ("unknown model type", lambda m, seqs: tarvik.Model.from_string("#mdl#9#0\n"),
     tarvik.Error, "invalid model format"),
    ("model without labels", lambda m, seqs: tarvik.Model.from_string("#mdl#2#0\n#rdr#0/0/0\n#qrk#0\n#qrk#0\n"),
     tarvik.Error, "cannot synchronize an empty model"),
    ("wrong column count", lambda m, seqs: m.tag([["He"], ["reckons"]]),
     tarvik.Error, "missing tokens, cannot apply pattern"),
    ("wrong column count, threads", lambda m, seqs: m.tag_many([[["He", "PRP"]], [["x"]]] * 8, threads=4),
     tarvik.Error, "missing tokens, cannot apply pattern"),
    ("bad option value", lambda m, seqs: tarvik.train(seqs, None, l1=-1.0), tarvik.Error,
     "invalid value for <--rho1>"),
    ("unknown model type", lambda m, seqs: tarvik.train(seqs, None, model_type="hmm"), tarvik.Error,
     "unknown model type 'hmm'"),
    ("listing types", lambda m, seqs: tarvik.train(seqs, None, model_type="list"), tarvik.Error,
     "unknown model type 'list'"),
    ("unknown algorithm", lambda m, seqs: tarvik.train(seqs, None, algorithm="newton"), tarvik.Error,
     "unknown algorithm 'newton'"),
    ("no data", lambda m, seqs: tarvik.train([], None), tarvik.Error, "no train data loaded"),
    ("raw feature without kind", lambda m, seqs: tarvik.train([[["x:a", "A"]]], None), tarvik.Error,
     "invalid feature: x:a"),
    ("missing pattern file", lambda m, seqs: tarvik.train(seqs, "/nonexistent/patterns"), OSError,
     "cannot open pattern file"),
]


@pytest.mark.parametrize("name,call,exc,message", TOOLKIT_CASES, ids=[c[0] for c in TOOLKIT_CASES])
def test_toolkit_errors_raise(model, train_seqs, name, call, exc, message):
    with pytest.raises(exc) as info:
        call(model, train_seqs[:20])
    assert str(info.value).startswith(message)
    assert type(info.value) is exc
    # The model still works after the error.
    assert model.tag([["He", "PRP"]]) in (["B-NP"], ["O"], ["I-NP"])


# Dict tokens are attribute data: the same model as the equivalent attribute file trained
# by the command, with one thread; a pickled estimator predicts the same. A str value names
# key:value, a nested dict key:subkey, a list or set key:item (a set in sorted order);
# NumPy's scalars are numbers.
def test_dict_tokens_match_attribute_file(tmp_path):
    import pickle
    import subprocess
    np = pytest.importorskip("numpy")
    X = [[{"w": "he", "len": 2.5, "cap": True, "n": {"p": "PRP"}, "sfx": ["e", "he"]},
          {"w": "runs", "cap": False, "k": 3, "f": np.float32(0.25), "set": {"z", "y"}}],
         [{"w": "she", "len": 0.5, "i": np.int64(4)}, {"w": "x:y", "len": 1}]]
    y = [["B-NP", "B-VP"], ["B-NP", "O"]]
    lines = ["B-NP\tw\\:he\tlen:2.5\tcap:1\tn\\:p\\:PRP\tsfx\\:e\tsfx\\:he",
             "B-VP\tw\\:runs\tcap:0\tk:3\tf:0.25\tset\\:y\tset\\:z", "",
             "B-NP\tw\\:she\tlen:0.5\ti:4", "O\tw\\:x\\:y\tlen", ""]
    (tmp_path / "a.txt").write_text("\n".join(lines) + "\n")
    subprocess.run([os.environ["TARVIK_BINARY"], "train", "--attributes", "-t", "1", "-i", "8",
                    str(tmp_path / "a.txt"), str(tmp_path / "a.mdl")], check=True,
                   capture_output=True)
    crf = tarvik.CRF(max_iter=8).fit(X, y)
    assert crf.model_.to_string() == (tmp_path / "a.mdl").read_text()
    again = pickle.loads(pickle.dumps(crf))
    assert again.predict(X) == crf.predict(X)
    with pytest.raises(ValueError, match="unknown parameter 'c2' for CRF; valid: patterns"):
        crf.set_params(c2=1.0)


# ---- The estimator across processes -------------------------------------------------
# What joblib and cross_validate(n_jobs=2, return_estimator=True) rely on: an estimator
# pickled to a fresh interpreter fits there, comes back fitted, and predicts as one fitted
# here; a fitted one sent to a fresh interpreter predicts there as here.

def token_dicts(sent):
    return [{"w": tok[0].lower(), "p": tok[1], "title": tok[0].istitle(), "len": len(tok[0]) / 4,
             "prev": {"p": sent[i - 1][1] if i else "^"}} for i, tok in enumerate(sent)]


def folds(seqs, k=2):
    X = [token_dicts(s) for s in seqs]
    y = [[tok[-1] for tok in s] for s in seqs]
    for f in range(k):
        test = [i for i in range(len(X)) if i % k == f]
        train = [i for i in range(len(X)) if i % k != f]
        yield ([X[i] for i in train], [y[i] for i in train]), ([X[i] for i in test], [y[i] for i in test])


def fit_and_score(crf, train, test):
    crf.fit(*train)
    return crf, crf.score(*test)


def predict_in_child(crf, X):
    return crf.predict(X), crf.state_features_, crf.transition_features_


def test_estimator_fits_and_predicts_in_other_processes(train_seqs):
    import multiprocessing
    import pickle
    from concurrent.futures import ProcessPoolExecutor

    cases = list(folds(train_seqs[:60]))
    crf = tarvik.CRF(max_iter=5, l1=0.1)
    # spawn: the children start from nothing but the pickles, as joblib's workers do. A
    # result that cannot be unpickled breaks the pool rather than stalling it.
    with ProcessPoolExecutor(2, mp_context=multiprocessing.get_context("spawn")) as pool:
        got = [f.result(120) for f in [pool.submit(fit_and_score, crf, train, test)
                                       for train, test in cases]]
        assert crf.model_ is None
        for (fitted, score), (train, test) in zip(got, cases):
            here = tarvik.CRF(max_iter=5, l1=0.1).fit(*train)
            assert fitted.model_.to_string() == here.model_.to_string()
            assert score == here.score(*test)
            assert repr(fitted) == repr(crf)
            there = pool.submit(predict_in_child, here, test[0]).result(120)
            assert there == (here.predict(test[0]), here.state_features_, here.transition_features_)
    assert pickle.loads(pickle.dumps(got[0][0])).predict(cases[0][1][0]) == got[0][0].predict(cases[0][1][0])


def test_joblib_dump_and_load(train_seqs, tmp_path):
    joblib = pytest.importorskip("joblib")
    X = [token_dicts(s) for s in train_seqs[:40]]
    crf = tarvik.CRF(max_iter=4).fit(X, [[tok[-1] for tok in s] for s in train_seqs[:40]])
    joblib.dump(crf, tmp_path / "crf.joblib")
    again = joblib.load(tmp_path / "crf.joblib")
    assert again.predict(X) == crf.predict(X)
    assert again.get_params() == crf.get_params()


def test_cross_validate_with_two_jobs(train_seqs):
    pytest.importorskip("joblib")
    pytest.importorskip("sklearn")
    from sklearn.base import clone
    from sklearn.model_selection import KFold, cross_validate

    seqs = train_seqs[:60]
    X = [token_dicts(s) for s in seqs]
    y = [[tok[-1] for tok in s] for s in seqs]
    crf = tarvik.CRF(max_iter=4)
    assert clone(crf).get_params() == crf.get_params()
    cv = KFold(2)
    res = cross_validate(crf, X, y, cv=cv, n_jobs=2, return_estimator=True)
    assert len(res["estimator"]) == 2
    for est, score, (train, test) in zip(res["estimator"], res["test_score"], cv.split(X)):
        here = tarvik.CRF(max_iter=4).fit([X[i] for i in train], [y[i] for i in train])
        Xt = [X[i] for i in test]
        assert est.predict(Xt) == here.predict(Xt)
        assert score == here.score(Xt, [y[i] for i in test])


# The manual's example runs as printed, from the source folder, and prints what it says.
def test_manual_example_runs():
    from conftest import ROOT

    text = (ROOT / "docs" / "manual.md").read_text(encoding="utf-8")
    section = text[text.index("## The Python interface"):]
    code = section[section.index("```python\n") + len("```python\n"):]
    code = code[:code.index("```")]
    res = subprocess.run([sys.executable, "-c", code], cwd=ROOT, capture_output=True, text=True,
                         timeout=600)
    assert res.returncode == 0, res.stderr
    labels, f1, transition = res.stdout.splitlines()
    assert "'B-NP'" in labels and "'I-NP'" in labels
    assert float(f1.split(": ")[1]) > 0.85
    assert transition.startswith("((")


# An empty attribute name is refused, as the attribute file form refuses it, rather than
# dropped; an attribute listed twice is one of value 2.
@pytest.mark.parametrize("token,message", [
    ({"": 1}, "empty attribute name"),
    ({"x": {"": 1}}, "empty attribute name under 'x'"),
    (["a", ""], "empty attribute name"),
])
def test_empty_attribute_name_refused(token, message):
    # A dict first makes the sequence one of attributes, lists of str included.
    with pytest.raises(tarvik.Error) as info:
        tarvik.CRF(max_iter=2).fit([[{"w": "b"}, token]], [["A", "B"]])
    assert str(info.value) == message


def test_attribute_twice_is_value_two():
    twice = tarvik.CRF(max_iter=4).fit([[{"v": True}, ["w", "w"]]], [["B", "A"]])
    two = tarvik.CRF(max_iter=4).fit([[{"v": True}, {"w": 2}]], [["B", "A"]])
    assert twice.model_.to_string() == two.model_.to_string()
