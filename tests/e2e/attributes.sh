#!/usr/bin/env bash
# Attribute files (--attributes): values through every trainer and model type, labelling and
# check mode, located errors, and data of the other form.
source "$(dirname "$0")/lib/common.sh" "$@"

same() { cmp -s "$1" "$2" || fail "$1 and $2 differ"; }
differ() { cmp -s "$1" "$2" && fail "$1 and $2 are identical"; }

# Attribute lines from column data: the label, the word and part of speech, the word's length
# as a value, and a bias attribute written by $1 (the form under test).
attrs() {
	awk -v bias="$1" 'NF == 0 { print ""; next }
		{ printf "%s\tw=%s\tp=%s\tlen:%g%s\n", $3, $1, $2, length($1) / 4, bias }' "$2"
}
awk '{print} /^$/{c++; if(c>=20) exit}' "$SRC/examples/train.txt" >"$WORK/small.txt"
attrs '\tbias:2' "$WORK/small.txt" >"$WORK/v2.txt"
attrs '\tbias\tbias' "$WORK/small.txt" >"$WORK/twice.txt"
attrs '\tbias' "$WORK/small.txt" >"$WORK/once.txt"

# An attribute with value 2 is the attribute written twice: the same model (one thread) and
# the same labels, for every trainer and model type; the value is not ignored.
for args in "-a l-bfgs" "-a l-bfgs -1 0" "-a sgd-l1" "-a bcd" "-a bcd -s" "-a rprop" \
	"-a rprop-" "-a l-bfgs -s" "-T maxent" "-T memm"; do
	for f in v2 twice once; do
		run "train $args $f" "$TARVIK" train --attributes $args -i 6 -t 1 "$WORK/$f.txt" "$WORK/$f.mdl"
		expect_rc 0
		run "label $args $f" "$TARVIK" label --attributes -s -m "$WORK/$f.mdl" "$WORK/v2.txt"
		expect_rc 0
		mv "$WORK/out" "$WORK/$f.lbl"
	done
	run "label once $args" "$TARVIK" label --attributes -s -m "$WORK/v2.mdl" "$WORK/once.txt"
	expect_rc 0
	NAME="$args"
	same "$WORK/v2.mdl" "$WORK/twice.mdl"
	same "$WORK/v2.lbl" "$WORK/twice.lbl"
	differ "$WORK/v2.mdl" "$WORK/once.mdl"
	# Scores see the value: the bias at 1 scores other than at 2.
	awk '{ print $NF }' "$WORK/out" >"$WORK/once.res"
	awk '{ print $NF }' "$WORK/v2.lbl" >"$WORK/v2.res"
	differ "$WORK/once.res" "$WORK/v2.res"
done

# Labelling: the first field is skipped, empty or not; each line gets its label after a tab.
printf 'A\tx\ty:2\nB\tz\n\nA\tx\n\n' >"$WORK/tiny.txt"
run "train tiny" "$TARVIK" train --attributes -i 5 "$WORK/tiny.txt" "$WORK/tiny.mdl"
expect_rc 0
printf '\tx\ty:2\nB\tz\n\n' >"$WORK/tolabel.txt"
run "label tiny" "$TARVIK" label --attributes -m "$WORK/tiny.mdl" "$WORK/tolabel.txt"
expect_rc 0
expect_out - <<'EOF'
	x	y:2	A
B	z	B

EOF
# Check mode scores against the first field; an empty one is not scored.
run "check tiny" "$TARVIK" label --attributes -c -l -m "$WORK/tiny.mdl" "$WORK/tolabel.txt"
expect_rc 0
expect_err_has "    Nb sequences  : 1"
expect_err_has "    B       Pr=1.00  Rc=1.00  F1=1.00"
# Escapes: "x\:y" is the attribute x:y, not x with the value y.
printf 'A\tx\\:y\nB\tz\\\\\n\n' >"$WORK/esc.txt"
run "escapes" "$TARVIK" train --attributes -i 2 "$WORK/esc.txt" "$WORK/esc.mdl"
expect_rc 0
grep -qxF '4:ux:y,' "$WORK/esc.mdl" || fail "no key ux:y in $(cat "$WORK/esc.mdl")"
grep -qxF '3:uz\,' "$WORK/esc.mdl" || fail "no key uz\\ in $(cat "$WORK/esc.mdl")"

# Data of the other form does not crash: column data against an attribute model is read as
# raw features, attribute data against a pattern model finds no known observation.
run "column data, attribute model" "$TARVIK" label -m "$WORK/tiny.mdl" "$WORK/small.txt"
expect_rc 1
expect_err_has "error: invalid feature: Confidence"
printf 'u:w=%%x[0,0]\nb\n' >"$WORK/pat"
run "pattern model" "$TARVIK" train -i 2 -p "$WORK/pat" "$WORK/small.txt" "$WORK/pat.mdl"
expect_rc 0
run "attributes, pattern model" "$TARVIK" label --attributes -m "$WORK/pat.mdl" "$WORK/v2.txt"
expect_rc 0

