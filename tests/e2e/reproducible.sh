#!/usr/bin/env bash
# Repeated training: with the same thread count and job size, every trainer that spreads its
# sums over worker threads gives the same model file and the same progress lines on every run,
# and the same optimizer state, whose gradients in full precision show any change in the order
# of the sums even where the weights do not (RPROP moves by the gradient's sign alone).
# Three workers and jobs of two sequences, so that many jobs are taken at the same moment.
source "$(dirname "$0")/lib/common.sh" "$@"

# 200 sentences to train on, the 50 after them as development data, and a few patterns,
# one of them a bigram with an observation.
awk '/^$/{c++} c<200{print}' "$SRC/examples/train.txt" >"$WORK/train.txt"
awk '/^$/{c++} c>=200 && c<250{print}' "$SRC/examples/train.txt" | sed '/./,$!d' >"$WORK/devel.txt"
printf 'u:w=%%x[0,0]\nu:p=%%x[0,1]\nu:pp=%%x[-1,1]/%%x[0,1]\nu:pn=%%x[0,1]/%%x[1,1]\nb\n*:p=%%x[0,1]\n' >"$WORK/pat"

# progress: the progress lines of the last run, without their times.
progress() { grep '^  \[' "$WORK/err" | sed 's/ time=.*//'; }

while IFS='|' read -r name args; do
	for dev in "" "-d $WORK/devel.txt"; do
		for r in 1 2; do
			# shellcheck disable=SC2086
			run "$name ${dev:+devel }run $r" "$TARVIK" train -t 3 -j 2 -i 5 $args $dev \
				--sstate "$WORK/$r.state" -p "$WORK/pat" "$WORK/train.txt" "$WORK/$r.mdl"
			expect_rc 0
			progress >"$WORK/$r.progress"
		done
		[ "$(wc -l <"$WORK/1.progress")" -eq 5 ] || fail "progress: $(cat "$WORK/1.progress")"
		cmp -s "$WORK/1.progress" "$WORK/2.progress" ||
			fail "progress lines differ: $(diff "$WORK/1.progress" "$WORK/2.progress" | head -6)"
		cmp -s "$WORK/1.mdl" "$WORK/2.mdl" || fail "models differ"
		cmp -s "$WORK/1.state" "$WORK/2.state" || fail "optimizer states differ"
	done
done <<EOF
crf l-bfgs|-T crf -a l-bfgs
crf l-bfgs sparse|-T crf -a l-bfgs --sparse
crf l-bfgs l2|-T crf -a l-bfgs -1 0 -2 1
memm l-bfgs|-T memm -a l-bfgs
maxent l-bfgs|-T maxent -a l-bfgs
crf rprop|-T crf -a rprop
crf rprop- sparse|-T crf -a rprop- --sparse
memm rprop|-T memm -a rprop
maxent rprop|-T maxent -a rprop
EOF

finish
