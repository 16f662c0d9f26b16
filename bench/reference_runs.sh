#!/usr/bin/env bash
# A table of reference runs, for checking that a change of the code changes no result:
# models, optimizer states, labellings, dumps and progress lines (times stripped) over
# every trainer and model type, sparse computation, development sets, state files, MPI
# runs, attribute data, images, dump and update.
#
#   bench/reference_runs.sh record DIR [TARVIK]   runs everything, keeps the outputs in DIR
#   bench/reference_runs.sh compare DIR [TARVIK]  runs again, compares with DIR, lists changes
#
# TARVIK defaults to build/tarvik. The data are the first sentences of examples/ (quick
# runs, a few minutes in all).
set -u
mode=${1:-}
dir=${2:-}
[ -n "$mode" ] && [ -n "$dir" ] || { echo "usage: $0 record|compare DIR [TARVIK]" >&2; exit 2; }
SRC=$(cd "$(dirname "$0")/.." && pwd)
TARVIK=$(realpath "${3:-$SRC/build/tarvik}")
EX=$SRC/examples
OUT=$(mktemp -d)
trap 'rm -rf "$OUT"' EXIT
export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1
export OMPI_MCA_rmaps_base_oversubscribe=1 OMPI_MCA_btl=self,vader
export OMPI_MCA_btl_vader_single_copy_mechanism=none

cd "$OUT" || exit 2
# Data: the first 200 training and 60 test sentences; the same as attribute lines, with
# values on one attribute.
awk 'BEGIN{RS="";ORS="\n\n"} NR<=200' "$EX/train.txt" >tr.txt
awk 'BEGIN{RS="";ORS="\n\n"} NR<=60' "$EX/test.txt" >te.txt
awk 'BEGIN{RS="";ORS="\n\n"} NR>200 && NR<=260' "$EX/train.txt" >dev.txt
awk 'BEGIN{RS="";ORS="\n\n"} NR<=100' "$EX/train.txt" >half.txt
toattr() {
	awk 'function esc(x) { gsub(/\\/, "\\\\", x); gsub(/:/, "\\:", x); return x }
	     { if (NF == 0) { print ""; next }
	       printf "%s\tw=%s\tp=%s\tlen:%d\tcap:%s\n", $3, esc($1), esc($2), length($1),
	              ($1 ~ /^[A-Z]/ ? "0.5" : "0") }' "$1"
}
toattr tr.txt >tr.att
toattr te.txt >te.att
cp "$EX/chunking.pat" pat

# clean FILE: stderr without times (the figures of each progress line stay).
clean() {
	sed -e 's/ time=[0-9.]*s\/[0-9.]*s//' -e 's/train mem: .*/train mem: -/' \
		-e 's/\(Summed over .* times\), .*/\1/' "$1"
}

# train NAME ARGS...: trains NAME.mdl from the arguments; keeps model, stderr and rc.
train() {
	local name=$1
	shift
	"$TARVIK" train "$@" "$name.mdl" >/dev/null 2>"$name.err"
	echo $? >"$name.rc"
	clean "$name.err" >"$name.log"
	rm -f "$name.err"
}
# label NAME MODEL ARGS...: labels te.txt (or the file given last) with MODEL.
label() {
	local name=$1 model=$2
	shift 2
	"$TARVIK" label -m "$model" "$@" >"$name.lab" 2>"$name.lerr"
	echo $? >>"$name.lab"
}

common=(-p pat -i 12)
# Every type and trainer, l1 and l2, dense and sparse.
for type in crf memm maxent; do
	for algo in l-bfgs sgd-l1 bcd rprop rprop+ rprop-; do
		n=$type-$algo
		train "$n" -T "$type" -a "$algo" "${common[@]}" tr.txt
		label "$n" "$n.mdl" te.txt
	done
