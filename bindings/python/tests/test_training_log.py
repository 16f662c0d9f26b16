"""train --log and --keep-best through the package: the log parsed back, the model kept."""

import json

import pytest

import tarvik


def test_log_keep_best_and_callback(train_seqs, test_seqs, patterns, tmp_path):
    seen = []
    log = tmp_path / "train.log"
    model = tarvik.train(train_seqs[:60], patterns, max_iter=10, stop_window=0, devel=test_seqs[:40],
                         keep_best=True, log=log, callback=seen.append)
    lines = [json.loads(l) for l in log.read_text().splitlines()]
    iters, last = lines[:-1], lines[-1]
    assert [d["iteration"] for d in iters] == list(range(1, 11))
    for d, cb in zip(iters, seen):
        assert set(d) == {"iteration", "objective", "train_error", "dev_error", "active", "seconds"}
        assert d["train_error"] is None
        # The callback gets the same figures under the same keys.
        for key in ("iteration", "train_error", "dev_error", "active"):
            assert cb[key] == d[key], key
        assert cb["objective"] == d["objective"]
        assert cb["dev_error"] == cb["error"]
    best = min(iters, key=lambda d: d["dev_error"])  # the first of the lowest
    assert last == {"stopped": "maximum iterations", "kept_iteration": best["iteration"]}
    # The model kept labels the development data with the error logged for its iteration
    # (check figures leave out references the model does not know; training counts them).
    figures = model.evaluate(test_seqs[:40])
    if figures["unknown_references"] == 0:
        assert figures["token_error"] == best["dev_error"]
    again = tarvik.train(train_seqs[:60], patterns, max_iter=best["iteration"], stop_window=0,
                         devel=test_seqs[:40])
    assert again.to_string() == model.to_string()


def test_keep_best_needs_devel(train_seqs, patterns):
    with pytest.raises(tarvik.Error, match=r"^--keep-best needs a development set \(--devel\)$"):
        tarvik.train(train_seqs[:10], patterns, max_iter=1, keep_best=True)
