#!/usr/bin/env bash
# Label mode on worker threads: output, statistics and progress lines are those of one thread,
# whatever the thread count and batch size; --marginals and its refusals.
source "$(dirname "$0")/lib/common.sh" "$@"
EX=$SRC/examples
"$TARVIK" train -p "$EX/chunking.pat" -i 6 "$EX/train.txt" "$WORK/crf.mdl" 2>/dev/null
"$TARVIK" train -T memm -p "$EX/chunking.pat" -i 6 "$EX/train.txt" "$WORK/memm.mdl" 2>/dev/null
# 1050 sequences: a progress line, and many windows with small batches.
{
	for _ in 1 2 3; do cat "$EX/test.txt"; done
	awk '{print} /^$/ && ++n == 150 {exit}' "$EX/test.txt"
} >"$WORK/in"

# The crf model as an image, and a model of attribute lines (word, part of speech, the
# word's length as a value; ':' escaped).
"$TARVIK" update -m "$WORK/crf.mdl" --image "$WORK/image.mdl" 2>/dev/null
attrs() {
	awk 'NF == 0 { print ""; next }
		{ w = $1; p = $2; gsub(/:/, "\\:", w); gsub(/:/, "\\:", p)
		  printf "%s\tw=%s\tp=%s\tlen:%g\n", $3, w, p, length($1) / 4 }' "$1"
}
attrs "$EX/train.txt" >"$WORK/attr-train"
attrs "$EX/test.txt" >"$WORK/attr"
"$TARVIK" train --attributes -i 6 "$WORK/attr-train" "$WORK/attr.mdl" 2>/dev/null

# Each case: input, model, then the switches; every run is compared with its -t 1 run. The
# long input gives a progress line.
cp "$EX/test.txt" "$WORK/short"
cases=(
	"short crf"
	"short crf --score"
	"short crf --nbest 3 --score"
	"short crf --post --score --marginals"
	"short crf --marginals --label"
	"in crf --check"
	"short memm --check --score --marginals"
	"short memm --check --nbest 2"
	"short crf --nbest 2 --score --marginals"
	"short memm --nbest 2 --marginals"
	"short crf --force --score --prob"
	"short crf --constrain bio --nbest 2 --score --prob --marginals"
	"short memm --constrain iob1 --prob"
	"short crf --explain 2 --nbest 2"
	"in image --check --score"
	"short image --nbest 2 --marginals --explain 1"
	"attr attr --attributes --check --score --marginals"
	"attr attr --attributes --force --nbest 2"
)
for c in "${cases[@]}"; do
	read -r input mdl args <<<"$c"
	# shellcheck disable=SC2086
	run "$c -t 1" "$TARVIK" label -m "$WORK/$mdl.mdl" $args "$WORK/$input"
	expect_rc 0
	mv "$WORK/out" "$WORK/out1"
	mv "$WORK/err" "$WORK/err1"
	[ -s "$WORK/out1" ] || fail "no output"
	if [ "$input" = in ]; then
		grep -q '^      1000 sequences labeled' "$WORK/err1" || fail "no progress line"
	fi
	variants=("-t 3 -j 7")
	[ "$input" = in ] && variants+=("--nthread 2 --jobsize 1000")
	for t in "${variants[@]}"; do
		# shellcheck disable=SC2086
		run "$c $t" "$TARVIK" label -m "$WORK/$mdl.mdl" $args $t "$WORK/$input"
		expect_rc 0
		expect_out "$WORK/out1"
		expect_err "$WORK/err1"
	done
done

# An error in a late sequence: everything before it is written, then the error with its
# place, as on one thread.
{
	cat "$EX/test.txt"
	printf 'lonely\n\n'
	cat "$EX/test.txt"
} >"$WORK/bad"
run "error -t 1" "$TARVIK" label -m "$WORK/crf.mdl" "$WORK/bad"
expect_rc 1
expect_err_has "/bad:7523: the line has 1 column"
mv "$WORK/out" "$WORK/out1"
mv "$WORK/err" "$WORK/err1"
for t in "-t 2" "-t 3 -j 5"; do
	# shellcheck disable=SC2086
	run "error $t" "$TARVIK" label -m "$WORK/crf.mdl" $t "$WORK/bad"
	expect_rc 1
	expect_out "$WORK/out1"
	expect_err "$WORK/err1"
done

# A write failure is reported at the end as on one thread, after the progress line.
if [ -e /dev/full ]; then
	run "full -t 1" "$TARVIK" label -m "$WORK/crf.mdl" "$WORK/in" /dev/full
	expect_rc 1
	mv "$WORK/err" "$WORK/err1"
	run "full -t 2" "$TARVIK" label -m "$WORK/crf.mdl" -t 2 "$WORK/in" /dev/full
	expect_rc 1
	expect_err "$WORK/err1"
	expect_err_has "cannot write to file"
fi

# Typed at a terminal, a sequence is labelled as soon as it ends, before the next one is
# typed, as on one thread.
if command -v python3 >/dev/null; then
	printf 'He PRP\nreckons VBZ\n\n' | "$TARVIK" label -m "$WORK/crf.mdl" 2>/dev/null >"$WORK/typed"
	run terminal python3 - "$TARVIK" "$WORK/crf.mdl" <<'EOF'
