#!/usr/bin/env bash
# Model images: update --image writes one, and label, dump, update and train -m read it.
# Labelling from an image gives the bytes labelling from the text gives, for every model
# type, dense and compacted, with patterns and with raw features; a damaged, truncated,
# foreign or empty image is refused with its reason and the file.
source "$(dirname "$0")/lib/common.sh" "$@"

# Sixty sentences of the example chunking data to train on, twenty others to label.
awk '{print} /^$/{c++; if(c>=60) exit}' "$SRC/examples/train.txt" >"$WORK/train.txt"
awk '/^$/{c++} c>=60 && c<80' "$SRC/examples/train.txt" | sed '1{/^$/d}' >"$WORK/test.txt"
printf 'u:w=%%x[0,0]\nu:p=%%x[0,1]\nu:pp=%%x[-1,1]/%%x[0,1]\n*:c=%%t[0,0,"^\\u"]\nb\n' \
	>"$WORK/pat"
# The same data as raw features: every column a feature of its kind.
raw() { awk 'NF==0{print; next} {print "u:w=" $1, "u:p=" $2, "*:c=" ($1 ~ /^[A-Z]/), "b", $3}' "$1"; }
raw "$WORK/train.txt" >"$WORK/rawtrain.txt"
raw "$WORK/test.txt" >"$WORK/rawtest.txt"
cut -d' ' -f1-2 "$WORK/test.txt" >"$WORK/plain.txt"

# trained NAME ARGS...: trains $WORK/NAME.mdl on the data with ARGS.
trained() {
	local name=$1
	shift
	"$TARVIK" train -i 15 "$@" "$WORK/$name.mdl" 2>/dev/null ||
		fail "training $name with $*"
}
trained crf -T crf -p "$WORK/pat" -1 0.2 "$WORK/train.txt"
trained crfl2 -T crf -p "$WORK/pat" -1 0 -2 1 "$WORK/train.txt"
trained memm -T memm -p "$WORK/pat" "$WORK/train.txt"
trained maxent -T maxent -p "$WORK/pat" "$WORK/train.txt"
trained rawcrf -T crf -1 0.2 "$WORK/rawtrain.txt"
trained rawmemm -T memm "$WORK/rawtrain.txt"
trained rawmaxent --me "$WORK/rawtrain.txt"
"$TARVIK" update -c -m "$WORK/crf.mdl" /dev/null "$WORK/crfc.mdl" 2>/dev/null
"$TARVIK" update -c -m "$WORK/rawcrf.mdl" /dev/null "$WORK/rawcrfc.mdl" 2>/dev/null

# same_label MODEL INPUT ARGS...: label with the text model and with its image, compared.
same_label() {
	local m=$1 in=$2
	shift 2
	run "label $m $*: text" "$TARVIK" label -m "$WORK/$m.mdl" "$@" "$in"
	expect_rc 0
	cp "$WORK/out" "$WORK/text.out"
	cp "$WORK/err" "$WORK/text.err"
	run "label $m $*: image" "$TARVIK" label -m "$WORK/$m.img" "$@" "$in"
	expect_rc 0
	expect_out "$WORK/text.out"
	expect_err "$WORK/text.err"
}

for m in crf crfl2 crfc memm maxent rawcrf rawcrfc rawmemm rawmaxent; do
	run "image of $m" "$TARVIK" update -m "$WORK/$m.mdl" --image "$WORK/$m.img"
	expect_rc 0
	expect_out /dev/null
	expect_err - <<<$'* Load model\n* Update model\n* Write the model image\n* Done'
	# The image holds the whole model: the text written back from it is the same file.
	run "text of $m's image" "$TARVIK" update -m "$WORK/$m.img" /dev/null
	expect_rc 0
	expect_out "$WORK/$m.mdl"
	"$TARVIK" dump --all -p 20 "$WORK/$m.mdl" >"$WORK/dump.txt" 2>/dev/null
	run "dump of $m's image" "$TARVIK" dump --all -p 20 "$WORK/$m.img"
	expect_rc 0
	expect_out "$WORK/dump.txt"
	in=$WORK/test.txt
	[ "${m#raw}" != "$m" ] && in=$WORK/rawtest.txt
	same_label "$m" "$in" -c
	same_label "$m" "$in" -c -s -t 2 -j 3
	same_label "$m" "$in" -c -n 3 -s
	same_label "$m" "$in" -c -p -s
	same_label "$m" "$in" -c --marginals
	same_label "$m" "$in" --force -s
done
same_label crf "$WORK/plain.txt" -l

# Compacting on the way: the image of the compacted model, from the full text.
run "compacted image" "$TARVIK" update -c -m "$WORK/crf.mdl" --image "$WORK/c.img"
expect_rc 0
cmp -s "$WORK/c.img" "$WORK/crfc.img" || fail "update -c --image differs from the image of the compacted text"

# A patch and a text output beside the image; the patch comes from a named file only.
printf 'u:w=the # B-NP 2.5\n' >"$WORK/patch"
"$TARVIK" update -m "$WORK/crf.mdl" "$WORK/patch" "$WORK/patched.mdl" 2>/dev/null
run "patch, text and image" "$TARVIK" update -m "$WORK/crf.mdl" --image "$WORK/p.img" \
	"$WORK/patch" "$WORK/p.mdl"
