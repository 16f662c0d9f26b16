# The include graph of src/ points only downward: a module includes the headers of
# lower layers, and of its own layer only where the layer allows it. A module
# missing from the table fails too, so that a new file is placed deliberately.
source "$(dirname "$0")/lib/common.sh" "$@"
NAME=layers
# layer number, peers allowed (1) or not (0), modules
LAYERS=(
	"1 1 tools ioline vmath thread evaluate sequence"
	"2 1 quark pattern reader options constrain"
	"3 1 model modelfile score lattice space"
	"4 0 gradient decoder"
	"5 0 progress label"
	"6 1 dist dist_mpi dist_none lbfgs sgdl1 bcd rprop"
	"7 1 tarvik api"
)
declare -A layer peer
for row in "${LAYERS[@]}"; do
	read -r n p mods <<<"$row"
	peer[$n]=$p
	for m in $mods; do
		layer[$m]=$n
	done
done
# violations FILE...: prints "file includes header" for every include against the table.
violations() {
	local f m h
	for f in "$@"; do
		m=$(basename "${f%.*}")
		if [ -z "${layer[$m]:-}" ]; then
			echo "$f: module $m has no layer"
			continue
		fi
		for h in $(sed -n 's/^#include "\([A-Za-z0-9_]*\)\.h".*/\1/p' "$f"); do
			[ "$h" = "$m" ] && continue
			if [ -z "${layer[$h]:-}" ]; then
				echo "$f includes $h.h, which has no layer"
			elif [ "${layer[$h]}" -gt "${layer[$m]}" ] ||
				{ [ "${layer[$h]}" -eq "${layer[$m]}" ] && [ "${peer[${layer[$m]}]}" = 0 ]; }; then
				echo "$f includes $h.h"
			fi
		done
	done
}
out=$(violations "$SRC"/src/*.h "$SRC"/src/*.cpp)
[ -z "$out" ] || fail "includes against the layers: $out"
# The check itself: an upward and a sideways include are both reported.
mkdir -p "$WORK/src"
printf '#include "decoder.h"\n' >"$WORK/src/gradient.cpp"
printf '#include "progress.h"\n#include "vmath.h"\n' >"$WORK/src/decoder.h"
printf '#include "tools.h"\n' >"$WORK/src/extra.cpp"
got=$(violations "$WORK"/src/*)
want="$WORK/src/decoder.h includes progress.h
$WORK/src/extra.cpp: module extra has no layer
$WORK/src/gradient.cpp includes decoder.h"
[ "$got" = "$want" ] || fail "the check reports: $got"
finish