import os, pty, select, subprocess, sys, time
master, slave = pty.openpty()
p = subprocess.Popen([sys.argv[1], "label", "-m", sys.argv[2], "-t", "2"], stdin=slave,
                     stdout=slave, stderr=subprocess.DEVNULL)
os.close(slave)
os.write(master, b"He PRP\nreckons VBZ\n\n")
seen, end = b"", time.time() + 20
while time.time() < end and seen.count(b"\t") < 2:
    if select.select([master], [], [], 0.2)[0]:
        seen += os.read(master, 4096)
os.write(master, b"\x04")
p.wait(20)
sys.stdout.write("".join(l + "\n" for l in seen.decode().replace("\r", "").split("\n") if "\t" in l) + "\n")
EOF
	expect_rc 0
	expect_out "$WORK/typed"
fi

# Marginals: one probability per label of the model, in model order, summing to 1; with
# --post the label is the most probable one (the first among equals).
run marginals "$TARVIK" label -m "$WORK/crf.mdl" --post --marginals -t 2 "$EX/test.txt"
expect_rc 0
awk -F'\t' 'NF == 0 { next }
	{
		n++
		if (n == 1) nf = NF
		if (NF != nf || NF < 4) { print "line " NR ": " NF " fields"; bad++; next }
		sum = 0; best = 0
		for (i = 3; i <= NF; i++) {
			split($i, kv, ":"); sum += kv[2]
			if (i == 3 || kv[2] + 0 > bestp) { bestp = kv[2] + 0; best = kv[1] }
			names = names kv[1] " "
		}
		if (sum < 1 - 1e-6 * NF || sum > 1 + 1e-6 * NF) { print "line " NR ": sum " sum; bad++ }
		if (best != $2) { print "line " NR ": best " best " label " $2; bad++ }
		if (n == 1) first = names
		else if (names != first) { print "line " NR ": labels " names; bad++ }
		names = ""
	}
	END { if (n == 0) print "no token line"; exit bad > 0 || n == 0 }' "$WORK/out" >"$WORK/check" ||
	fail "marginals: $(head -5 "$WORK/check")"
# The label field is the best path's, as without --marginals.
run plain "$TARVIK" label -m "$WORK/crf.mdl" --post "$EX/test.txt"
cut -f1,2 "$WORK/out" >"$WORK/plain"
"$TARVIK" label -m "$WORK/crf.mdl" --post --marginals "$EX/test.txt" 2>/dev/null | cut -f1,2 >"$WORK/marg"
cmp -s "$WORK/plain" "$WORK/marg" || fail "--marginals changed the labels"

# With n-best lists every path's token lines carry marginals. A crf's are those of the
# sequence, the same on every path; a memm's are given the previous label of the path, so
# its best path's equal the 1-best output's, and another path's row equals the best path's
# where the two paths have the same previous label.
"$TARVIK" label -m "$WORK/crf.mdl" --marginals "$EX/test.txt" 2>/dev/null | cut -f1,3- >"$WORK/one"
run crf-nbest "$TARVIK" label -m "$WORK/crf.mdl" --marginals -n 2 "$EX/test.txt"
expect_rc 0
for path in 0 1; do
	awk -v p=$path 'BEGIN { RS = ""; ORS = "\n\n" } (NR - 1) % 2 == p' "$WORK/out" | cut -f1,3- |
		cmp -s - "$WORK/one" || fail "crf marginals of path $path"
done
"$TARVIK" label -m "$WORK/memm.mdl" --marginals "$EX/test.txt" 2>/dev/null >"$WORK/one"
run memm-nbest "$TARVIK" label -m "$WORK/memm.mdl" --marginals -n 2 "$EX/test.txt"
expect_rc 0
awk 'BEGIN { RS = ""; ORS = "\n\n" } NR % 2' "$WORK/out" | cmp -s - "$WORK/one" ||
	fail "memm marginals of the best path"
awk -F'\t' 'BEGIN { RS = "" }
	{ n = split($0, line, "\n") }
	NR % 2 { for (t = 1; t <= n; t++) best[t] = line[t]; next }
	{
		for (t = 1; t <= n; t++) {
			split(best[t], b, "\t"); split(line[t], o, "\t")
			rb = best[t]; ro = line[t]; sub(/^[^\t]*\t[^\t]*/, "", rb); sub(/^[^\t]*\t[^\t]*/, "", ro)
			if (t == 1 || prevb == prevo) { same++; if (rb != ro) { print "seq " NR/2 " pos " t; bad++ } }
			else if (rb != ro) differ++
			prevb = b[2]; prevo = o[2]
		}
	}
	END { exit bad > 0 || same == 0 || differ == 0 }' "$WORK/out" >"$WORK/check" ||
	fail "memm marginals of the second path: $(head -3 "$WORK/check")"

for bad in "--force:--marginals cannot be used with --force"; do
	run "${bad%%:*}" "$TARVIK" label -m "$WORK/crf.mdl" --marginals ${bad%%:*} "$EX/test.txt"
	expect_rc 1
	expect_err - <<<"error: ${bad#*:}"
done
run thread-zero "$TARVIK" label -m "$WORK/crf.mdl" -t 0 "$EX/test.txt"
expect_rc 1
expect_err - <<<"error: invalid value for <--thread>"
finish
