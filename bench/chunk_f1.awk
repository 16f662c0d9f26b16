# Chunk-level precision, recall and F1 of labelled IOB2 chunks, as the CoNLL-2000 shared
# task scores them: a chunk counts when both its bounds and its type match. Reads the
# output of `tarvik label --check` (reference in the next-to-last column, prediction in
# the last one).
#   awk -f bench/chunk_f1.awk test.out
function kind(t) { return t == "O" ? "O" : substr(t, 1, 1) }
function type(t) { return t == "O" ? "" : substr(t, 3) }
# A chunk ended between the previous tag and this one.
function ends(pk, k, pt, t) { return (pk == "B" || pk == "I") && (k == "B" || k == "O" || pt != t) }
# A chunk starts at this tag.
function starts(pk, k, pt, t) { return k == "B" || (k == "I" && (pk == "O" || pt != t)) }
BEGIN { lg = "O"; lp = "O" }
{
	if (NF < 2) { g = "O"; p = "O" } else { g = $(NF - 1); p = $NF; tokens++; if (g == p) right++ }
	gk = kind(g); gt = type(g); pk = kind(p); pt = type(p)
	lgk = kind(lg); lgt = type(lg); lpk = kind(lp); lpt = type(lp)
	ge = ends(lgk, gk, lgt, gt); pe = ends(lpk, pk, lpt, pt)
	if (open) {
		if (ge && pe && lgt == lpt) { correct++; open = 0 }
		else if (ge != pe || gt != pt) open = 0
	}
	gs = starts(lgk, gk, lgt, gt); ps = starts(lpk, pk, lpt, pt)
	if (gs && ps && gt == pt) open = 1
	if (gs) gold++
	if (ps) guessed++
	lg = g; lp = p
}
END {
	if (open) correct++
	pr = guessed ? 100 * correct / guessed : 0
	rc = gold ? 100 * correct / gold : 0
	f1 = pr + rc ? 2 * pr * rc / (pr + rc) : 0
	printf "tokens %d, token accuracy %.2f%%, chunks %d, found %d, correct %d\n", tokens, 100 * right / tokens, gold, guessed, correct
	printf "chunk precision %.2f%%, recall %.2f%%, F1 %.2f\n", pr, rc, f1
}