expect_rc 0
cmp -s "$WORK/p.mdl" "$WORK/patched.mdl" || fail "the text written beside the image differs"
run "text of the patched image" "$TARVIK" update -m "$WORK/p.img" /dev/null
expect_out "$WORK/patched.mdl"
run "no patch from standard input with --image" bash -c \
	'echo "u:w=the # B-NP 9" | "$1" update -m "$2" --image "$3"' _ "$TARVIK" "$WORK/crf.mdl" "$WORK/q.img"
expect_rc 0
cmp -s "$WORK/q.img" "$WORK/crf.img" || fail "standard input was read as a patch"

# Training on from an image is training on from its text.
"$TARVIK" train -i 3 -m "$WORK/crf.mdl" -p "$WORK/pat" "$WORK/train.txt" "$WORK/t1.mdl" 2>/dev/null
run "train -m IMAGE" "$TARVIK" train -i 3 -m "$WORK/crf.img" -p "$WORK/pat" "$WORK/train.txt" \
	"$WORK/t2.mdl"
expect_rc 0
cmp -s "$WORK/t1.mdl" "$WORK/t2.mdl" || fail "training from the image gave another model"

# Refused images. Offsets: magic 0-7, byte order 8-11, version 12-15; the header's fields
# and the tables lie in the first kilobyte, the weights at the end.
img=$WORK/crf.img
size=$(stat -c %s "$img")
# poke FILE OFFSET HEXBYTES: overwrites bytes in place.
poke() { printf "$(sed 's/\(..\)/\\x\1/g' <<<"$3")" | dd of="$1" bs=1 seek="$2" conv=notrunc status=none; }
bad() {
	run "$1" "$TARVIK" label -m "$2" "$WORK/test.txt"
	expect_rc 1
	expect_out /dev/null
	expect_err - <<<"$(printf '* Load model\nerror: invalid model image: %s\n  at %s' "$3" "$2")"
}
cp "$img" "$WORK/v.img" && poke "$WORK/v.img" 12 02000000
bad "other version" "$WORK/v.img" "version 2, this build reads version 1"
cp "$img" "$WORK/o.img" && poke "$WORK/o.img" 8 01020304
bad "other byte order" "$WORK/o.img" "written on a machine of the other byte order"
head -c $((size - 8)) "$img" >"$WORK/t.img"
bad "truncated" "$WORK/t.img" "truncated ($((size - 8)) bytes of $size)"
head -c 100 "$img" >"$WORK/h.img"
bad "truncated in the header" "$WORK/h.img" "truncated (100 bytes)"
head -c 8 "$img" >"$WORK/m.img"
bad "magic number alone" "$WORK/m.img" "truncated (8 bytes)"
{ cat "$img"; printf 'x'; } >"$WORK/x.img"
bad "trailing byte" "$WORK/x.img" "$((size + 1)) bytes, the header says $size"
cp "$img" "$WORK/k.img" && poke "$WORK/k.img" 700 ff
bad "damaged table" "$WORK/k.img" "checksum mismatch, the file is damaged"
cp "$img" "$WORK/s.img" && poke "$WORK/s.img" 20 01
bad "damaged sizes" "$WORK/s.img" "written with other sizes of numbers"
# Checksums that agree with a damaged table: an observation whose stored kind is not its
# key's would have the scores read past the weights.
cp "$E2E/data/image/kind_not_key.img" "$WORK/kind.img"
bad "kind not the key's" "$WORK/kind.img" "damaged feature index"
# A vocabulary slot leading to a record of another identifier: found while labelling.
cp "$E2E/data/image/record_not_id.img" "$WORK/rec.img"
run "record not its identifier's" "$TARVIK" label -m "$WORK/rec.img" "$WORK/test.txt"
expect_rc 1
expect_err_has "error: invalid model image: damaged vocabulary"
run "empty file" "$TARVIK" label -m /dev/null "$WORK/test.txt"
expect_rc 1
expect_err - <<<$'* Load model\nerror: invalid model format\n  at /dev/null:1'
# A damaged weight is not seen by labelling, which reads only the weights it uses; dump
# and update read them all and check them.
cp "$img" "$WORK/w.img" && poke "$WORK/w.img" $((size - 3)) 7f
run "damaged weight: dump" "$TARVIK" dump "$WORK/w.img"
expect_rc 1
expect_err - <<<"$(printf '* Load model\nerror: invalid model image: checksum mismatch in the weights, the file is damaged\n  at %s' "$WORK/w.img")"
run "damaged weight: update" "$TARVIK" update -m "$WORK/w.img" /dev/null
expect_rc 1
expect_err_has "checksum mismatch in the weights"
# Through a pipe the image cannot be mapped.
run "image through a pipe" bash -c '"$1" label -m <(cat "$2") "$3"' _ "$TARVIK" "$img" "$WORK/test.txt"
expect_rc 1
expect_err_has "error: a model image is read from a regular file only"
run "image file cannot be made" "$TARVIK" update -m "$WORK/crf.mdl" --image "$WORK/no/such.img"
expect_rc 1
expect_err - <<<"$(printf '* Load model\n* Update model\n* Write the model image\nerror: cannot open output image file\n\t<No such file or directory>\n  at %s' "$WORK/no/such.img")"
finish
