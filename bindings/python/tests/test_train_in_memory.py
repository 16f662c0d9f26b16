"""Training hands the data to the engine in memory: a fit writes no file, even with a
temporary folder it cannot write to."""

import os
import subprocess
import sys

from conftest import EXAMPLES

# Runs in a fresh interpreter that records every file it opens for writing and every
# temporary file or folder it makes, then fits column data with pattern text and a
# development set, and dict tokens with y.
SCRIPT = r"""
import os, sys
writes = []

def hook(event, args):
    if event in ("tempfile.mkstemp", "tempfile.mkdtemp", "os.mkdir"):
        writes.append(f"{event} {args[0]}")
    elif event == "open" and isinstance(args[2], int) and \
            args[2] & (os.O_WRONLY | os.O_RDWR | os.O_CREAT):
        writes.append(f"open {args[0]}")

sys.addaudithook(hook)
import tarvik

def read(path, n):
    seqs, cur = [], []
    for line in open(path, encoding="utf-8"):
        if line.split():
            cur.append(line.split())
        elif cur:
            seqs.append(cur)
            cur = []
            if len(seqs) == n:
                break
    return seqs

train = read(sys.argv[1], 60)
devel = read(sys.argv[2], 20)
pats = tarvik.Patterns(open(sys.argv[3], encoding="utf-8").read())
model = tarvik.train(train, pats, max_iter=3, devel=devel)
assert model.tag([["He", "PRP"], ["reckons", "VBZ"]])
X = [[{"w": tok[0], "p": tok[1], "n": len(tok[0])} for tok in seq] for seq in train]
y = [[tok[-1] for tok in seq] for seq in train]
crf = tarvik.CRF(max_iter=3).fit(X, y)
assert crf.predict(X[:1])
print("\n".join(writes))
"""


def test_fit_writes_no_file(tmp_path):
    tmp = tmp_path / "tmp"
    work = tmp_path / "work"
    tmp.mkdir()
    work.mkdir()
    tmp.chmod(0o555)
    try:
        res = subprocess.run(
            [sys.executable, "-c", SCRIPT, str(EXAMPLES / "train.txt"), str(EXAMPLES / "test.txt"),
             str(EXAMPLES / "chunking.pat")],
            cwd=work, env={**os.environ, "TMPDIR": str(tmp)}, capture_output=True, text=True)
    finally:
        tmp.chmod(0o755)
    assert res.returncode == 0, res.stderr
    assert res.stdout.strip() == ""
    assert list(tmp.iterdir()) == []
    assert list(work.iterdir()) == []
