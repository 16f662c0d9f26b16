"""Reads a data file (one token per line, white-space columns, blank line between
sequences) into lists of sequences of column lists, as the benchmarks feed Python."""


def read_sequences(path):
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
