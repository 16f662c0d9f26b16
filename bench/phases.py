#!/usr/bin/env python3
"""Instructions per token of each phase of a training evaluation, from a callgrind profile,
next to the operation count of the phase.

Usage: phases.py CALLGRIND_OUT LOG DATA [--attributes | --pattern FILE]

CALLGRIND_OUT is the profile of `tarvik train -t 1 -i K ...`, LOG its standard error (the
progress lines), DATA the training file (to count tokens and observations). The figures
are divided by the tokens of DATA and by the evaluations of the objective in the run.
"""
import re
import subprocess
import sys


def inclusive(out):
    """Inclusive instructions and calls per function name (the first of equal names)."""
    text = subprocess.run(["callgrind_annotate", "--inclusive=yes", "--tree=caller",
                           "--threshold=100", out], capture_output=True, text=True,
                          check=True).stdout
    cost, calls = {}, {}
    for line in text.splitlines():
        m = re.match(r"\s*([\d,]+) \([^)]*\)\s+(\*|<)\s+\?\?\?:(.*?)( \((\d+)x\))? \[", line)
        if not m:
            continue
        name, val = m.group(3), int(m.group(1).replace(",", ""))
        if m.group(2) == "*":
            cost.setdefault(name, val)
    # Calls of a function: the sum of its callers' counts, read from the caller lines
    # just above its own line.
    block = []
    for line in text.splitlines():
        m = re.match(r"\s*([\d,]+) \([^)]*\)\s+(\*|<)\s+\?\?\?:(.*?)( \((\d+)x\))? \[", line)
        if not m:
            block = []
            continue
        if m.group(2) == "<":
            block.append(int(m.group(5) or 1))
        else:
            calls.setdefault(m.group(3), sum(block))
            block = []
    return cost, calls


def find(cost, prefix):
    for name, val in cost.items():
        if name == prefix or name.startswith(prefix + "("):
            return val
    return 0


def find_in(cost, needle):
    """The largest cost among the functions whose name holds needle: a function inlined into
    its vector-width wrapper appears only inside the wrapper's name."""
    return max((v for name, v in cost.items() if needle in name), default=0)


def data_counts(path, attributes, pattern):
    """Tokens and mean unigram observations per token (for patterns: the unigram patterns,
    each making one observation per token)."""
    toks = obs = 0
    with open(path, encoding="utf-8") as f:
        for line in f:
            cols = line.split("\t") if attributes else line.split()
            if not line.strip():
                continue
            toks += 1
            obs += len(cols) - 1
    if pattern:
        with open(pattern, encoding="utf-8") as f:
            kinds = [l[0] for l in f if l.strip() and not l.startswith("#")]
        return toks, sum(k in "Uu*" for k in kinds)
    return toks, (obs / toks if attributes else None)


def main():
    out, log, data = sys.argv[1:4]
    attributes = "--attributes" in sys.argv[4:]
    pattern = sys.argv[sys.argv.index("--pattern") + 1] if "--pattern" in sys.argv else None
    cost, calls = inclusive(out)
    logtext = open(log, encoding="utf-8").read()
    Y = int(re.search(r"nb labels:\s+(\d+)", logtext).group(1))
    iters = len(re.findall(r"^\s+\[\s*\d+\]", logtext, re.M))
    toks, uobs = data_counts(data, attributes, pattern)
    evals = calls.get("grd_gradient", 0) or 1
    per = lambda v: v / evals / toks
    fwd, bwd = find_in(cost, "grd_flfwd("), find_in(cost, "grd_flbwd(")
    fb = find(cost, "grd_flfwdbwd")
    uniexp = find(cost, "(anonymous namespace)::grd_uniexp")
    upgrad = find(cost, "grd_flupgrad") + find_in(cost, "grd_sxupgrad(")
    grad = find(cost, "grd_gradient")
    spawn = find(cost, "mth_spawnsplit")
    run = find(cost, "lbfgs_run")
    evalc = find(cost, "(anonymous namespace)::trn_eval")
    u = f"{uobs:.1f}" if uobs else "U"
    expma = find(cost, "xvm_expma")
    sxf, sxb = find(cost, "(anonymous namespace)::grd_sxfwd"), find(cost, "(anonymous namespace)::grd_sxbwd")
    norms = find(cost, "(anonymous namespace)::grd_norms")
    # With factored potentials grd_sxfwdbwd forms the unigram sums itself, then takes
    # their exponentials and runs both recursions and the norms.
    sxsums = find(cost, "grd_sxfwdbwd") - sxf - sxb - norms
    if sxsums > 0:
        sxsums -= expma - find(cost, "(anonymous namespace)::grd_sxprepare")
    rows = [
        ("score tables (unigram sums)", find(cost, "sct_fill") + max(sxsums, 0),
         f"{u}*Y adds (+ Y*Y adds u + b, exact form)"),
        ("exponentials", expma, "Y*Y exp (Y exp with --split-exp)"),
    ]
    if fwd or bwd or sxf or sxb:
        rows += [("forward", fwd + sxf, "Y*Y mul-adds + Y"),
                 ("backward", bwd + sxb, "Y*Y mul-adds + Y"),
                 ("posterior norms", norms, "2*Y")]
    else:
        rows += [("forward+backward+norms", fb, "2*Y*Y mul-adds + 4*Y")]
    rows += [
        ("unigram expectations+scatter", uniexp, f"2*Y mul + {u}*Y adds"),
        ("transition expectations+scatter", upgrad - uniexp, "3*Y*Y mul + Y*Y adds"),
        ("true-label counts", find(cost, "grd_subemp"), f"{u} + 1 adds"),
        ("loss", find(cost, "grd_logloss"), f"{u} + 1 subs + 1 log"),
        ("error column (Viterbi)", find(cost, "(anonymous namespace)::trn_evalseq"),
         "Y*Y adds+compares"),
        ("gradient fold, penalty, marks", grad - spawn, "per weight, not per token"),
        ("optimizer vector work", run - evalc, "per weight, not per token"),
    ]
    print(f"tokens {toks}, labels Y={Y}, observations per token {u}, "
          f"iterations {iters}, evaluations {evals} "
          f"({evals / max(iters, 1):.2f} per iteration, the first one included)")
    print(f"{'phase':34s} {'instr/token/eval':>17s}  operations per token")
    for name, val, ops in rows:
        print(f"{name:34s} {per(val):17.0f}  {ops}")
    print(f"{'whole evaluation (grd_gradient)':34s} {per(grad):17.0f}")
    print(f"{'whole training (lbfgs_run)':34s} {per(run):17.0f}")


if __name__ == "__main__":
    main()
