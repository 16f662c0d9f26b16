// Check-mode statistics: the token counts of each label and the CoNLL chunk counts.
#include "evaluate.h"

#include <math.h>
#include <string.h>

#include <algorithm>
#include <limits>
#include <map>
#include <set>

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

// A chunk of one sequence: positions [beg, end) and its type.
struct Span {
	uint32_t beg, end, type;
};

constexpr uint32_t kNone = UINT32_MAX;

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
	std::vector<uint64_t> conf;  // [Y][Y] reference by prediction
	std::set<std::string> ignored;
	// Chunk pairs of the same span by (reference type, predicted type), kNone for a chunk
	// with no counterpart of that span.
	std::map<std::pair<uint32_t, uint32_t>, uint64_t> cconf;
	std::vector<Tag> rt, pt;    // scratch: the tags of the sequence being added
	std::vector<Span> rs, ps;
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

// The chunks of one sequence of tags, by the rules of the scan above: a chunk opens where
// chunk_start holds and closes where chunk_end or the next start holds, or at the end.
void spans(const std::vector<Tag> &tags, std::vector<Span> &out) {
	out.clear();
	Tag prev{kO, 0};
	bool open = false;
	for (uint32_t t = 0; t < tags.size(); t++) {
		const Tag cur = tags[t];
		const bool start = chunk_start(prev, cur);
		if (open && (start || chunk_end(prev, cur))) {
			out.back().end = t;
			open = false;
		}
		if (start) {
			out.push_back(Span{t, 0, cur.type});
			open = true;
		}
		prev = cur;
	}
	if (open)
		out.back().end = (uint32_t)tags.size();
}

