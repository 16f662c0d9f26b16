#!/usr/bin/env bash
# Time and peak memory of long n-best lists on one short sequence (3 tokens, 3 labels),
# median of 3 runs per N. With two binaries the runs are interleaved, so both see the
# same load. Then the lists themselves: the first 1,000 paths of -n 100000 must be those
# of -n 1000, and binaries must write the same lists for every N they both finish.
# Exits 1 when a list differs.
#   bench/nbest.sh [tarvik [other-tarvik]] (default: build/tarvik)
set -uo pipefail
cd "$(dirname "$0")/.."
bins=("${@:-build/tarvik}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

printf 'u:w=%%x[0,0]\nu:p=%%x[-1,0]\nb\n' >"$work/pat"
awk 'BEGIN { srand(1); split("A B C", l, " ");
	for (s = 0; s < 200; s++) { n = 3 + int(rand() * 18);
		for (t = 0; t < n; t++) { k = int(rand() * 300); printf "w%d %s\n", k, l[k % 3 + 1] }
		print "" } }' >"$work/train.txt"
"${bins[0]}" train -p "$work/pat" -i 20 "$work/train.txt" "$work/m.mdl" 2>/dev/null || exit 2
printf 'w1\nw2\nw3\n\n' >"$work/three.txt"

printf '%-8s' N
for b in "${bins[@]}"; do printf ' %28s' "$b"; done
printf '\n'
for n in 1000 10000 30000 100000; do
	declare -A secs=() mem=()
	for run in 1 2 3; do
		for i in "${!bins[@]}"; do
			/usr/bin/time -f '%e %M' -o "$work/time" timeout 120 "${bins[$i]}" label -s -n "$n" \
				-m "$work/m.mdl" "$work/three.txt" /dev/null 2>/dev/null
			read -r s k <"$work/time"
			[ "$s" = "Command" ] && s=">120" k=0
			secs[$i]+="$s "
			mem[$i]=$k
		done
	done
	printf '%-8s' "$n"
	for i in "${!bins[@]}"; do
		med=$(tr ' ' '\n' <<<"${secs[$i]}" | grep . | sort -g | sed -n 2p)
		printf ' %18ss %6s MB' "$med" "$((${mem[$i]:-0} / 1024))"
	done
	printf '\n'
	unset secs mem
done

# The lists, apart from the timing (5 lines a path here).
nbest() {
	timeout 120 "$1" label -s -n "$2" -m "$work/m.mdl" "$work/three.txt" "$3" 2>/dev/null
}
status=0
for i in "${!bins[@]}"; do
	b=${bins[$i]}
	for n in 1000 10000 30000 100000; do
		nbest "$b" "$n" "$work/list.$i.$n" || rm -f "$work/list.$i.$n"
	done
	if [ ! -f "$work/list.$i.100000" ]; then
		echo "$b: -n 100000 did not end within 120 s"
	elif head -n 5000 "$work/list.$i.100000" | cmp -s - "$work/list.$i.1000"; then
		echo "$b: the first 1000 paths of -n 100000 equal -n 1000"
	else
		echo "$b: the first 1000 paths of -n 100000 differ from -n 1000"
		status=1
	fi
	[ "$i" -eq 0 ] && continue
	for n in 1000 10000 30000 100000; do
		[ -f "$work/list.0.$n" ] && [ -f "$work/list.$i.$n" ] || continue
		if cmp -s "$work/list.0.$n" "$work/list.$i.$n"; then
			echo "-n $n: $b writes the same list as ${bins[0]}"
		else
			echo "-n $n: $b and ${bins[0]} write different lists"
			status=1
		fi
	done
done
exit $status
