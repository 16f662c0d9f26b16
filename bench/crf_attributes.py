#!/usr/bin/env python3
"""CoNLL-2000 chunking with dict features in the scikit-learn wrappers' tutorial style,
through tarvik.CRF().fit(X, y) with default options: chunk F1, fit and predict times
(feature extraction included). With --write DIR it also writes the same attributes as
attribute files (train.attr, test.attr) for `tarvik train --attributes`.

Usage: crf_attributes.py [DATA_DIR] [--write DIR] [--model PATH]
"""
import os
import sys
import time

import tarvik


def read(path):
    seqs, cur = [], []
    with open(path, encoding="utf-8") as f:
        for line in f:
            cols = line.split()
            if not cols:
                if cur:
                    seqs.append(cur)
                    cur = []
                continue
            cur.append(cols)
    if cur:
        seqs.append(cur)
    return seqs


def neighbour(prefix, tok):
    word, pos = tok[0], tok[1]
    return {
        prefix + "word.lower()": word.lower(),
        prefix + "word.istitle()": word.istitle(),
        prefix + "word.isupper()": word.isupper(),
        prefix + "postag": pos,
        prefix + "postag[:2]": pos[:2],
    }


def word2features(sent, i):
    word, pos = sent[i][0], sent[i][1]
    f = {
        "bias": 1.0,
        "word.lower()": word.lower(),
        "word[-3:]": word[-3:],
        "word[-2:]": word[-2:],
        "word.isupper()": word.isupper(),
        "word.istitle()": word.istitle(),
        "word.isdigit()": word.isdigit(),
        "postag": pos,
        "postag[:2]": pos[:2],
    }
    if i > 0:
        f.update(neighbour("-1:", sent[i - 1]))
    else:
        f["BOS"] = True
    if i < len(sent) - 1:
        f.update(neighbour("+1:", sent[i + 1]))
    else:
        f["EOS"] = True
    return f


def sent2features(sent):
    return [word2features(sent, i) for i in range(len(sent))]


def escape(name):
    return name.replace("\\", "\\\\").replace(":", "\\:")


def attr_line(label, feats):
    # The dict rules: str -> key:value, bool -> key with 1/0, number -> key with its value.
    out = [label]
    for k, v in feats.items():
        if isinstance(v, str):
            out.append(escape(f"{k}:{v}"))
        elif isinstance(v, bool):
            out.append(escape(k) + (":1" if v else ":0"))
        else:
            out.append(escape(k) + ("" if float(v) == 1.0 else ":" + float(v).hex()))
    return "\t".join(out)


def main():
    args = sys.argv[1:]
    write = model_path = None
    if "--write" in args:
        i = args.index("--write")
        write = args[i + 1]
        del args[i : i + 2]
    if "--model" in args:
        i = args.index("--model")
        model_path = args[i + 1]
        del args[i : i + 2]
    data = args[0] if args else os.path.join(os.path.dirname(__file__), "../../shared/data/conll2000")
    train, test = read(os.path.join(data, "train.txt")), read(os.path.join(data, "test.txt"))
    t0 = time.time()
    X = [sent2features(s) for s in train]
    y = [[t[-1] for t in s] for s in train]
    crf = tarvik.CRF().fit(X, y)
    t1 = time.time()
    Xt = [sent2features(s) for s in test]
    pred = crf.predict(Xt)
    t2 = time.time()
    yt = [[t[-1] for t in s] for s in test]
    figs = crf.model_.evaluate(Xt, y=yt)
    print(f"fit {t1 - t0:.1f} s, predict {t2 - t1:.1f} s, total {t2 - t0:.1f} s")
    print(f"token accuracy {100 * figs['accuracy']:.2f} %, chunk F1 {100 * figs['chunks']['f1']:.2f}")
    if model_path:
        crf.model_.save(model_path)
    if write:
        os.makedirs(write, exist_ok=True)
        for name, seqs in (("train.attr", train), ("test.attr", test)):
            with open(os.path.join(write, name), "w", encoding="utf-8") as f:
                for s in seqs:
                    for i, feats in enumerate(sent2features(s)):
                        f.write(attr_line(s[i][-1], feats) + "\n")
                    f.write("\n")


if __name__ == "__main__":
    main()
