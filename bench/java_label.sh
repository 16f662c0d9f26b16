#!/usr/bin/env bash
# Labelling throughput through the Java API against the command line, same model, same input:
# the CoNLL-2000 chunking test set repeated 5 times, with a model of the size of a chunking
# model (tool_genchunk; without it, a model trained by `tarvik train` on examples/).
# Usage: bench/java_label.sh BUILD_DIR [DATA_DIR]   (DATA_DIR default: $TARVIK_DATA)
#   BUILD_DIR configured with -DTARVIK_JAVA=ON (and -DTARVIK_BENCH=ON for tool_genchunk) and
#   built (targets tarvik, tarvik_java, optionally tool_genchunk).
# Prints the model load time and the labelling rate (tokens per second, load excluded) of
# each path, the median of several runs, and checks that both outputs are byte-identical.
set -euo pipefail
BUILD=$(cd "${1:?usage: java_label.sh BUILD_DIR [DATA_DIR]}" && pwd)
SRC=$(cd "$(dirname "$0")/.." && pwd)
source "$SRC/bench/lib/corpus.sh"
tarvik_corpus "${2:-}"
TARVIK=$BUILD/tarvik
JAR=$BUILD/bindings/java/tarvik.jar
GEN=$BUILD/bench/tool_genchunk
JAVA=${JAVA:-java}
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

if [ -x "$GEN" ]; then
	"$GEN" "$DATA/chunking.pat" "$DATA/train.txt" "$WORK/chunk.mdl" 2>&1 | tail -1
else
	echo "no tool_genchunk: training on examples/ (30 iterations)"
	"$TARVIK" train -p "$SRC/examples/chunking.pat" -i 30 "$SRC/examples/train.txt" \
		"$WORK/chunk.mdl" 2>/dev/null
fi
for _ in $(seq 5); do cat "$DATA/test.txt"; done >"$WORK/test5.txt"
: >"$WORK/empty.txt"
tokens=$(grep -c '[^[:space:]]' "$WORK/test5.txt" || true)
printf 'model %.1f MB, input %d tokens\n' "$(echo "$(stat -c %s "$WORK/chunk.mdl") / 1048576" | bc -l)" "$tokens"

# Command line: median wall time of three runs, with and without input.
wall() {
	local t=()
	for _ in 1 2 3; do
		local s e
		s=$(date +%s.%N)
		"$TARVIK" label -m "$WORK/chunk.mdl" "$1" "$2" 2>/dev/null
		e=$(date +%s.%N)
		t+=("$(echo "$e - $s" | bc -l)")
	done
	printf '%s\n' "${t[@]}" | sort -g | sed -n 2p
}
cli_load=$(wall "$WORK/empty.txt" "$WORK/empty.out")
cli_all=$(wall "$WORK/test5.txt" "$WORK/cli.out")
cli_label=$(echo "$cli_all - $cli_load" | bc -l)
printf '%-14s load %6.3f s   label %6.3f s   %9.0f tokens/s\n' "command line" \
	"$cli_load" "$cli_label" "$(echo "$tokens / $cli_label" | bc -l)"

# Java: one JVM, a warm-up run, then the median of three labelling runs of the Tagger.
cat >"$WORK/JavaLabel.java" <<'JAVA'
import java.io.BufferedWriter;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Arrays;
import java.util.List;
import qz.orvan.tarvik.Tagger;

public class JavaLabel {
	public static void main(String[] args) throws Exception {
		long t0 = System.nanoTime();
		try (Tagger tagger = Tagger.load(Path.of(args[0]))) {
			double load = (System.nanoTime() - t0) * 1e-9;
			List<String> lines = Files.readAllLines(Path.of(args[1]), StandardCharsets.ISO_8859_1);
			double[] runs = new double[4];
			for (int r = 0; r < runs.length; r++) {
				long s = System.nanoTime();
				try (BufferedWriter out = Files.newBufferedWriter(Path.of(args[2]),
				                                                  StandardCharsets.ISO_8859_1)) {
					tagger.label(lines, line -> {
						try {
							out.write(line);
							out.write('\n');
						} catch (java.io.IOException e) {
							throw new java.io.UncheckedIOException(e);
						}
					});
				}
				runs[r] = (System.nanoTime() - s) * 1e-9;
			}
			double[] timed = Arrays.copyOfRange(runs, 1, runs.length);
			Arrays.sort(timed);
			System.out.printf("%.6f %.6f %.6f%n", load, timed[timed.length / 2], runs[0]);
		}
	}
}
JAVA
read -r java_load java_label java_first < <("$JAVA" -cp "$JAR" \
	-Djava.library.path="$BUILD" "$WORK/JavaLabel.java" \
	"$WORK/chunk.mdl" "$WORK/test5.txt" "$WORK/java.out" 2>/dev/null)
printf '%-14s load %6.3f s   label %6.3f s   %9.0f tokens/s   (first run %.3f s)\n' "Java" \
	"$java_load" "$java_label" "$(echo "$tokens / $java_label" | bc -l)" "$java_first"
printf 'Java / command line: %.2f\n' "$(echo "$cli_label / $java_label" | bc -l)"
if cmp -s "$WORK/cli.out" "$WORK/java.out"; then
	echo "outputs identical"
else
	echo "OUTPUTS DIFFER"
	exit 1
fi
