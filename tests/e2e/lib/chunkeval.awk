# Chunk scores of labelled output, written apart from the toolkit to check it: each token line
# ends with the reference label then the predicted one, a blank line ends a sequence. Prints the
# chunk section of label --check, types in input order (sort them to compare).
function split_tag(lbl, parts,   i) {
	i = index(lbl, "-")
	if (i == 0) { parts["tag"] = lbl; parts["type"] = "" }
	else { parts["tag"] = substr(lbl, 1, i - 1); parts["type"] = substr(lbl, i + 1) }
	if (parts["tag"] == "L") parts["tag"] = "E"
	if (parts["tag"] == "U") parts["tag"] = "S"
}
function ends(pt, t, pty, ty,   e) {
	e = 0
	if (pt == "E" || pt == "S") e = 1
	if ((pt == "B" || pt == "I") && (t == "B" || t == "S" || t == "O")) e = 1
	if (pt != "O" && pt != "." && pty != ty) e = 1
	if (pt == "]" || pt == "[") e = 1
	return e
}
function starts(pt, t, pty, ty,   s) {
	s = 0
	if (t == "B" || t == "S") s = 1
	if ((pt == "E" || pt == "S" || pt == "O") && (t == "E" || t == "I")) s = 1
	if (t != "O" && t != "." && pty != ty) s = 1
	if (t == "[" || t == "]") s = 1
	return s
}
function step(c, ct, g, gt, token,   ec, eg, sc, sg) {
	if (inok) {
		ec = ends(lc, c, lct, ct); eg = ends(lg, g, lgt, gt)
		if (ec && eg && lgt == lct) { inok = 0; ok++; okt[lct]++ }
		else if (ec != eg || gt != ct) inok = 0
	}
	sc = starts(lc, c, lct, ct); sg = starts(lg, g, lgt, gt)
	if (sc && sg && gt == ct) inok = 1
	if (sc) { nref++; reft[ct]++; if (!(ct in seen)) { seen[ct] = 1; order[++ntypes] = ct } }
	if (sg) { nprd++; prdt[gt]++; if (!(gt in seen)) { seen[gt] = 1; order[++ntypes] = gt } }
	if (token) { tok++; if (c == g && ct == gt) acc++ }
	lc = c; lct = ct; lg = g; lgt = gt
}
function pct(a, b) { return b == 0 ? 0 : 100 * a / b }
function fb(p, r) { return p + r == 0 ? 0 : 2 * p * r / (p + r) }
BEGIN { lc = "O"; lg = "O"; lct = ""; lgt = "" }
NF == 0 { step("O", "", "O", "", 0); next }
{
	split_tag($(NF - 1), r); split_tag($NF, p)
	step(r["tag"], r["type"], p["tag"], p["type"], 1)
}
END {
	step("O", "", "O", "", 0)
	if (inok) { ok++; okt[lct]++ }
	printf("* Chunk statistics (%d reference chunks, %d predicted, %d correct)\n", nref, nprd, ok)
	P = pct(ok, nprd); R = pct(ok, nref)
	printf("    accuracy: %6.2f%%; precision: %6.2f%%; recall: %6.2f%%; FB1: %6.2f\n", pct(acc, tok), P, R, fb(P, R))
	for (i = 1; i <= ntypes; i++) {
		t = order[i]; P = pct(okt[t], prdt[t]); R = pct(okt[t], reft[t])
		printf("    %-10s precision: %6.2f%%; recall: %6.2f%%; FB1: %6.2f  %d\n", t, P, R, fb(P, R), prdt[t])
	}
}
