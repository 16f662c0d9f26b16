#!/usr/bin/env bash
# dump mode: weights as text lines, --all, --prec, standard streams.
source "$(dirname "$0")/lib/common.sh" "$@"

# Labels A and B; u:x has the weights 0.5 and 0.
cat >"$WORK/ab.mdl" <<'EOF'
#mdl#2#1
#rdr#1/0/0
9:u:%x[0,0],
#qrk#2
1:A,
1:B,
#qrk#1
3:u:x,
0=0x1p-1
EOF
T=$'\t'

run "A/B example, default precision" "$TARVIK" dump "$WORK/ab.mdl"
expect_rc 0
expect_out - <<EOF
u:x${T}#${T}A${T}0.50000

EOF
expect_err - <<'EOF'
* Load model
* Dump model
EOF

run "A/B example, --all" "$TARVIK" dump --all "$WORK/ab.mdl"
expect_rc 0
expect_out - <<EOF
u:x${T}#${T}A${T}0.50000
u:x${T}#${T}B${T}0.00000

EOF

run "--prec 2" "$TARVIK" dump --prec 2 "$WORK/ab.mdl"
expect_out - <<EOF
u:x${T}#${T}A${T}0.50

EOF

run "-p 0 has no decimal point" "$TARVIK" dump -p 0 --all "$WORK/ab.mdl"
expect_out - <<EOF
u:x${T}#${T}A${T}0
u:x${T}#${T}B${T}0

EOF

# Every kind of block; b:w has only zero weights and prints nothing, not even a blank line.
cat >"$WORK/kinds.mdl" <<'EOF'
#mdl#2#5
#rdr#0/0/0
#qrk#2
1:A,
1:B,
#qrk#4
3:u:x,
3:b:w,
3:b:y,
3:*:z,
0=0x1p-1
9=0x1.8p+0
10=-0x1.8p-1
13=0x1.4p+1
15=-0x1p+4
EOF
run "unigram, bigram and both; zero-only observation skipped" "$TARVIK" dump "$WORK/kinds.mdl"
expect_rc 0
expect_out - <<EOF
u:x${T}#${T}A${T}0.50000

b:y${T}B${T}B${T}1.50000

*:z${T}#${T}A${T}-0.75000
*:z${T}A${T}B${T}2.50000
*:z${T}B${T}B${T}-16.00000

EOF

run "bigram order is previous label outer" "$TARVIK" dump --all -p 1 "$WORK/kinds.mdl"
expect_out - <<EOF
u:x${T}#${T}A${T}0.5
u:x${T}#${T}B${T}0.0

b:w${T}A${T}A${T}0.0
b:w${T}A${T}B${T}0.0
b:w${T}B${T}A${T}0.0
b:w${T}B${T}B${T}0.0

b:y${T}A${T}A${T}0.0
b:y${T}A${T}B${T}0.0
b:y${T}B${T}A${T}0.0
b:y${T}B${T}B${T}1.5

*:z${T}#${T}A${T}-0.8
*:z${T}#${T}B${T}0.0
*:z${T}A${T}A${T}0.0
*:z${T}A${T}B${T}2.5
*:z${T}B${T}A${T}0.0
*:z${T}B${T}B${T}-16.0

EOF

# No file names: the model comes from standard input, the dump goes to standard output.
run "standard streams" bash -c '"$1" dump -p 3 <"$2"' _ "$TARVIK" "$WORK/ab.mdl"
expect_rc 0
expect_out - <<EOF
u:x${T}#${T}A${T}0.500

EOF

run "dump into a file" "$TARVIK" dump "$WORK/ab.mdl" "$WORK/ab.txt"
expect_rc 0
expect_out /dev/null
cp "$WORK/ab.txt" "$WORK/out"
expect_out - <<EOF
u:x${T}#${T}A${T}0.50000

EOF

printf '#mdl#2#1\n#rdr#0/0/0\n#qrk#1\n1:A,\n#qrk#1\n3:u:x,\n1=0x1p+0\n' >"$WORK/bad.mdl"
run "weight index past the feature count" "$TARVIK" dump "$WORK/bad.mdl"
expect_rc 1
expect_out /dev/null
expect_err - <<EOF
* Load model
error: invalid model format
  at $WORK/bad.mdl:7
EOF

# The smallest subnormal has exactly 1074 decimals, the last one a 5: all of them come
# out, and more are refused.
printf '#mdl#2#1\n#rdr#0/0/0\n#qrk#1\n1:A,\n#qrk#1\n3:u:x,\n0=0x0.0000000000001p-1022\n' >"$WORK/tiny.mdl"
run "1074 decimals" "$TARVIK" dump -p 1074 "$WORK/tiny.mdl"
expect_rc 0
expect_out - <<EOF
u:x${T}#${T}A${T}$(printf '%.1074f' 0x1p-1074)

EOF
w=$(cut -f4 "$WORK/out" | head -1)
[ "${#w}" -eq 1076 ] && [ "${w: -1}" = 5 ] || fail "weight of ${#w} characters ending in ${w: -1}"
run "1075 decimals" "$TARVIK" dump -p 1075 "$WORK/tiny.mdl"
expect_rc 1
expect_err - <<<"error: invalid value for <--prec>"

# A dump that cannot be written fails, into a file as on the standard output.
run "dump on a full device" "$TARVIK" dump "$WORK/kinds.mdl" /dev/full
expect_full_device '* Load model' '* Dump model'
NAME="dump to a full standard output"
"$TARVIK" dump --all "$WORK/kinds.mdl" >/dev/full 2>"$WORK/err"
RC=$?
expect_rc 1
tail -3 "$WORK/err" | cmp -s - <(printf 'error: cannot write to file\n\t<No space left on device>\n  at <stdout>\n') ||
	fail "stderr: $(cat "$WORK/err")"

# Weights that are not finite are refused where they are read, naming the line.
for v in nan -inf 0x1p+1024; do
	printf '#mdl#2#1\n#rdr#0/0/0\n#qrk#1\n1:A,\n#qrk#1\n3:u:x,\n0=%s\n' "$v" >"$WORK/nf.mdl"
	run "weight $v" "$TARVIK" dump "$WORK/nf.mdl"
	expect_rc 1
	expect_out /dev/null
	expect_err - <<EOF
* Load model
error: invalid model format
  at $WORK/nf.mdl:7
EOF
done

run "missing model file" "$TARVIK" dump "$WORK/none.mdl"
expect_rc 1
expect_err - <<EOF
error: cannot open model file
	<No such file or directory>
  at $WORK/none.mdl
EOF

finish
