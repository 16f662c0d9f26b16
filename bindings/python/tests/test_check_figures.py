"""label --check: the counts, averages and confusion table the command prints, against
scikit-learn's on the flattened reference and predicted labels of the command's own output."""

import re

import pytest

import sklearn_ref
from conftest import EXAMPLES

if not sklearn_ref.available():
    pytest.skip("scikit-learn is not installed", allow_module_level=True)

ABC = ["A", "B", "C"]
# The token decides the prediction of the three-label model: x is A, y is B, z is C.
TOKEN = {"A": "x", "B": "y", "C": "z"}


@pytest.fixture(scope="module")
def abc_model(cli, tmp_path_factory):
    d = tmp_path_factory.mktemp("abc")
    (d / "pat").write_text("u:%x[0,0]\n")
    (d / "train").write_text("x A\ny B\nz C\n\n" * 3)
    cli("train", "-1", 0, "-p", d / "pat", d / "train", d / "abc.mdl")
    return d / "abc.mdl"


def parse_output(text, labels):
    """The reference and predicted labels of each scored token line of the output."""
    ref, prd = [], []
    for line in text.splitlines():
        if not line:
            continue
        words, pred = line.rsplit("\t", 1)
        gold = words.split()[-1]
        if gold in labels:
            ref.append(gold)
            prd.append(pred)
    return ref, prd


def parse_table(err, title):
    """The rows of a counts table, name -> (reference, predicted, correct, P, R, F1)."""
    lines = err.splitlines()
    at = next(i for i, l in enumerate(lines) if l.startswith(title))
    rows = {}
    for line in lines[at + 2:]:
        if line.startswith("* "):
            break
        m = re.fullmatch(r"    (.+?) +(\d+) +(\d+) +(\d+) +([\d.]+) +([\d.]+) +([\d.]+)", line)
        assert m, line
        rows[m.group(1)] = tuple(int(x) for x in m.groups()[1:4]) + tuple(
            float(x) for x in m.groups()[4:])
    return rows


def parse_confusion(err, title):
    lines = err.splitlines()
    at = next(i for i, l in enumerate(lines) if l.startswith(title))
    head = lines[at + 1].split()
    rows = {}
    for line in lines[at + 2:]:
        if not line.startswith("    ") or line.startswith("    boundary"):
            break
        cells = line.split()
        rows[cells[0]] = [int(c) for c in cells[1:]]
    return head, rows


def check_against_sklearn(err, ref, prd, labels, ignore):
    """Every figure of the counts table and of the confusion table against scikit-learn."""
    rows = parse_table(err, "* Per label counts and averages")
    # The averages run over the labels met on either side, as scikit-learn's by default.
    kept = [l for l in labels if l in set(ref) | set(prd) and l not in ignore]
    want = sklearn_ref.figures(ref, prd, labels, kept)
    cm = want["confusion"]
    for i, name in enumerate(labels):
        nref, nprd, nok = rows[name][:3]
        assert (nref, nprd, nok) == (sum(cm[i]), sum(r[i] for r in cm), cm[i][i]), name
        assert rows[name][3:] == pytest.approx(want["labels"][i], abs=5e-5), name
    for avg, key in (("macro", "macro avg"), ("weighted", "weighted avg")):
        assert rows[key][3:] == pytest.approx(want[avg], abs=5e-5), key
        assert rows[key][0] == sum(rows[l][0] for l in kept)
    head, table = parse_confusion(err, "* Confusion matrix")
    assert head == labels + ["total"]
    assert list(table) == labels + ["total"]
    for i, name in enumerate(labels):
        assert table[name] == cm[i] + [sum(cm[i])]
    assert table["total"] == [sum(r[j] for r in cm) for j in range(len(labels))] + [sum(map(sum, cm))]
    return want


# Each case: sequences of (reference, predicted) pairs, and the labels left out.
CASES = {
    "all right": (["AA", "BB", "CC"], []),
    "absent label": (["AA", "AA", "BB"], []),
    "never predicted": (["AA", "CA", "BB"], []),
    "never right": (["AB", "BA", "CC"], []),
    "ignore one": (["AA", "AB", "BB", "CA"], ["A"]),
    "ignore two": (["AA", "AB", "BB", "CA"], ["A", "C"]),
    "ignore all seen": (["AA", "AA"], ["A"]),
    "unknown reference": (["AA", "QB", "BC"], []),
}


@pytest.mark.parametrize("name", CASES)
def test_counts_averages_confusion(cli, abc_model, tmp_path, name):
    pairs, ignore = CASES[name]
    data = tmp_path / "in"
    data.write_text("".join(f"{TOKEN[p]} {r}\n" for r, p in pairs))
    args = ["label", "-m", abc_model, "--check", "--confusion", data]
    for label in ignore:
        args += ["--ignore", label]
    res = cli(*args)
    ref, prd = parse_output(res.stdout.decode(), ABC)
    assert prd == [p for r, p in pairs if r in ABC]
    err = res.stderr.decode()
    if ignore:
        assert f"* Per label counts and averages (averages without {' '.join(ignore)})\n" in err
    check_against_sklearn(err, ref, prd, ABC, ignore)


def test_chunk_data_without_o(cli, model_file):
    """The example chunker: the weighted F1 without O, the figure tutorials report."""
    res = cli("label", "-m", model_file, "--check", "--confusion", "--ignore", "O",
              EXAMPLES / "test.txt")
    err = res.stderr.decode()
    block = err.split("* Per label statistics\n")[1].split("    (all)")[0]
    labels = [l.split()[0] for l in block.splitlines()]
    ref, prd = parse_output(res.stdout.decode(), set(labels))
    want = check_against_sklearn(err, ref, prd, labels, ["O"])
    weighted = want["weighted_f1"]
    assert parse_table(err, "* Per label counts")["weighted avg"][5] == round(weighted, 4)
