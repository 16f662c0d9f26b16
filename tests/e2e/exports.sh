# The library exports exactly the toolkit's names, main and the JNI methods.
source "$(dirname "$0")/lib/common.sh" "$@"
lib=$(dirname "$TARVIK")/libtarvik_swig.so
nm -D --defined-only "$lib" | awk '{print $3}' | sort >"$WORK/exported"
sed -n 's/^ *\([A-Za-z_][A-Za-z_0-9]*\);$/\1/p' "$SRC/src/exports.map" | sort >"$WORK/listed"
NAME=exports
# Every listed name is exported (the JNI methods only when the binding is built).
missing=$(comm -23 "$WORK/listed" "$WORK/exported")
# The binding's two channel callbacks exist only when the binding is built.
if ! grep -q '^Java_qz_orvan_tarvik_TarvikJNI_' "$WORK/exported"; then
	missing=$(grep -vxE 'tarvik_gets_cb|tarvik_print_cb' <<<"$missing")
fi
[ -z "$missing" ] || fail "listed but not exported: $missing"
# Nothing else is, apart from the JNI methods.
extra=$(comm -13 "$WORK/listed" "$WORK/exported" | grep -vE '^Java_qz_orvan_tarvik_(TarvikJNI|Training)_')
[ -z "$extra" ] || fail "exported but not listed: $extra"
# Every function of the public header is among them.
public=$(sed -n 's/^TARVIK_API_EXPORT .*[ *]\(tarvik_[a-z_]*\)(.*/\1/p' "$SRC"/include/tarvik/*.h | sort)
[ -n "$public" ] || fail "no function found in the public header"
unlisted=$(comm -23 <(echo "$public") "$WORK/exported")
[ -z "$unlisted" ] || fail "public but not exported: $unlisted"
finish
