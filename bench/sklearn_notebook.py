#!/usr/bin/env python3
"""The scikit-learn style CRF tutorial on CoNLL-2000 chunking (word and POS columns), as
its users write it; only the import lines name Tarvik. It prints the flat weighted F1
without O, the classification report, marginals, the strongest state features, the
training log, the pickle's size, a joblib round trip and a randomized search over c1/c2
on a small subset (two processes), then the fit's CPU seconds and the process's peak
memory.

Usage: sklearn_notebook.py [DATA_DIR] [--no-search]
Figures of one run; interleave runs with other work when comparing.
"""
import os
import pickle
import resource
import sys
import tempfile
import time
from collections import Counter

import joblib
import scipy.stats
from sklearn.metrics import make_scorer
from sklearn.model_selection import RandomizedSearchCV

from tarvik import sklearn_api as crf_api
from tarvik import metrics


def read(path):
    seqs, cur = [], []
    with open(path, encoding="utf-8") as f:
        for line in f:
            cols = line.split()
            if cols:
                cur.append(cols)
            elif cur:
                seqs.append(cur)
                cur = []
    if cur:
        seqs.append(cur)
    return seqs


def word2features(sent, i):
    word = sent[i][0]
    postag = sent[i][1]
    features = {
        "bias": 1.0,
        "word.lower()": word.lower(),
        "word[-3:]": word[-3:],
        "word[-2:]": word[-2:],
        "word.isupper()": word.isupper(),
        "word.istitle()": word.istitle(),
        "word.isdigit()": word.isdigit(),
        "postag": postag,
        "postag[:2]": postag[:2],
    }
    if i > 0:
        word1 = sent[i - 1][0]
        postag1 = sent[i - 1][1]
        features.update({
            "-1:word.lower()": word1.lower(),
            "-1:word.istitle()": word1.istitle(),
            "-1:word.isupper()": word1.isupper(),
            "-1:postag": postag1,
            "-1:postag[:2]": postag1[:2],
        })
    else:
        features["BOS"] = True
    if i < len(sent) - 1:
        word1 = sent[i + 1][0]
        postag1 = sent[i + 1][1]
        features.update({
            "+1:word.lower()": word1.lower(),
            "+1:word.istitle()": word1.istitle(),
            "+1:word.isupper()": word1.isupper(),
            "+1:postag": postag1,
            "+1:postag[:2]": postag1[:2],
        })
    else:
        features["EOS"] = True
    return features


def sent2features(sent):
    return [word2features(sent, i) for i in range(len(sent))]


def sent2labels(sent):
    return [label for token, postag, label in sent]


def cpu():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def peak_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    search = "--no-search" not in sys.argv
    data = args[0] if args else os.path.join(os.path.dirname(__file__),
                                             "../../shared/data/conll2000")
    train_sents = read(os.path.join(data, "train.txt"))
    test_sents = read(os.path.join(data, "test.txt"))

    X_train = [sent2features(s) for s in train_sents]
    y_train = [sent2labels(s) for s in train_sents]
    X_test = [sent2features(s) for s in test_sents]
    y_test = [sent2labels(s) for s in test_sents]

    crf = crf_api.CRF(algorithm="lbfgs", c1=0.1, c2=0.1, max_iterations=100,
                      all_possible_transitions=True)
    c0, w0 = cpu(), time.time()
    crf.fit(X_train, y_train)
    fit_cpu, fit_wall = cpu() - c0, time.time() - w0

    labels = list(crf.classes_)
    labels.remove("O")
    y_pred = crf.predict(X_test)
    f1 = metrics.flat_f1_score(y_test, y_pred, average="weighted", labels=labels)
    print("flat weighted F1 without O: %.4f" % f1)
    sorted_labels = sorted(labels, key=lambda name: (name[1:], name[0]))
    print(metrics.flat_classification_report(y_test, y_pred, labels=sorted_labels, digits=3))
    print("sequence accuracy: %.4f" % metrics.sequence_accuracy_score(y_test, y_pred))

    marg = crf.predict_marginals_single(X_test[0])
    print("marginals of the first token:",
          {k: round(v, 4) for k, v in sorted(marg[0].items(), key=lambda kv: -kv[1])[:3]})
    print("top state features:")
    for (attr, label), weight in Counter(crf.state_features_).most_common(5):
        print("  %0.6f %-8s %s" % (weight, label, attr))
    print("top transitions:", Counter(crf.transition_features_).most_common(3))
    last = crf.training_log_.last_iteration
    print("training: %d iterations, loss %.2f, %d active features, %d attributes, model %d bytes"
          % (last["num"], last["loss"], last["active_features"], crf.num_attributes_, crf.size_))

    blob = pickle.dumps(crf)
    assert pickle.loads(blob).predict(X_test[:50]) == y_pred[:50]
    with tempfile.TemporaryDirectory() as tmp:
        joblib.dump(crf, os.path.join(tmp, "crf.joblib"))
        assert joblib.load(os.path.join(tmp, "crf.joblib")).predict(X_test[:50]) == y_pred[:50]
    print("pickle: %.1f MB" % (len(blob) / 1e6))
    notebook_peak = peak_mb()

    if search:
        f1_scorer = make_scorer(metrics.flat_f1_score, average="weighted", labels=labels)
        params_space = {"c1": scipy.stats.expon(scale=0.5), "c2": scipy.stats.expon(scale=0.05)}
        rs = RandomizedSearchCV(
            crf_api.CRF(algorithm="lbfgs", max_iterations=20, all_possible_transitions=True),
            params_space, cv=3, verbose=0, n_jobs=2, n_iter=4, scoring=f1_scorer,
            random_state=0)
        s0 = time.time()
        rs.fit(X_train[:1000], y_train[:1000])
        print("search: best params %s, best CV score %.4f, %.1f s"
              % (rs.best_params_, rs.best_score_, time.time() - s0))

    print("fit: %.1f s CPU, %.1f s wall" % (fit_cpu, fit_wall))
    print("peak memory: %.0f MB (before the search), %.0f MB (end)" % (notebook_peak, peak_mb()))


if __name__ == "__main__":
    main()