# Errors name the file and line.
while IFS='|' read -r line msg; do
	printf 'A\tgood\n\n%b\n' "$line" >"$WORK/bad.txt"
	run "bad $line" "$TARVIK" train --attributes "$WORK/bad.txt" "$WORK/bad.mdl"
	expect_rc 1
	printf 'error: %s\n  at %s:3\n' "$msg" "$WORK/bad.txt" >"$WORK/want"
	tail -n 2 "$WORK/err" | cmp -s - "$WORK/want" || fail "stderr: $(cat "$WORK/err")"
done <<'EOF'
A\tx:|invalid attribute value: x:
A\tx:1.5z|invalid attribute value: x:1.5z
A\tx: 2|invalid attribute value: x: 2
A\tx:inf|non-finite attribute value: x:inf
A\tx:nan|non-finite attribute value: x:nan
A\tx:1e999|non-finite attribute value: x:1e999
A\t:2|empty attribute name: :2
\tx|empty label
A\tx:1e308\tx:1e308|non-finite sum of attribute values: x
A\tx:-1e308\ty\tx:-1e308|non-finite sum of attribute values: x
EOF

# An attribute written twice is one of value 2, with or without other values in the
# sequence, for every trainer; the same data in columns too (bcd counts each occurrence).
printf 'A\tw\tw\nB\tv\n\n' >"$WORK/twice.txt"
printf 'A\tw:2\nB\tv\n\n' >"$WORK/two.txt"
printf 'uw\tuw\tb\tA\nuv\tb\tB\n\n' >"$WORK/twicecol.txt"
for algo in l-bfgs sgd-l1 bcd rprop; do
	NAME="attribute twice, $algo"
	"$TARVIK" train -a "$algo" --attributes -t 1 -i 3 "$WORK/twice.txt" "$WORK/twice.mdl" 2>/dev/null
	"$TARVIK" train -a "$algo" --attributes -t 1 -i 3 "$WORK/two.txt" "$WORK/two.mdl" 2>/dev/null
	cmp -s "$WORK/twice.mdl" "$WORK/two.mdl" || fail "not the model of value 2"
	"$TARVIK" train -a "$algo" -t 1 -i 3 "$WORK/twicecol.txt" "$WORK/twicecol.mdl" 2>/dev/null
	cmp -s "$WORK/twicecol.mdl" "$WORK/two.mdl" || fail "columns: not the model of value 2"
done
# And in labelling: the scores of value 2.
printf 'A\tw\tw\tv\n\n' >"$WORK/lab-twice.txt"
printf 'A\tw:2\tv\n\n' >"$WORK/lab-two.txt"
"$TARVIK" label --attributes -m "$WORK/two.mdl" -s --marginals "$WORK/lab-two.txt" "$WORK/lab-two.out" 2>/dev/null
run "label attribute twice" "$TARVIK" label --attributes -m "$WORK/two.mdl" -s --marginals "$WORK/lab-twice.txt"
expect_rc 0
cut -f 1,5- "$WORK/out" | cmp -s - <(cut -f 1,4- "$WORK/lab-two.out") || fail "scores: $(cat "$WORK/out")"

# Values too large for the weights: labelling stops at the sequence, training diverges and
# writes nothing.
printf 'A\tx\nB\ty\n\nB\ty\nA\tx\n\n' >"$WORK/n.txt"
"$TARVIK" train --attributes -i 20 -1 0 "$WORK/n.txt" "$WORK/n.mdl" 2>/dev/null
printf 'A\tx\n\nA\tx:1.7e308\nB\ty\n' >"$WORK/huge.txt"
for args in "" "-s" "--prob" "--marginals" "-s --prob --marginals -n 2"; do
	# shellcheck disable=SC2086
	run "huge value: label $args" "$TARVIK" label --attributes -m "$WORK/n.mdl" $args "$WORK/huge.txt"
	expect_rc 1
	printf 'error: a label score is not a finite number: attribute values too large for the model\n  at %s:3\n' \
		"$WORK/huge.txt" >"$WORK/want"
	tail -n 2 "$WORK/err" | cmp -s - "$WORK/want" || fail "stderr: $(cat "$WORK/err")"
done
cat "$WORK/huge.txt" "$WORK/n.txt" >"$WORK/hugetrain.txt"
for algo in l-bfgs sgd-l1 rprop; do
	run "huge value: train $algo" "$TARVIK" train -a "$algo" --attributes -i 20 "$WORK/hugetrain.txt" "$WORK/huge.mdl"
	expect_rc 1
	tail -n 1 "$WORK/err" | grep -q '^error: training diverged: ' || fail "stderr: $(tail -3 "$WORK/err")"
	[ -e "$WORK/huge.mdl" ] && fail "model written"
done
# Hexadecimal values and an empty field between tabs are accepted.
printf 'A\tx:0x1.8p1\t\ty:-.5\n\n' >"$WORK/hex.txt"
run "hex" "$TARVIK" train --attributes -i 2 "$WORK/hex.txt" "$WORK/hex.mdl"
expect_rc 0
run "with patterns" "$TARVIK" train --attributes -p "$WORK/pat" "$WORK/hex.txt" "$WORK/hex.mdl"
expect_rc 1
expect_err - <<'EOF'
error: --attributes cannot be used with --pattern
EOF

finish
