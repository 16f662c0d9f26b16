"""Shared fixtures: a slice of the example corpus, the command, and models of both."""

import os
import pathlib
import subprocess

import pytest

ROOT = pathlib.Path(os.environ.get("TARVIK_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[3]))
EXAMPLES = ROOT / "examples"


def read_sequences(path, limit=None):
    seqs, cur = [], []
    with open(path, encoding="utf-8") as f:
        for line in f:
            cols = line.split()
            if cols:
                cur.append(cols)
            elif cur:
                seqs.append(cur)
                cur = []
                if limit is not None and len(seqs) == limit:
                    break
    if cur and (limit is None or len(seqs) < limit):
        seqs.append(cur)
    return seqs


def write_sequences(path, seqs):
    with open(path, "w", encoding="utf-8") as f:
        for seq in seqs:
            for tok in seq:
                f.write(" ".join(tok) + "\n")
            f.write("\n")
    return str(path)


class Command:
    """The `tarvik` command, for the figures the package must reproduce."""

    def __init__(self, binary):
        self.binary = binary

    def __call__(self, *args, check=True):
        res = subprocess.run([self.binary, *map(str, args)], capture_output=True)
        if check and res.returncode != 0:
            raise AssertionError(f"tarvik {' '.join(map(str, args))}: {res.stderr.decode()}")
        return res


@pytest.fixture(scope="session")
def cli():
    binary = os.environ.get("TARVIK_BINARY")
    assert binary and os.access(binary, os.X_OK), "TARVIK_BINARY must name the tarvik command"
    return Command(binary)


@pytest.fixture(scope="session")
def patterns():
    return str(EXAMPLES / "chunking.pat")


@pytest.fixture(scope="session")
def train_seqs():
    return read_sequences(EXAMPLES / "train.txt", 120)


@pytest.fixture(scope="session")
def test_seqs():
    return read_sequences(EXAMPLES / "test.txt", 80)


@pytest.fixture(scope="session")
def data_dir(tmp_path_factory, train_seqs, test_seqs):
    d = tmp_path_factory.mktemp("data")
    write_sequences(d / "train.txt", train_seqs)
    write_sequences(d / "test.txt", test_seqs)
    write_sequences(d / "test-nolabel.txt", [[tok[:-1] for tok in s] for s in test_seqs])
    return d


@pytest.fixture(scope="session")
def model_file(cli, data_dir, patterns):
    path = data_dir / "cli.mdl"
    cli("train", "-p", patterns, "-t", 1, "-i", 8, data_dir / "train.txt", path)
    return path


@pytest.fixture(scope="session")
def model(model_file):
    import tarvik

    return tarvik.Model.load(model_file)


@pytest.fixture(scope="session")
def test_inputs(test_seqs):
    return [[tok[:-1] for tok in s] for s in test_seqs]
