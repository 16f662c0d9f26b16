#!/usr/bin/env bash
# update mode: patch lines, their errors, compaction, and in-place updates of -m.
source "$(dirname "$0")/lib/common.sh" "$@"

# Labels A and B; u:x (theta 0-1), b:y (2-5), *:z (6-7 and 8-11).
cat >"$WORK/m.mdl" <<'EOF'
#mdl#2#3
#rdr#1/0/0
9:u:%x[0,0],
#qrk#2
1:A,
1:B,
#qrk#3
3:u:x,
3:b:y,
3:*:z,
0=0x1p-1
5=-0x1p+0
9=0x1p+1
EOF
HEAD='#mdl#2#NW
#rdr#1/0/0
9:u:%x[0,0],
#qrk#2
1:A,
1:B,
#qrk#3
3:u:x,
3:b:y,
3:*:z,'
# model N WEIGHT_LINES...: the model above with other weights.
model() {
	local n=$1
	shift
	printf '%s\n' "${HEAD/NW/$n}"
	[ $# -eq 0 ] || printf '%s\n' "$@"
}

# Blank and blank-only lines count; five fields are fine; fields split on any white space.
printf 'u:x # B 0.25\n\n  \t \n*:z\tA   B\t-1.5e1 extra\nb:y B B 0\n*:z # A 3\n' >"$WORK/p1"
run "patch file to standard output" "$TARVIK" update -m "$WORK/m.mdl" "$WORK/p1"
expect_rc 0
expect_out <(model 4 0=0x1p-1 1=0x1p-2 6=0x1.8p+1 9=-0x1.ep+3)
expect_err - <<'EOF'
* Load model
* Update model
* Save the model
* Done
EOF

run "patch from standard input" bash -c '"$1" update -m "$2" <"$3"' _ "$TARVIK" "$WORK/m.mdl" "$WORK/p1"
expect_rc 0
expect_out <(model 4 0=0x1p-1 1=0x1p-2 6=0x1.8p+1 9=-0x1.ep+3)

run "empty patch saves the model unchanged" "$TARVIK" update -m "$WORK/m.mdl" /dev/null
expect_rc 0
expect_out "$WORK/m.mdl"

# Setting the last weight of b:y to 0 and compacting removes it (4 features).
printf 'b:y B B 0.0\n' >"$WORK/p2"
run "--compact reports what it removed" "$TARVIK" update -c -m "$WORK/m.mdl" "$WORK/p2"
expect_rc 0
expect_out - <<'EOF'
#mdl#2#2
#rdr#1/0/0
9:u:%x[0,0],
#qrk#2
1:A,
1:B,
#qrk#2
3:u:x,
3:*:z,
0=0x1p-1
5=0x1p+1
EOF
expect_err - <<'EOF'
* Load model
* Update model
* Compacting the model
    - Scan the model
    - Compact it
           1 observations removed
           4 features removed
* Save the model
* Done
EOF

# A dump fed back as a patch keeps the printed values.
printf '%s\n' "${HEAD/NW/3}" 0=0x1.5555555555555p-2 5=-0x1p+0 9=0x1.8p+1 >"$WORK/third.mdl"
"$TARVIK" dump --all "$WORK/third.mdl" "$WORK/d1" 2>/dev/null
run "dump fed back as a patch" "$TARVIK" update -m "$WORK/third.mdl" "$WORK/d1" "$WORK/back.mdl"
expect_rc 0
expect_out /dev/null
run "dump of the patched model" "$TARVIK" dump --all "$WORK/back.mdl"
expect_out "$WORK/d1"
run "patched weight rounded to the printed decimals" grep -c '^0=0x1.555475a31a4bep-2$' "$WORK/back.mdl"
expect_out - <<<1

# Every patch error names its line, counting blank lines, and its file.
while IFS='|' read -r patch msg; do
	printf "$patch" >"$WORK/bad"
	run "patch error: $msg" "$TARVIK" update -m "$WORK/m.mdl" "$WORK/bad"
	expect_rc 1
	expect_out /dev/null
	expect_err <(printf '* Load model\n* Update model\nerror: %s\n  at %s:%s\n' "$msg" "$WORK/bad" "${msg##* }")
done <<'EOF'
\nu:x # A\n|invalid line at 2
u:x\n|invalid line at 1
u:x # A 1\n\n\nu:q # A 1\n|bad on observation on line 4
u:x # C 1\n|bad label <C> line 1
\n\nb:y C A 1\n|bad label <C> line 3
b:y A c 1\n|bad label <c> line 1
u:x # A x1\n|bad weight on line 1
u:x # A 0.5\n\nb:y A B nan\n|bad weight on line 3
u:x # A -inf\n|bad weight on line 1
u:x # A 1e999\n|bad weight on line 1
u:x # A 0x1p+1024\n|bad weight on line 1
u:x # A 1\n\t\nb:y # A 1\n|bad weight kind on line 3
*:z A B 1\nu:x A B 1\n|bad weight kind on line 2
EOF

# -m and output are the same file: kept on failure, replaced on success.
cp "$WORK/m.mdl" "$WORK/same.mdl"
chmod 640 "$WORK/same.mdl"
mkdir "$WORK/empty"
run "in place, failing patch" "$TARVIK" update -m "$WORK/same.mdl" "$WORK/bad" "$WORK/same.mdl"
expect_rc 1
cmp -s "$WORK/m.mdl" "$WORK/same.mdl" || fail "model changed by a failing update"
run "in place, good patch" "$TARVIK" update -m "$WORK/same.mdl" "$WORK/p1" "$WORK/same.mdl"
expect_rc 0
cp "$WORK/same.mdl" "$WORK/out"
expect_out <(model 4 0=0x1p-1 1=0x1p-2 6=0x1.8p+1 9=-0x1.ep+3)
run "in place keeps the mode" stat -c %a "$WORK/same.mdl"
expect_out - <<<640
run "no temporary file left" bash -c 'ls -A "$1" | grep -v -x -e same.mdl -e m.mdl -e third.mdl -e back.mdl -e d1 -e bad -e p1 -e p2 -e out -e err -e expected -e empty' _ "$WORK"
expect_out /dev/null

run "model file missing" "$TARVIK" update -m "$WORK/none.mdl" "$WORK/p1"
expect_rc 1
expect_err - <<EOF
error: cannot open model file
	<No such file or directory>
  at $WORK/none.mdl
EOF

run "no model file" "$TARVIK" update "$WORK/p1" "$WORK/empty/out.mdl"
expect_rc 1
expect_err - <<'EOF'
error: you must specify a model
EOF
run "nothing created by a failing run" ls -A "$WORK/empty"
expect_out /dev/null

finish
