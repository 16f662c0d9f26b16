#!/usr/bin/env bash
# Builds the toolkit, trains a chunker on examples/train.txt and labels
# examples/test.txt with error statistics.
set -euo pipefail
cd "$(dirname "$0")/.."
need=()
command -v cmake >/dev/null || need+=(cmake)
command -v g++ >/dev/null || need+=(g++)
if [ ${#need[@]} -gt 0 ]; then
	if [ "$(id -u)" -eq 0 ]; then SUDO=""; else SUDO=sudo; fi
	$SUDO apt-get update -q
	DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q "${need[@]}"
fi
build=build-example
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DTARVIK_TESTS=OFF -DTARVIK_JAVA=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target tarvik
tarvik=$build/tarvik
threads=$(nproc)
[ "$threads" -gt 4 ] && threads=4

echo "== train: examples/train.txt -> $build/chunker.mdl"
"$tarvik" train -p examples/chunking.pat -t "$threads" examples/train.txt "$build/chunker.mdl"
echo "== label: examples/test.txt -> $build/test.out"
"$tarvik" label -m "$build/chunker.mdl" --check examples/test.txt "$build/test.out"
