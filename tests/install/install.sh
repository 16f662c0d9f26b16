#!/usr/bin/env bash
# An installed Tarvik as a user gets it: configured with only a compiler, installed to a
# prefix, the build tree deleted and the prefix moved; then the command on the example
# data, programs built against it with find_package and with pkg-config, the Java example,
# the manual page, and the Debian package.
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
fail() {
	echo "FAIL: $*" >&2
	status=1
}
# same WHAT EXPECTED ACTUAL: the two files are equal.
same() {
	cmp -s "$2" "$3" || fail "$1: output differs from the command's ($(diff "$2" "$3" | head -3 | tr '\n' ' '))"
}

# The library is built a third time here: reuse earlier compilations when ccache is there.
launcher=()
if command -v ccache >/dev/null; then
	launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
echo "== configure and build with tests off"
cmake -S "$src" -B "$work/build" -DTARVIK_TESTS=OFF "${launcher[@]}" >"$work/configure.log"
cmake --build "$work/build" -j"$(nproc)" >/dev/null
cmake --install "$work/build" --prefix "$work/stage" >/dev/null
(cd "$work/build" && cpack -G DEB >/dev/null)
deb=$(ls "$work"/build/tarvik_*.deb)
mv "$deb" "$work/"
deb=$work/$(basename "$deb")
rm -rf "$work/build"
mv "$work/stage" "$work/P"
P=$work/P

echo "== installed files"
for f in bin/tarvik lib/libtarvik_swig.so lib/libtarvik_swig.so.1 include/tarvik/tarvik.h \
	share/man/man1/tarvik.1 lib/cmake/Tarvik/TarvikConfig.cmake \
	lib/cmake/Tarvik/TarvikConfigVersion.cmake lib/pkgconfig/tarvik.pc \
	share/doc/tarvik/examples/train.txt share/doc/tarvik/LICENSE; do
	[ -e "$P/$f" ] || fail "missing $f"
done
soname=$(readelf -d "$P/lib/libtarvik_swig.so" | sed -n 's/.*SONAME.*\[\(.*\)\]/\1/p')
[ "$soname" = libtarvik_swig.so.1 ] || fail "SONAME is '$soname'"
runpath=$(readelf -d "$P/bin/tarvik" | sed -n 's/.*R\(UN\)\{0,1\}PATH.*\[\(.*\)\]/\2/p')
[ "$runpath" = '$ORIGIN/../lib' ] || fail "run path of tarvik is '$runpath'"

echo "== the command on the example data"
ex=$P/share/doc/tarvik/examples
awk '{print} /^$/{if(++c>=200) exit}' "$ex/train.txt" >"$work/train.txt"
"$P/bin/tarvik" train -i 15 -p "$ex/chunking.pat" "$work/train.txt" "$work/chunker.mdl" 2>"$work/train.log" ||
	fail "train: $(tail -1 "$work/train.log")"
"$P/bin/tarvik" label -m "$work/chunker.mdl" "$ex/test.txt" "$work/expected.out" 2>"$work/label.log" ||
	fail "label: $(tail -1 "$work/label.log")"
[ "$(grep -c . "$work/expected.out")" -eq "$(grep -c . "$ex/test.txt")" ] || fail "label: lines missing"

echo "== a program built with find_package(Tarvik)"
cmake -S "$src/tests/install/consumer" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$P" >/dev/null &&
	cmake --build "$work/consumer" >/dev/null || fail "find_package consumer does not build"
"$work/consumer/label" "$work/chunker.mdl" "$ex/test.txt" >"$work/cmake.out" || fail "find_package consumer failed"
same "find_package consumer" "$work/expected.out" "$work/cmake.out"

echo "== programs built with pkg-config, as C and as C++"
export PKG_CONFIG_PATH=$P/lib/pkgconfig
flags=$(pkg-config --cflags --libs tarvik)
# shellcheck disable=SC2086
cc "$ex/label.c" $flags -Wl,-rpath,"$P/lib" -o "$work/label-c" || fail "pkg-config C consumer does not build"
# shellcheck disable=SC2086
c++ -x c++ "$ex/label.c" -x none $flags -Wl,-rpath,"$P/lib" -o "$work/label-cxx" ||
	fail "pkg-config C++ consumer does not build"
for prog in label-c label-cxx; do
	"$work/$prog" "$work/chunker.mdl" <"$ex/test.txt" >"$work/$prog.out" || fail "$prog failed"
	same "$prog" "$work/expected.out" "$work/$prog.out"
done
"$work/label-c" "$P/missing.mdl" </dev/null 2>"$work/err" && fail "label-c: missing model accepted"
printf 'error: cannot open model file\n\t<No such file or directory>\n  at %s\n' "$P/missing.mdl" |
	cmp -s - "$work/err" || fail "label-c: error message: $(cat "$work/err")"

if [ -e "$P/share/java/tarvik.jar" ]; then
	echo "== the Java example"
	java -cp "$P/share/java/tarvik.jar" -Djava.library.path="$P/lib" "$ex/Chunk.java" \
		"$work/chunker.mdl" "$ex/test.txt" >"$work/java.out" || fail "Java example failed"
	same "Java example" "$work/expected.out" "$work/java.out"
elif grep -q 'TARVIK_JAVA off' "$work/configure.log"; then
	echo "== the Java example: skipped, no JDK"
else
	fail "missing share/java/tarvik.jar"
fi

echo "== the manual page"
groff -ww -man -Tutf8 -z "$P/share/man/man1/tarvik.1" 2>"$work/groff.log" || fail "groff failed"
[ -s "$work/groff.log" ] && fail "groff warnings: $(head -3 "$work/groff.log")"

echo "== the Debian package"
[ "$(dpkg-deb -f "$deb" Package)" = tarvik ] || fail "package name"
dpkg-deb -x "$deb" "$work/deb"
"$work/deb/usr/bin/tarvik" label -m "$work/chunker.mdl" "$ex/test.txt" >"$work/deb.out" 2>/dev/null || fail "packaged tarvik failed"
same "packaged tarvik" "$work/expected.out" "$work/deb.out"
[ -e "$work/deb/usr/share/man/man1/tarvik.1" ] || fail "package: no manual page"

[ "$status" -eq 0 ] && echo "install: all checks passed"
exit "$status"