done
train crf-sparse -s "${common[@]}" tr.txt
train crf-l2 -1 0 -2 1 "${common[@]}" tr.txt
train crf-threads -t 2 "${common[@]}" tr.txt
train me -T maxent --me "${common[@]}" tr.txt
label me me.mdl --me te.txt
# Development data, keep-best, log, compaction, the feature space.
train crf-dev -d dev.txt "${common[@]}" tr.txt
train crf-best -d dev.txt --keep-best --log best.json "${common[@]}" tr.txt
sed -e 's/"[a-z_]*time[a-z_]*": [0-9.e+-]*//g' -e 's/"seconds": [0-9.e+-]*//g' best.json >best.log
rm -f best.json
train crf-compact -c -1 2 "${common[@]}" tr.txt
train crf-seen --pairs seen -f 2 "${common[@]}" tr.txt
train rprop-seen -a rprop --pairs seen -f 2 "${common[@]}" tr.txt
train sgd-seen -a sgd-l1 --pairs seen "${common[@]}" tr.txt
# Optimizer states: saved, restored, and training from a previous model.
train st1 -i 5 --sstate st1.state -p pat tr.txt
train st2 -i 5 --rstate st1.state --sstate st2.state -p pat tr.txt
train rp1 -a rprop -i 5 --sstate rp1.state -p pat tr.txt
train rp2 -a rprop -i 5 --rstate rp1.state -p pat tr.txt
train prev -m crf-l-bfgs.mdl -i 5 -p pat half.txt
train prev2 -m crf-l-bfgs.mdl -i 5 half.txt
train prev-seen -m crf-l-bfgs.mdl -i 5 --pairs seen -a rprop half.txt
# Attribute data.
train att --attributes -i 12 tr.att
label att att.mdl --attributes te.att
train att-dev --attributes -i 12 -d tr.att -a rprop te.att
# Labelling switches.
label lab-s crf-l-bfgs.mdl -s te.txt
label lab-n crf-l-bfgs.mdl -n 3 -s te.txt
label lab-p crf-l-bfgs.mdl -p te.txt
label lab-c crf-l-bfgs.mdl -c te.txt
label lab-marg crf-l-bfgs.mdl --marginals te.txt
label lab-prob crf-l-bfgs.mdl --prob te.txt
label lab-expl crf-l-bfgs.mdl --explain 3 te.txt
label lab-cst crf-l-bfgs.mdl --constrain bio te.txt
# Dump, update and images.
"$TARVIK" dump crf-l-bfgs.mdl dump.txt 2>dump.err
"$TARVIK" dump -p 3 --all crf-seen.mdl dump-all.txt 2>>dump.err
awk 'NF == 4 { $NF = $NF * 2; print }' dump.txt | head -50 >patch
"$TARVIK" update -m crf-l-bfgs.mdl patch upd.mdl 2>upd.err
"$TARVIK" update -c -m crf-l-bfgs.mdl --image img patch 2>>upd.err
label img img te.txt
"$TARVIK" update -m img patch upd-img.mdl 2>>upd.err
# Spread over two processes, with kept features, states and keep-best.
if command -v mpirun >/dev/null && "$TARVIK" --help 2>&1 | grep -q -- '--mpi'; then
	mpi() {
		local name=$1
		shift
		timeout 300 mpirun -np 2 "$TARVIK" train --mpi "$@" "$name.mdl" </dev/null >/dev/null 2>"$name.err"
		echo $? >"$name.rc"
		clean "$name.err" | grep -v ' sequences loaded$' >"$name.log"
		rm -f "$name.err"
	}
	mpi mpi-lbfgs -1 0 "${common[@]}" tr.txt
	mpi mpi-rprop -a rprop "${common[@]}" tr.txt
	mpi mpi-rprop-seen -a rprop --pairs seen -f 2 "${common[@]}" tr.txt
	mpi mpi-lbfgs-seen -1 0 --pairs seen "${common[@]}" tr.txt
	mpi mpi-best -a rprop --pairs seen -d dev.txt --keep-best "${common[@]}" tr.txt
	mpi mpi-state -a rprop -i 5 --sstate mpi.state -p pat tr.txt
	mpi mpi-att --attributes -a rprop -i 12 tr.att
fi
rm -f tr.txt te.txt dev.txt half.txt tr.att te.att pat patch

case $mode in
record)
	rm -rf "$dir"
	mkdir -p "$dir"
	cp -r . "$dir"
	echo "recorded $(ls | wc -l) files in $dir"
	;;
compare)
	if diff -r "$dir" . >"$OUT.diff" 2>&1; then
		echo "identical: $(ls | wc -l) files"
		rm -f "$OUT.diff"
	else
		head -60 "$OUT.diff"
		rm -f "$OUT.diff"
		exit 1
	fi
	;;
*)
	echo "usage: $0 record|compare DIR [TARVIK]" >&2
	exit 2
	;;
esac
