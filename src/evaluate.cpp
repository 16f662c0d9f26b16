// Check-mode statistics: the token counts of each label and the CoNLL chunk counts.
#include "evaluate.h"

#include <math.h>
#include <string.h>

#include <algorithm>
#include <limits>

namespace {

// Chunk tag letters; every other prefix keeps a code of its own past kOther so that
// two texts compare equal exactly when prefix and type both do.
enum : uint32_t { kO, kB, kI, kE, kS, kDot, kOpen, kClose, kOther };

struct Tag {
	uint32_t tag;
	uint32_t type; // index into Priv::types, 0 for none
};

struct Counts {
	uint64_t nref = 0, nprd = 0, nok = 0;
};

struct Priv {
	std::vector<std::string> types{""};
	std::unordered_map<std::string, uint32_t> typeid_{{"", 0}};
	std::unordered_map<std::string, uint32_t> otherid;
	std::vector<Counts> counts{Counts{}};
	std::vector<Tag> lbl; // the model's labels, parsed once
	// The scan's state carries over from one sequence to the next, as over the lines of
	// one file; a blank line between them resets the previous tags.
	bool inok = false;
	Tag lref{kO, 0}, lprd{kO, 0};
};

Priv &priv(const evl_t *evl) {
	return *static_cast<Priv *>(evl->priv);
}

uint32_t type_of(Priv &p, const char *s, size_t n) {
	std::string key(s, n);
	auto it = p.typeid_.find(key);
	if (it != p.typeid_.end())
		return it->second;
	const uint32_t id = (uint32_t)p.types.size();
	p.types.push_back(key);
	p.typeid_.emplace(key, id);
	p.counts.push_back(Counts{});
	return id;
}

// A label splits at its first '-' into prefix and type; without one the whole text is
// the prefix. L and U are the E and S of another naming.
Tag parse(Priv &p, const char *s) {
	if (s == nullptr)
		return Tag{kO, 0};
	const char *dash = strchr(s, '-');
	const size_t n = dash != nullptr ? (size_t)(dash - s) : strlen(s);
	Tag r{kOther, dash != nullptr ? type_of(p, dash + 1, strlen(dash + 1)) : 0};
	if (n == 1) {
		switch (s[0]) {
		case 'O': r.tag = kO; return r;
		case 'B': r.tag = kB; return r;
		case 'I': r.tag = kI; return r;
		case 'E': case 'L': r.tag = kE; return r;
		case 'S': case 'U': r.tag = kS; return r;
		case '.': r.tag = kDot; return r;
		case '[': r.tag = kOpen; return r;
		case ']': r.tag = kClose; return r;
		}
	}
	std::string key(s, n);
	auto it = p.otherid.find(key);
	if (it == p.otherid.end())
		it = p.otherid.emplace(key, kOther + (uint32_t)p.otherid.size()).first;
	r.tag = it->second;
	return r;
}

// Whether a chunk ends between the tags prev and cur.
bool chunk_end(Tag prev, Tag cur) {
	const uint32_t p = prev.tag, c = cur.tag;
	if (p == kE || p == kS || p == kOpen || p == kClose)
		return true;
	if ((p == kB || p == kI) && (c == kB || c == kS || c == kO))
		return true;
	return p != kO && p != kDot && prev.type != cur.type;
}

// Whether a chunk starts at cur after prev.
bool chunk_start(Tag prev, Tag cur) {
	const uint32_t p = prev.tag, c = cur.tag;
	if (c == kB || c == kS || c == kOpen || c == kClose)
		return true;
	if ((p == kE || p == kS || p == kO) && (c == kE || c == kI))
		return true;
	return c != kO && c != kDot && prev.type != cur.type;
}

// One step of the scan: position (ref, prd), or a sequence boundary when tok is false.
void chunk_step(evl_t *evl, Tag ref, Tag prd, bool tok) {
	Priv &p = priv(evl);
	const bool er = chunk_end(p.lref, ref), ep = chunk_end(p.lprd, prd);
	if (p.inok) {
		if (er && ep && p.lprd.type == p.lref.type) {
			p.inok = false;
			evl->nok++;
			p.counts[p.lref.type].nok++;
		} else if (er != ep || prd.type != ref.type) {
			p.inok = false;
		}
	}
	const bool sr = chunk_start(p.lref, ref), sp = chunk_start(p.lprd, prd);
	if (sr && sp && prd.type == ref.type)
		p.inok = true;
	if (sr) {
		evl->nref++;
		p.counts[ref.type].nref++;
	}
	if (sp) {
		evl->nprd++;
		p.counts[prd.type].nprd++;
	}
	if (tok) {
		evl->ctok++;
		if (ref.tag == prd.tag && ref.type == prd.type)
			evl->cacc++;
	}
	p.lref = ref;
	p.lprd = prd;
}

bool is_chunk_label(const char *s) {
	if (strcmp(s, "O") == 0)
		return true;
	return strchr("BIESLU", s[0]) != nullptr && s[0] != '\0' && s[1] == '-' && s[2] != '\0';
}

// Ratios of counts with nothing counted shown as "nan" whatever the sign bit the division
// left; the new lines show 0 instead.
double shown(double x) {
	return isnan(x) ? std::numeric_limits<double>::quiet_NaN() : x;
}
double ratio(uint64_t a, uint64_t b, double scale) {
	return b == 0 ? 0.0 : scale * (double)a / (double)b;
}
double fb1(double pr, double rc) {
	return pr + rc == 0.0 ? 0.0 : 2.0 * pr * rc / (pr + rc);
}

// The types with a chunk on either side, by name.
std::vector<uint32_t> sorted_types(const evl_t *evl) {
	const Priv &p = *static_cast<const Priv *>(evl->priv);
	std::vector<uint32_t> r;
	for (uint32_t i = 0; i < p.types.size(); i++)
		if (p.counts[i].nref != 0 || p.counts[i].nprd != 0)
			r.push_back(i);
	std::sort(r.begin(), r.end(), [&](uint32_t a, uint32_t b) { return p.types[a] < p.types[b]; });
	return r;
}

// The chunk counts once the last sequence is closed: a match still open at the end of
// the input counts, as at the end of a file.
Counts closed(const evl_t *evl, uint32_t type) {
	const Priv &p = *static_cast<const Priv *>(evl->priv);
	Counts c = type == UINT32_MAX ? Counts{evl->nref, evl->nprd, evl->nok} : p.counts[type];
	if (p.inok && (type == UINT32_MAX || type == p.lref.type))
		c.nok++;
	return c;
}

} // namespace

