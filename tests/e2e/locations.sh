#!/usr/bin/env bash
# Errors about input name the file and line at fault on a line of their own,
# after the message, and say what was expected where that is known.
source "$(dirname "$0")/lib/common.sh" "$@"
cd "$WORK" || exit 1

printf 'u:%%x[0,0]\nu:%%x[0,1]\n' >two.pat
printf 'u:%%x[0,0]\n\n# comment\nu:%%q[0,0]\n' >bad.pat
printf '# nothing but comments\n\n' >none.pat
printf 'u:%%x[0,0]\nu:%%t[0,0,"^[A-Z]"]\n' >class.pat
printf 'a 1 X\nb 2 Y\n\nc 3 X\n' >good.txt
printf 'a 1 X\nb 2 Y\n\nc 3 X\nd Y\n' >short.txt
printf 'a 1\n\nd\n' >short_in.txt
# Enough sequences before the bad one that it is encoded on a worker.
awk 'BEGIN { for (i = 0; i < 3000; i++) print "a b\nc d\n"; print "x\n\na b" }' >many.txt
# Models of one label and one observation: a weight line past the end of
# input, and a bad weight line.
mdl='#rdr#2/1/0\n9:u:%%x[0,0],\n9:u:%%x[0,1],\n#qrk#1\n1:A,\n#qrk#1\n3:u:a,\n'
printf '#mdl#2#1\n'"$mdl"'0=0x1p+0\n' >one.mdl
printf '#mdl#2#2\n'"$mdl"'0=0x1p+0\n' >cut.mdl
printf '#mdl#2#2\n'"$mdl"'0=0x1p+0\n1=zz\n' >badw.mdl

# name | stdin file or - | expected stderr after the progress lines | command...
cases=(
	"data line short of a column|-|error: missing tokens, cannot apply pattern
  at short.txt:5: the line has 1 column before its label, the patterns read up to column 1 (the first is 0)|train -p two.pat short.txt out.mdl"
	"labelling from standard input|short_in.txt|error: missing tokens, cannot apply pattern
  at <stdin>:3: the line has 1 column, the patterns read up to column 1 (the first is 0)|label -m one.mdl"
	"labelling on two threads|-|error: missing tokens, cannot apply pattern
  at many.txt:9001: the line has 1 column, the patterns read up to column 1 (the first is 0)|label -t 2 -m one.mdl many.txt"
	"pattern line|-|error: unknown command type: 'q'
  at bad.pat:4|train -p bad.pat good.txt out.mdl"
	"model weight line|-|error: invalid model format
  at badw.mdl:10|label -m badw.mdl good.txt"
	"model cut short|-|error: invalid model format
  at cut.mdl:10|label -m cut.mdl good.txt"
	"column data without patterns|-|error: invalid feature: a
  at good.txt:1
  hint: no pattern file given (-p), so every column is read as a raw feature|train good.txt out.mdl"
	"pattern file without a pattern|-|error: invalid feature: a
  at good.txt:1
  hint: no pattern in the pattern file (-p), so every column is read as a raw feature|train -p none.pat good.txt out.mdl"
	"bracket class in a pattern|-|error: unsupported bracket class '[A-Z]' in regexp: u:%t[0,0,\"^[A-Z]\"]
  at class.pat:2
  hint: classes are written \\a \\d \\l \\p \\s \\u \\w (upper case for the complement), and \\[ matches '['|train -p class.pat good.txt out.mdl"
)
for c in "${cases[@]}"; do
	IFS='|' read -r name input want cmd <<<"${c//$'\n'/$'\x1f'}"
	want=${want//$'\x1f'/$'\n'}
	# shellcheck disable=SC2086
	if [ "$input" = - ]; then
		run "$name" "$TARVIK" $cmd
	else
		run "$name" "$TARVIK" $cmd <"$input"
	fi
	expect_rc 1
	grep -v '^\(\*\|  *[0-9]* sequences \(loaded\|labeled\)\)' "$WORK/err" >"$WORK/errtail"
	printf '%s\n' "$want" | cmp -s - "$WORK/errtail" ||
		fail "stderr differs: $(printf '%s\n' "$want" | diff - "$WORK/errtail")"
done
finish