// Pairs the chunks of two span lists, both in order and without overlap, by equal span.
void pair_spans(Priv &p) {
	const std::vector<Span> &r = p.rs, &q = p.ps;
	size_t i = 0, j = 0;
	while (i < r.size() || j < q.size()) {
		const bool rfirst = j == q.size() ||
		                    (i < r.size() && (r[i].beg < q[j].beg ||
		                                      (r[i].beg == q[j].beg && r[i].end < q[j].end)));
		if (rfirst) {
			p.cconf[{r[i].type, kNone}]++;
			i++;
		} else if (i == r.size() || r[i].beg != q[j].beg || r[i].end != q[j].end) {
			p.cconf[{kNone, q[j].type}]++;
			j++;
		} else {
			p.cconf[{r[i].type, q[j].type}]++;
			i++;
			j++;
		}
	}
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

// One row of a counts table: a label or chunk type with its counts.
struct Row {
	const char *name;
	uint64_t nref, nprd, nok;
};

// The rows of the labels, or of the chunk types, in report order.
std::vector<Row> rows(const evl_t *evl, bool chunks) {
	std::vector<Row> r;
	if (!chunks) {
		const uint64_t Y = evl->nlbl;
		for (uint64_t y = 0; y < Y; y++)
			r.push_back(Row{evl->lbls[y], evl->stat[y], evl->stat[Y + y], evl->stat[2 * Y + y]});
		return r;
	}
	for (const uint32_t k : sorted_types(evl)) {
		const Counts c = closed(evl, k);
		r.push_back(Row{priv(evl).types[k].c_str(), c.nref, c.nprd, c.nok});
	}
	return r;
}

void print_counts(const evl_t *evl, bool chunks) {
	const std::vector<Row> rs = rows(evl, chunks);
	int w = 12;
	for (const Row &r : rs)
		w = std::max(w, (int)std::min<size_t>(strlen(r.name), 64));
	std::string title = chunks ? "* Per chunk type counts and averages" : "* Per label counts and averages";
	std::string left;
	for (const Row &r : rs)
		if (evl_ignored(evl, r.name))
			left += std::string(" ") + r.name;
	if (!left.empty())
		title += " (averages without" + left + ")";
	info("%s\n", title.c_str());
	info("    %-*s %10s %10s %10s %10s %10s %10s\n", w, chunks ? "type" : "label", "reference",
	     "predicted", "correct", "precision", "recall", "F1");
	for (const Row &r : rs) {
		const double pr = ratio(r.nok, r.nprd, 1.0), rc = ratio(r.nok, r.nref, 1.0);
		info("    %-*s %10llu %10llu %10llu %10.4f %10.4f %10.4f\n", w, r.name,
		     (unsigned long long)r.nref, (unsigned long long)r.nprd, (unsigned long long)r.nok, pr,
		     rc, fb1(pr, rc));
	}
	evl_avg_t a;
	evl_averages(evl, chunks, &a);
	info("    %-*s %10llu %10llu %10llu %10.4f %10.4f %10.4f\n", w, "macro avg",
	     (unsigned long long)a.nref, (unsigned long long)a.nprd, (unsigned long long)a.nok, a.pr,
	     a.rc, a.f1);
	info("    %-*s %10llu %10llu %10llu %10.4f %10.4f %10.4f\n", w, "weighted avg",
	     (unsigned long long)a.nref, (unsigned long long)a.nprd, (unsigned long long)a.nok, a.wpr,
	     a.wrc, a.wf1);
}

// Writes a table of counts with its row and column totals: names[i] heads row i and column
// i, cell(i, j) the count; columns right-aligned to their widest entry.
template <class Cell>
void print_table(const char *title, const std::vector<std::string> &names, const Cell &cell) {
	const size_t n = names.size();
	std::vector<uint64_t> rsum(n, 0), csum(n, 0);
	uint64_t all = 0;
	for (size_t i = 0; i < n; i++)
		for (size_t j = 0; j < n; j++) {
			const uint64_t c = cell(i, j);
			rsum[i] += c;
			csum[j] += c;
			all += c;
		}
	auto digits = [](uint64_t v) { return (int)std::to_string(v).size(); };
	int w0 = 5;
	std::vector<int> w(n + 1);
	for (size_t j = 0; j < n; j++) {
		w0 = std::max(w0, (int)names[j].size());
		w[j] = std::max((int)names[j].size(), digits(csum[j]));
		for (size_t i = 0; i < n; i++)
			w[j] = std::max(w[j], digits(cell(i, j)));
	}
	w[n] = std::max(5, digits(all));
	info("%s\n", title);
	std::string line = "    " + std::string((size_t)w0, ' ');
	char buf[64];
	for (size_t j = 0; j <= n; j++) {
		const std::string &h = j < n ? names[j] : std::string("total");
		line += "  " + std::string((size_t)(w[j] - (int)h.size()), ' ') + h;
	}
	info("%s\n", line.c_str());
	for (size_t i = 0; i <= n; i++) {
		const std::string &h = i < n ? names[i] : std::string("total");
		line = "    " + h + std::string((size_t)(w0 - (int)h.size()), ' ');
		for (size_t j = 0; j <= n; j++) {
			const uint64_t c = i < n ? (j < n ? cell(i, j) : rsum[i]) : (j < n ? csum[j] : all);
			snprintf(buf, sizeof buf, "  %*llu", w[j], (unsigned long long)c);
			line += buf;
		}
		info("%s\n", line.c_str());
	}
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
	p->conf.assign(xmul(Y, Y), 0);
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
		priv(evl).conf[r * Y + y]++;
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
	p.rt.clear();
	p.pt.clear();
	for (uint64_t t = 0; t < T; t++) {
		const uint32_t r = rid[t];
		p.rt.push_back(r < Y ? p.lbl[r] : parse(p, ref[t]));
		p.pt.push_back(p.lbl[prd[t * stride]]);
		chunk_step(evl, p.rt.back(), p.pt.back(), true);
	}
	chunk_step(evl, Tag{kO, 0}, Tag{kO, 0}, false);
	spans(p.rt, p.rs);
	spans(p.pt, p.ps);
	pair_spans(p);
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

bool evl_ignore(evl_t *evl, const char *name) {
	Priv &p = priv(evl);
	bool known = false;
	for (uint32_t y = 0; y < evl->nlbl && !known; y++)
		known = strcmp(evl->lbls[y], name) == 0 ||
		        (evl->chunks && p.lbl[y].type != 0 && p.types[p.lbl[y].type] == name);
	if (known)
		p.ignored.insert(name);
	return known;
}

bool evl_ignored(const evl_t *evl, const char *name) {
	return priv(evl).ignored.count(name) != 0;
}

void evl_averages(const evl_t *evl, bool chunks, evl_avg_t *avg) {
	memset(avg, 0, sizeof(*avg));
	for (const Row &r : rows(evl, chunks)) {
		if ((r.nref == 0 && r.nprd == 0) || evl_ignored(evl, r.name))
			continue;
		const double pr = ratio(r.nok, r.nprd, 1.0), rc = ratio(r.nok, r.nref, 1.0);
		const double f1 = fb1(pr, rc), s = (double)r.nref;
		avg->n++;
		avg->nref += r.nref;
		avg->nprd += r.nprd;
		avg->nok += r.nok;
		avg->pr += pr;
		avg->rc += rc;
		avg->f1 += f1;
		avg->wpr += s * pr;
		avg->wrc += s * rc;
		avg->wf1 += s * f1;
	}
	const double n = avg->n, s = (double)avg->nref;
	avg->pr = n == 0 ? 0.0 : avg->pr / n;
	avg->rc = n == 0 ? 0.0 : avg->rc / n;
	avg->f1 = n == 0 ? 0.0 : avg->f1 / n;
	avg->wpr = s == 0 ? 0.0 : avg->wpr / s;
	avg->wrc = s == 0 ? 0.0 : avg->wrc / s;
	avg->wf1 = s == 0 ? 0.0 : avg->wf1 / s;
}

const uint64_t *evl_confusion(const evl_t *evl) {
	return priv(evl).conf.data();
}

uint64_t evl_chunk_confusion(const evl_t *evl, uint32_t r, uint32_t p) {
	const std::vector<uint32_t> k = sorted_types(evl);
	const uint32_t a = r < k.size() ? k[r] : kNone, b = p < k.size() ? k[p] : kNone;
	const auto &m = priv(evl).cconf;
	const auto it = m.find({a, b});
	return it == m.end() ? 0 : it->second;
}

void evl_report_counts(const evl_t *evl) {
	print_counts(evl, false);
	if (evl->chunks)
		print_counts(evl, true);
}

void evl_report_confusion(const evl_t *evl) {
	const uint64_t Y = evl->nlbl;
	const uint64_t *conf = evl_confusion(evl);
	std::vector<std::string> names(evl->lbls, evl->lbls + Y);
	print_table("* Confusion matrix (rows: reference, columns: predicted)", names,
	            [&](size_t i, size_t j) { return conf[i * Y + j]; });
	if (!evl->chunks)
		return;
	const std::vector<uint32_t> k = sorted_types(evl);
	const Priv &p = priv(evl);
	std::vector<uint32_t> ids = k;
	ids.push_back(kNone);
	names.clear();
	for (const uint32_t id : k)
		names.push_back(p.types[id]);
	names.push_back("(none)");
	print_table("* Chunk confusion over equal spans (rows: reference, columns: predicted)", names,
	            [&](size_t i, size_t j) {
		            const auto it = p.cconf.find({ids[i], ids[j]});
		            return it == p.cconf.end() ? UINT64_C(0) : it->second;
	            });
	uint64_t nr = 0, np = 0;
	for (const auto &[key, c] : p.cconf) {
		nr += key.first != kNone && key.second == kNone ? c : 0;
		np += key.first == kNone && key.second != kNone ? c : 0;
	}
	info("    boundary errors: %llu reference and %llu predicted chunks without a chunk of the "
	     "same span\n",
	     (unsigned long long)nr, (unsigned long long)np);
}

} // extern "C"
