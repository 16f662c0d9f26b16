# Sourced by the benchmark scripts. tarvik_corpus [DIR]: sets DATA to the folder of the
# chunking corpus (train.txt, test.txt, chunking.pat): DIR, else $TARVIK_DATA, else the
# shared data beside the repository; either may also be the folder above conll2000/.
# Without one, says in one line where to get it and exits.
tarvik_corpus() {
	local root
	root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
	local d=${1:-${TARVIK_DATA:-$root/../shared/data}}
	[ -r "$d/conll2000/train.txt" ] && d=$d/conll2000
	if [ ! -r "$d/train.txt" ] || [ ! -r "$d/test.txt" ] || [ ! -r "$d/chunking.pat" ]; then
		echo "no corpus in $d: give a folder with train.txt, test.txt and chunking.pat as argument or in TARVIK_DATA (CoNLL-2000 chunking: https://www.clips.uantwerpen.be/conll2000/chunking/ ; examples/ gives a quick run)" >&2
		exit 2
	fi
	DATA=$(cd "$d" && pwd)
}

# tarvik_release [BUILD]: sets TARVIK to the command of the Release build in BUILD (default
# build-bench, below the current folder), configured and built first when it has none.
tarvik_release() {
	local build=${1:-build-bench}
	if [ ! -x "$build/tarvik" ]; then
		cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DTARVIK_TESTS=OFF -DTARVIK_JAVA=OFF >/dev/null
		cmake --build "$build" -j2 --target tarvik >/dev/null
	fi
	TARVIK=$(cd "$build" && pwd)/tarvik
}

# tarvik_bench [BUILD] [DIR]: both of the above, and WORK, a scratch folder removed on exit.
tarvik_bench() {
	tarvik_corpus "${2:-}"
	tarvik_release "${1:-}"
	WORK=$(mktemp -d)
	trap 'rm -rf "$WORK"' EXIT
}