extern "C" {

evl_t *evl_new(const char *const *lbls, uint32_t Y) {
	evl_t *evl = static_cast<evl_t *>(xmalloc(sizeof(evl_t)));
	memset(evl, 0, sizeof(*evl));
	evl->nlbl = Y;
	evl->lbls = static_cast<char **>(xmalloc(xmul(Y > 0 ? Y : 1, sizeof(char *))));
	for (uint32_t y = 0; y < Y; y++)
		evl->lbls[y] = xstrdup(lbls[y]);
	evl->stat = static_cast<uint64_t *>(xmalloc(xmul(xmul(3, Y > 0 ? Y : 1), sizeof(uint64_t))));
	memset(evl->stat, 0, 3 * (uint64_t)Y * sizeof(uint64_t));
	Priv *p = new Priv;
	evl->priv = p;
	evl->chunks = Y > 0;
	for (uint32_t y = 0; y < Y; y++) {
		evl->chunks = evl->chunks && is_chunk_label(lbls[y]);
		p->lbl.push_back(parse(*p, lbls[y]));
	}
	return evl;
}

void evl_free(evl_t *evl) {
	if (evl == nullptr)
		return;
	for (uint32_t y = 0; y < evl->nlbl; y++)
		xfree(evl->lbls[y]);
	xfree(evl->lbls);
	xfree(evl->stat);
	xfree(evl->unk);
	delete static_cast<Priv *>(evl->priv);
	xfree(evl);
}

void evl_add(evl_t *evl, uint32_t T, const char *const *ref, const uint32_t *rid,
             const uint32_t *prd, uint32_t stride) {
	const uint64_t Y = evl->nlbl;
	bool err = false;
	for (uint64_t t = 0; t < T; t++) {
		const uint32_t r = rid[t], y = prd[t * stride];
		if (r == UINT32_C(0xFFFFFFFF) || r >= Y) {
			if (ref[t] != nullptr && evl->nunk++ == 0)
				evl->unk = xstrdup(ref[t]);
			continue;
		}
		evl->stat[r]++;
		evl->stat[Y + y]++;
		if (r != y) {
			evl->terr++;
			err = true;
		} else {
			evl->stat[2 * Y + y]++;
		}
	}
	evl->tcnt += T;
	evl->scnt++;
	if (err)
		evl->serr++;
	if (!evl->chunks)
		return;
	Priv &p = priv(evl);
	for (uint64_t t = 0; t < T; t++) {
		const uint32_t r = rid[t];
		const Tag rt = r < Y ? p.lbl[r] : parse(p, ref[t]);
		chunk_step(evl, rt, p.lbl[prd[t * stride]], true);
	}
	chunk_step(evl, Tag{kO, 0}, Tag{kO, 0}, false);
}

uint32_t evl_ntypes(const evl_t *evl) {
	return (uint32_t)sorted_types(evl).size();
}

void evl_type(const evl_t *evl, uint32_t i, evl_type_t *type) {
	const uint32_t k = sorted_types(evl)[i];
	const Counts c = closed(evl, k);
	type->name = priv(evl).types[k].c_str();
	type->nref = c.nref;
	type->nprd = c.nprd;
	type->nok = c.nok;
}

void evl_report(const evl_t *evl) {
	const uint64_t Y = evl->nlbl;
	const uint64_t *stat = evl->stat;
	// Said before the figures, which it qualifies.
	if (evl->nunk != 0)
		warning("%llu reference labels unknown to the model were not scored (first: '%s')",
		        (unsigned long long)evl->nunk, evl->unk);
	if (evl->scnt == 0)
		fatal("no reference label of the input is known to the model");
	info("    Nb sequences  : %llu\n", (unsigned long long)evl->scnt);
	info("    Token error   : %5.2f%%\n", shown(100.0 * evl->terr / evl->tcnt));
	info("    Sequence error: %5.2f%%\n", shown(100.0 * evl->serr / evl->scnt));
	info("* Per label statistics\n");
	uint64_t all[3] = {0, 0, 0};
	for (uint64_t y = 0; y < Y; y++) {
		const double ok = (double)stat[2 * Y + y];
		const double pr = ok / (double)stat[Y + y];
		const double rc = ok / (double)stat[y];
		const double f1 = (2.0 * pr * rc) / (pr + rc);
		info("    %-6s", evl->lbls[y]);
		info("  Pr=%.2f", shown(pr));
		info("  Rc=%.2f", shown(rc));
		info("  F1=%.2f\n", shown(f1));
		for (int k = 0; k < 3; k++)
			all[k] += stat[k * Y + y];
	}
	// Every scored position has one reference and one prediction, so micro-averaged
	// precision and recall are both the accuracy over the scored positions.
	const double pr = ratio(all[2], all[1], 1.0), rc = ratio(all[2], all[0], 1.0);
	info("    %-6s  Pr=%.2f  Rc=%.2f  F1=%.2f\n", "(all)", pr, rc, fb1(pr, rc));
	if (evl->chunks) {
		const Counts c = closed(evl, UINT32_MAX);
		info("* Chunk statistics (%llu reference chunks, %llu predicted, %llu correct)\n",
		     (unsigned long long)c.nref, (unsigned long long)c.nprd,
		     (unsigned long long)c.nok);
		const double cp = ratio(c.nok, c.nprd, 100.0), cr = ratio(c.nok, c.nref, 100.0);
		info("    accuracy: %6.2f%%; precision: %6.2f%%; recall: %6.2f%%; FB1: %6.2f\n",
		     ratio(evl->cacc, evl->ctok, 100.0), cp, cr, fb1(cp, cr));
		for (const uint32_t k : sorted_types(evl)) {
			const Counts t = closed(evl, k);
			const double tp = ratio(t.nok, t.nprd, 100.0), tr = ratio(t.nok, t.nref, 100.0);
			info("    %-10s precision: %6.2f%%; recall: %6.2f%%; FB1: %6.2f  %llu\n",
			     priv(evl).types[k].c_str(), tp, tr, fb1(tp, tr), (unsigned long long)t.nprd);
		}
	}
	// Figures over no position at all would read as a perfect score.
	if (all[0] == 0)
		fatal("no reference label of the input is known to the model");
}

} // extern "C"
