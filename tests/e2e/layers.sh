# The include graph of src/ and bindings/ points only downward: a module includes the
# headers of lower layers, and of its own layer only where the layer allows it, without a
# cycle. The optimizers include only the objective contract, the kernels and the thread
# pool. A module missing from the table fails too, so that a new file is placed
# deliberately, and so does an include by a relative path.
source "$(dirname "$0")/lib/common.sh" "$@"
NAME=layers
# layer number, peers allowed (1) or not (0), modules
LAYERS=(
	"1 1 tools ioline vmath thread evaluate sequence objective"
	"2 1 quark pattern reader options constrain lbfgs rprop"
	"3 1 model modelfile score lattice space image dataset"
	"4 0 gradient decoder"
	"5 0 progress label"
	"6 1 dist dist_mpi dist_none sgdl1 bcd online trainrun"
	"7 1 tarvik api api_model xval"
	"8 0 tarvik_wrap module"
)
# Modules that may include nothing but these. The Python binding sees the library through
# its public header <tarvik/tarvik.h> only.
declare -A only=(
	[lbfgs]="objective thread vmath"
	[rprop]="objective thread vmath"
	[module]="(none)"
)
# Includes between peers that close a loop, known and left out of the cycle check:
# model.cpp reaches the feature space and the mapped image that the model holds and frees.
KNOWN_LOOPS=" model:space model:image "
declare -A layer peer
for row in "${LAYERS[@]}"; do
	read -r n p mods <<<"$row"
	peer[$n]=$p
	for m in $mods; do
		layer[$m]=$n
	done
done
# violations FILE...: prints "file includes header" for every include against the table,
# then any cycle among the includes inside one layer.
violations() {
	local f m h inc edges=""
	for f in "$@"; do
		m=$(basename "${f%.*}")
		if [ -z "${layer[$m]:-}" ]; then
			echo "$f: module $m has no layer"
			continue
		fi
		while read -r inc; do
			[ -n "$inc" ] && echo "$f includes $inc by a relative path"
		done < <(sed -n 's/^#include "\(\.\{1,2\}\/[^"]*\|[^"]*\/\.\.\/[^"]*\)".*/\1/p' "$f")
		for h in $(sed -n 's/^#include "\([A-Za-z0-9_]*\)\.h".*/\1/p' "$f"); do
			[ "$h" = "$m" ] && continue
			if [ -z "${layer[$h]:-}" ]; then
				echo "$f includes $h.h, which has no layer"
			elif [ -n "${only[$m]:-}" ] && [[ " ${only[$m]} " != *" $h "* ]]; then
				echo "$f includes $h.h, which is not among: ${only[$m]}"
			elif [ "${layer[$h]}" -gt "${layer[$m]}" ] ||
				{ [ "${layer[$h]}" -eq "${layer[$m]}" ] && [ "${peer[${layer[$m]}]}" = 0 ]; }; then
				echo "$f includes $h.h"
			elif [ "${layer[$h]}" -eq "${layer[$m]}" ] && [[ "$KNOWN_LOOPS" != *" $m:$h "* ]]; then
				edges+="$m $h"$'\n'
			fi
		done
	done
	# tsort names the modules of a loop on stderr.
	if [ -n "$edges" ] && ! tsort <<<"$edges" >/dev/null 2>"$WORK/tsort"; then
		echo "cycle inside a layer: $(sed -n 's/^tsort: //p' "$WORK/tsort" | grep -v loop | sort | tr '\n' ' ')"
	fi
}
# The public interface and the bindings call the library's units, never the command's modes.
modes=$(grep -nE '\b(dotrain|dolabel|dodump|doupdt)[[:space:]]*\(' "$SRC"/src/api*.cpp \
	$(find "$SRC/bindings" -name '*.cpp' -o -name '*.h' -o -name '*.py' -o -name '*.java') || true)
[ -z "$modes" ] || fail "a command mode called from the public interface: $modes"
mapfile -t files < <(find "$SRC/src" "$SRC/bindings" \( -name '*.h' -o -name '*.cpp' \) \
	-not -path '*/test/*' -not -path '*/tests/*' | sort)
out=$(violations "${files[@]}")
[ -z "$out" ] || fail "includes against the layers: $out"
# The check itself: an upward and a sideways include, a cycle among peers, an optimizer
# reaching past its contract and an include by a relative path are all reported.
mkdir -p "$WORK/src"
printf '#include "decoder.h"\n' >"$WORK/src/gradient.cpp"
printf '#include "progress.h"\n#include "vmath.h"\n' >"$WORK/src/decoder.h"
printf '#include "tools.h"\n' >"$WORK/src/extra.cpp"
printf '#include "pattern.h"\n' >"$WORK/src/quark.h"
printf '#include "reader.h"\n' >"$WORK/src/pattern.h"
printf '#include "quark.h"\n' >"$WORK/src/reader.cpp"
printf '#include "tools.h"\n#include "vmath.h"\n' >"$WORK/src/lbfgs.cpp"
printf '#include <tarvik/tarvik.h>\n#include "tools.h"\n' >"$WORK/src/module.cpp"
printf '#include "../src/model.h"\n#include "./vmath.h"\n' >"$WORK/src/rprop.h"
got=$(violations "$WORK"/src/*)
want="$WORK/src/decoder.h includes progress.h
$WORK/src/extra.cpp: module extra has no layer
$WORK/src/gradient.cpp includes decoder.h
$WORK/src/lbfgs.cpp includes tools.h, which is not among: objective thread vmath
$WORK/src/module.cpp includes tools.h, which is not among: (none)
$WORK/src/rprop.h includes ../src/model.h by a relative path
$WORK/src/rprop.h includes ./vmath.h by a relative path
cycle inside a layer: pattern quark reader "
[ "$got" = "$want" ] || fail "the check reports: $got"
finish
