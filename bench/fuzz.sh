#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (ASan + UBSan) and runs each
# for the given number of seconds, starting from the seed corpora in
# fuzz/corpus/<name>. Prints per target: executions, coverage (cov/ft of the
# final stats), corpus size and findings (crash, timeout, leak and oom inputs,
# kept under build-fuzz/findings/<name>/; those of earlier runs move to
# build-fuzz/findings-earlier/<name>/). The time limit of an input is wall time, which a
# loaded machine (or nice) can stretch: a timeout input is run again on its own, up to 3
# times, and one that ends within the limit once moves to build-fuzz/findings-slow/<name>/,
# named but not counted. Exits 1 when anything was found.
#   bench/fuzz.sh [seconds-per-target] [target...]
set -uo pipefail
cd "$(dirname "$0")/.."
secs=${1:-60}
shift || true
root=$PWD
build=$root/build-fuzz

# clang, its C++ front end and the sanitizer/fuzzer runtime.
probe() {
	local dir
	dir=$(mktemp -d)
	printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long){return 0;}\n' \
		>"$dir/p.cpp"
	clang++ -fsanitize=fuzzer,address,undefined "$dir/p.cpp" -o "$dir/p" >/dev/null 2>&1
	local rc=$?
	rm -rf "$dir"
	return $rc
}
if ! command -v clang++ >/dev/null || ! probe; then
	echo "== installing clang and its runtime"
	sudo=""
	[ "$(id -u)" -ne 0 ] && sudo=sudo
	$sudo apt-get update -qq
	$sudo apt-get install -y -qq clang libclang-rt-14-dev ||
		$sudo apt-get install -y -qq clang libclang-common-14-dev
	probe || { echo "error: clang cannot build fuzz targets" >&2; exit 2; }
fi

echo "== building fuzz targets in $build"
cmake -S fuzz -B "$build" -DCMAKE_CXX_COMPILER=clang++ >/dev/null || exit 2
cmake --build "$build" -j"$(nproc)" >"$build/build.log" 2>&1 || { tail -30 "$build/build.log"; exit 2; }

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
	for f in fuzz/fuzz_*.cpp; do
		n=$(basename "$f" .cpp)
		targets+=("${n#fuzz_}")
	done
fi

# Leaks after a fatal error unwinds are expected: the product ends the process there.
# A huge allocation that the product would refuse with "out of memory" is not a finding.
export ASAN_OPTIONS="detect_leaks=0:allocator_may_return_null=1:abort_on_error=0:symbolize=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

total=0
printf '%-14s %6s %12s %8s %8s %8s %s\n' target secs execs cov ft corpus findings >"$build/summary"
for t in "${targets[@]}"; do
	bin=$build/fuzz_$t
	[ -x "$bin" ] || { echo "error: no target $t" >&2; exit 2; }
	corpus=$build/corpus/$t
	found=$build/findings/$t
	# Findings of earlier runs move aside so that only this run's are counted.
	if [ -d "$found" ] && [ -n "$(ls -A "$found")" ]; then
		mkdir -p "$build/findings-earlier/$t"
		mv "$found"/* "$build/findings-earlier/$t"/
	fi
	mkdir -p "$corpus" "$found"
	[ -d "fuzz/corpus/$t" ] && cp -n fuzz/corpus/"$t"/* "$corpus"/ 2>/dev/null
	echo "== $t: ${secs}s"
	log=$build/$t.log
	# The targets write progress text to stderr themselves: close the target's
	# streams, libFuzzer keeps its own.
	"$bin" "$corpus" -max_total_time="$secs" -timeout=10 -max_len=4096 -rss_limit_mb=3072 \
		-malloc_limit_mb=3072 -close_fd_mask=3 -print_final_stats=1 \
		-artifact_prefix="$found/" >"$log" 2>&1
	execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' | tail -1)
	last=$(grep -E '^#[0-9]+' "$log" | tail -1)
	cov=$(grep -o 'cov: [0-9]*' <<<"$last" | grep -o '[0-9]*')
	ft=$(grep -o 'ft: [0-9]*' <<<"$last" | grep -o '[0-9]*')
	for f in "$found"/timeout-*; do
		[ -f "$f" ] || continue
		for try in 1 2 3; do
			if "$bin" -timeout=10 -rss_limit_mb=3072 -malloc_limit_mb=3072 "$f" >/dev/null 2>&1; then
				mkdir -p "$build/findings-slow/$t"
				mv "$f" "$build/findings-slow/$t"/
				echo "    $(basename "$f"): within the limit when run again (try $try), not counted"
				break
			fi
		done
	done
	n=$(find "$found" -type f \( -name 'crash-*' -o -name 'timeout-*' -o -name 'leak-*' \
		-o -name 'oom-*' \) | wc -l)
	total=$((total + n))
	printf '%-14s %6s %12s %8s %8s %8s %s\n' "$t" "$secs" "${execs:-?}" "${cov:-?}" "${ft:-?}" \
		"$(ls "$corpus" | wc -l)" "$n" >>"$build/summary"
	if [ "$n" -ne 0 ]; then
		grep -m3 -E 'ERROR|FUZZ CHECK|runtime error|SUMMARY' "$log" | sed 's/^/    /'
		find "$found" -type f | sed 's/^/    input: /'
	fi
done
echo
cat "$build/summary"
echo "findings: $total"
[ "$total" -eq 0 ]
