#!/usr/bin/env bash
# Model images against text models on CoNLL-2000: one sentence (wall time and memory of the
# process), the test set x10 net of loading, and four processes labelling with one image
# (their proportional set sizes). Runs are interleaved text/image, so that both see the
# same load; the machine's load average is printed with the figures.
# Usage: bench/image.sh BUILD_DIR MODEL [DATA_DIR] [RUNS]
#   MODEL: a text model of the chunker (e.g. trained with -1 0 -2 1 on train.txt);
#   DATA_DIR default: $TARVIK_DATA; RUNS default 5.
set -euo pipefail
BUILD=${1:?usage: image.sh BUILD_DIR MODEL [DATA_DIR] [RUNS]}
MODEL=${2:?usage: image.sh BUILD_DIR MODEL [DATA_DIR] [RUNS]}
source "$(dirname "$0")/lib/corpus.sh"
tarvik_corpus "${3:-}"
RUNS=${4:-5}
TARVIK=$BUILD/tarvik
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

"$TARVIK" update -m "$MODEL" --image "$WORK/model.img" 2>/dev/null
printf 'model: %s, %.1f MB of text, %.1f MB of image\n' "$MODEL" \
	"$(echo "$(stat -c %s "$MODEL") / 1048576" | bc -l)" \
	"$(echo "$(stat -c %s "$WORK/model.img") / 1048576" | bc -l)"
awk '{print} /^$/{exit}' "$DATA/test.txt" >"$WORK/one.txt"
for _ in $(seq 10); do cat "$DATA/test.txt"; done >"$WORK/test10.txt"
: >"$WORK/empty.txt"
uptime

# median of the numbers on standard input
median() { sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

# smaps PID: "rss pss private anon" of the process, in MB.
smaps() {
	awk '/^Rss:/ {r = $2} /^Pss:/ {p = $2} /^Private_(Clean|Dirty):/ {v += $2}
	     /^Pss_Anon:/ {a = $2} END {printf "%.1f %.1f %.1f %.1f", r / 1024, p / 1024, v / 1024, a / 1024}' \
		"/proc/$1/smaps_rollup"
}

# held MODEL N INPUT: N processes label INPUT with MODEL from fifos kept open, so that their
# memory can be read once the input is labelled; prints "rss pss private anon" per process.
held() {
	local model=$1 n=$2 input=$3 i pids=()
	for i in $(seq "$n"); do
		mkfifo "$WORK/fifo$i"
		"$TARVIK" label -m "$model" "$WORK/fifo$i" >"$WORK/held$i.out" 2>/dev/null &
		pids+=($!)
		exec {fd}>"$WORK/fifo$i"
		eval "fd$i=$fd"
		cat "$input" >&"$fd"
	done
	# Labelled once the process sleeps (on the fifo) and its CPU time stays put.
	for pid in "${pids[@]}"; do
		local last="" now same=0
		while [ $same -lt 3 ]; do
			sleep 0.2
			now=$(awk '{print $3, $14 + $15}' "/proc/$pid/stat")
			if [ "$now" = "$last" ] && [ "${now%% *}" = S ]; then same=$((same + 1)); else same=0; fi
			last=$now
		done
	done
	for i in $(seq "$n"); do
		echo "$(smaps "${pids[$((i - 1))]}")"
	done
	for i in $(seq "$n"); do
		eval "exec {fd$i}>&-"
		rm -f "$WORK/fifo$i"
	done
	wait "${pids[@]}"
}

echo "== one sentence: wall (median of $RUNS, min), and memory once labelled (rss pss private anon, MB)"
declare -A wall
for _ in $(seq "$RUNS"); do
	for m in "$MODEL" "$WORK/model.img"; do
		s=$(date +%s%N)
		"$TARVIK" label -m "$m" "$WORK/one.txt" >/dev/null 2>&1
		e=$(date +%s%N)
		wall[$m]="${wall[$m]:-} $(((e - s) / 1000))"
	done
done
for m in "$MODEL" "$WORK/model.img"; do
	med=$(printf '%s\n' ${wall[$m]} | median)
	min=$(printf '%s\n' ${wall[$m]} | sort -g | head -1)
	printf '%-6s %8.1f ms (min %.1f)   %s\n' "${m##*.}" "$(echo "$med / 1000" | bc -l)" \
		"$(echo "$min / 1000" | bc -l)" "$(held "$m" 1 "$WORK/one.txt")"
done

echo "== test x10: CPU seconds (user + sys) and wall, median of $RUNS, net of loading (empty input)"
declare -A cpu wl
for _ in $(seq "$RUNS"); do
	for m in "$MODEL" "$WORK/model.img"; do
		for in in empty test10; do
			/usr/bin/time -f '%e %U %S' -o "$WORK/time" "$TARVIK" label -m "$m" "$WORK/$in.txt" \
				>/dev/null 2>&1
			read -r w u sy <"$WORK/time"
			cpu[$m$in]="${cpu[$m$in]:-} $(echo "$u + $sy" | bc -l)"
			wl[$m$in]="${wl[$m$in]:-} $w"
		done
	done
done
for m in "$MODEL" "$WORK/model.img"; do
	c0=$(printf '%s\n' ${cpu[${m}empty]} | median)
	c1=$(printf '%s\n' ${cpu[${m}test10]} | median)
	w0=$(printf '%s\n' ${wl[${m}empty]} | median)
	w1=$(printf '%s\n' ${wl[${m}test10]} | median)
	printf '%-6s load %5.2f s cpu, %5.2f s wall; test x10 %5.2f s cpu, %5.2f s wall; net %5.2f s cpu, %5.2f s wall\n' \
		"${m##*.}" "$c0" "$w0" "$c1" "$w1" "$(echo "$c1 - $c0" | bc -l)" "$(echo "$w1 - $w0" | bc -l)"
done

echo "== four processes labelling the test set with one model (rss pss private anon, MB)"
for m in "$MODEL" "$WORK/model.img"; do
	held "$m" 4 "$DATA/test.txt" >"$WORK/four"
	cat "$WORK/four"
	awk -v m="${m##*.}" '{p += $2} END {printf "%-6s Pss sum %.1f MB\n", m, p}' "$WORK/four"
done
uptime
