"""Ctrl-C during training, sent from outside the process: the host's own handling applies (its
handler runs; what it raises stops training after the current iteration and is raised by
train), and the handler is still the host's afterwards."""

import json
import os
import signal
import subprocess
import sys
import time

import pytest

SCRIPT = """
import os, signal, sys, time, tarvik
sys.path.insert(0, sys.argv[1])
from conftest import read_sequences, EXAMPLES
kind, log, iters = sys.argv[2], sys.argv[3], int(sys.argv[4])
training = False
calls = []
def quiet(sig, frame):
    calls.append(training)
def raising(sig, frame):
    raise RuntimeError("host stop")
handler = {"default": signal.default_int_handler, "raising": raising, "quiet": quiet}[kind]
signal.signal(signal.SIGINT, handler)
seqs = read_sequences(EXAMPLES / "train.txt", 100)
def outcome(call):
    try:
        return "returned " + repr(call())
    except BaseException as e:
        return "raised " + type(e).__name__ + " " + str(e)
def wait(d):
    # A handler that raises nothing: the third iteration waits for it, so that the
    # interrupt surely comes while training runs.
    deadline = time.time() + 60
    while d["iteration"] == 3 and not calls and time.time() < deadline:
        time.sleep(0.01)
def train():
    global training
    training = True
    try:
        model = tarvik.train(seqs, str(EXAMPLES / "chunking.pat"), max_iter=iters, stop_window=0,
                             stop_eps=0.0, log=log, callback=wait if kind == "quiet" else None)
    finally:
        training = False
    return model.tag([["He", "PRP"]])
print(outcome(train))
print(signal.getsignal(signal.SIGINT) is handler)
# The next interrupt is the host's again.
print(outcome(lambda: os.kill(os.getpid(), signal.SIGINT)))
print(calls)
"""

CASES = [
    # handler, iterations asked, what train gives, stop reason, what a later interrupt gives,
    # the handler's calls (whether training ran at each)
    ("default", 300, "raised KeyboardInterrupt ", "interrupted by the user",
     "raised KeyboardInterrupt ", "[]"),
    ("raising", 300, "raised RuntimeError host stop", "interrupted by the user",
     "raised RuntimeError host stop", "[]"),
    ("quiet", 40, "returned ['B-NP']", "maximum iterations", "returned None", "[True, False]"),
]


@pytest.mark.parametrize("kind,iters,trained,reason,later,calls", CASES, ids=[c[0] for c in CASES])
def test_interrupt_during_training(tmp_path, kind, iters, trained, reason, later, calls):
    log = tmp_path / "train.log"
    proc = subprocess.Popen([sys.executable, "-c", SCRIPT, os.path.dirname(__file__), kind, str(log),
                             str(iters)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        # Once the first iteration has ended.
        deadline = time.time() + 120
        while not (log.exists() and log.read_text().count("\n") >= 1):
            assert proc.poll() is None and time.time() < deadline, proc.communicate()
            time.sleep(0.005)
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=300)
    finally:
        proc.kill()
    assert (proc.returncode, err) == (0, "")
    assert out.splitlines() == [trained, "True", later, calls]
    logged = [json.loads(line) for line in log.read_text().splitlines()]
    assert logged[-1]["stopped"] == reason
    done = [d["iteration"] for d in logged[:-1]]
    assert done == list(range(1, len(done) + 1))
    assert len(done) == iters if kind == "quiet" else len(done) < iters
