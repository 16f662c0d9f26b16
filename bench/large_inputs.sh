#!/usr/bin/env bash
# Very large inputs, each handled or refused cleanly. Prints per case the exit
# status, wall time, peak resident memory and the last diagnostic line.
#   bench/large_inputs.sh [path/to/tarvik]   (default: build-harden/tarvik, built if missing)
set -uo pipefail
cd "$(dirname "$0")/.."
tarvik=${1:-build-harden/tarvik}
if [ ! -x "$tarvik" ]; then
	cmake -S . -B build-harden -DTARVIK_JAVA=OFF >/dev/null && cmake --build build-harden -j2 --target tarvik >/dev/null || exit 2
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# case NAME CMD...: runs CMD with stdout to a file, reports status, time, memory.
case_() {
	local name=$1
	shift
	/usr/bin/time -f '%e %M' -o "$work/time" "$@" >"$work/out" 2>"$work/err"
	local rc=$?
	# time writes "Command exited with non-zero status N" first on a failure.
	read -r secs kb < <(tail -1 "$work/time") || { secs=?; kb=0; }
	local last
	last=$(grep -v '^ *\[' "$work/err" | grep -v 'Command exited' | tail -1)
	printf '%-52s rc=%-3s %8ss %8s MB  %s\n' "$name" "$rc" "$secs" "$((kb / 1024))" "$last"
}

echo "== generating inputs in $work"
# Small models: raw features, and a CRF over three labels with word patterns.
printf 'u:a A\nu:b B\n\nu:a A\nu:c C\n' >"$work/raw.txt"
"$tarvik" train -i 5 "$work/raw.txt" "$work/raw.mdl" 2>/dev/null
printf 'u:w=%%x[0,0]\nu:p=%%x[-1,0]\nb\n' >"$work/words.pat"
python3 - "$work" <<'PY'
import sys, random
w = sys.argv[1]
random.seed(1)
labs = "ABC"
# Training data of a few sequences for the small CRF.
with open(f"{w}/small.txt", "w") as f:
    for s in range(200):
        for t in range(random.randint(3, 20)):
            k = random.randrange(300)
            f.write(f"w{k} {labs[k % 3]}\n")
        f.write("\n")
# A data line of 50 MB: raw-feature tokens (label mode) and the same with a label (training).
toks = " ".join(f"u:t{k % 5000}" for k in range(5_000_000))
line = (toks + " ") * (50 * 2**20 // (len(toks) + 1) + 1)
line = line[: 50 * 2**20].rsplit(" ", 1)[0]
open(f"{w}/line50.txt", "w").write(line + "\n")
open(f"{w}/line50_lbl.txt", "w").write(line + " A\n")
open(f"{w}/token50.txt", "w").write("u" + "x" * (50 * 2**20 - 1) + "\n")
# One sequence of 1,000,000 tokens, labelled.
with open(f"{w}/seq1m.txt", "w") as f:
    for t in range(1_000_000):
        k = random.randrange(300)
        f.write(f"w{k} {labs[k % 3]}\n")
# 100,000 distinct labels.
with open(f"{w}/labels100k.txt", "w") as f:
    for i in range(100_000):
        f.write(f"u:x L{i}\n\n")
# Tokens for the backtracking expression.
for n in (10_000, 100_000, 1_000_000):
    open(f"{w}/as{n}.txt", "w").write("a" * n + " A\n")
PY
"$tarvik" train -p "$work/words.pat" -i 10 "$work/small.txt" "$work/words.mdl" 2>/dev/null
cut -d' ' -f1 "$work/seq1m.txt" >"$work/seq1m_raw.txt"

echo "== cases"
printf '%-52s %-6s %9s %11s  %s\n' case status time peak "last diagnostic"
case_ "label: one line of 50 MB (5M tokens)" "$tarvik" label -m "$work/raw.mdl" "$work/line50.txt" /dev/null
case_ "label: one token of 50 MB" "$tarvik" label -m "$work/raw.mdl" "$work/token50.txt" /dev/null
case_ "train maxent: one line of 50 MB" "$tarvik" train --me -i 1 "$work/line50_lbl.txt" /dev/null
case_ "label: sequence of 1M tokens (3 labels)" "$tarvik" label -m "$work/words.mdl" "$work/seq1m_raw.txt" /dev/null
case_ "label --check: sequence of 1M tokens" "$tarvik" label -c -m "$work/words.mdl" "$work/seq1m.txt" /dev/null
case_ "label -n 4: sequence of 1M tokens" "$tarvik" label -n 4 -m "$work/words.mdl" "$work/seq1m_raw.txt" /dev/null
case_ "train l-bfgs -i 2: sequence of 1M tokens" "$tarvik" train -p "$work/words.pat" -i 2 "$work/seq1m.txt" /dev/null
case_ "train rprop -t 2 -i 2: sequence of 1M tokens" "$tarvik" train -a rprop -t 2 -p "$work/words.pat" -i 2 "$work/seq1m.txt" /dev/null
case_ "train sgd-l1 -i 1: sequence of 1M tokens" "$tarvik" train -a sgd-l1 -p "$work/words.pat" -i 1 "$work/seq1m.txt" /dev/null
case_ "train: 100,000 distinct labels" "$tarvik" train "$work/labels100k.txt" /dev/null
for n in 10000 100000 1000000; do
	for re in 'a*a*a*a*a*a*a*a*a*a*b' '^.*.*.*.*.*.*.*.*x$'; do
		printf 'u:%%t[0,0,"%s"]\n' "$re" >"$work/bt.pat"
		case_ "backtracking /$re/ on $n chars" "$tarvik" train -p "$work/bt.pat" -i 1 "$work/as$n.txt" /dev/null
	done
done
printf 'x\ny\n' >"$work/two.txt"
case_ "label -n 4000000000" "$tarvik" label -n 4000000000 -m "$work/words.mdl" "$work/two.txt" /dev/null
case_ "label -n 4294967296 (beyond 32 bits)" "$tarvik" label -n 4294967296 -m "$work/words.mdl" "$work/two.txt" /dev/null
