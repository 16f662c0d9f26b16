#!/usr/bin/env bash
# Time and peak memory of long n-best lists on one short sequence (3 tokens, 3 labels),
# median of 3 runs per N. With two binaries the runs are interleaved, so both see the
# same load.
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
