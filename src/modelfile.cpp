// The model file, read and written in one place.
#include "modelfile.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "image.h"
#include "pattern.h"
#include "tools.h"
#include "vmath.h"

namespace {

// Value of a lower-case hexadecimal digit, -1 for any other byte; a table, because
// the digits of weights are random and a chain of comparisons mispredicts on them.
struct hex_table {
	int8_t v[256];
	constexpr hex_table() : v() {
		for (int c = 0; c < 256; c++)
			v[c] = c >= '0' && c <= '9'   ? c - '0'
			       : c >= 'a' && c <= 'f' ? c - 'a' + 10
			                              : -1;
	}
};
constexpr hex_table hex_digits;

int hexval(char c) {
	return hex_digits.v[(unsigned char)c];
}

// The exact forms "%a" writes: [-]0x1[.h{1,13}]p[+-]e for normal numbers and
// [-]0x0.h{1,13}p-1022 for subnormal ones, with nothing after them. These are decoded
// straight into their bits, which is what strtod gives for them, only faster; any other
// text returns false and is left to strtod.
bool parse_hexa(const char *p, double *val) {
	uint64_t sign = 0;
	if (*p == '-') {
		sign = UINT64_C(1) << 63;
		p++;
	}
	if (p[0] != '0' || p[1] != 'x' || (p[2] != '0' && p[2] != '1'))
		return false;
	const bool normal = p[2] == '1';
	p += 3;
	uint64_t mant = 0;
	int ndig = 0;
	if (*p == '.') {
		p++;
		for (int d; (d = hexval(*p)) >= 0; p++) {
			if (++ndig > 13)
				return false;
			mant = mant << 4 | (uint64_t)d;
		}
		if (ndig == 0)
			return false;
	}
	mant <<= 4 * (13 - ndig);
	if (*p++ != 'p')
		return false;
	const bool neg = *p == '-';
	if (*p != '-' && *p != '+')
		return false;
	p++;
	int exp = 0, nexp = 0;
	for (; *p >= '0' && *p <= '9'; p++) {
		if (++nexp > 4)
			return false;
		exp = exp * 10 + (*p - '0');
	}
	if (nexp == 0 || *p != '\0')
		return false;
	if (neg)
		exp = -exp;
	uint64_t bits;
	if (normal) {
		if (exp < -1022 || exp > 1023)
			return false;
		bits = sign | (uint64_t)(exp + 1023) << 52 | mant;
	} else {
		if (exp != -1022 || mant == 0)
			return false;
		bits = sign | mant;
	}
	memcpy(val, &bits, sizeof(bits));
	return true;
}

// One weight line, "%llu=%la" with both values required. A well-formed index is parsed
// by hand, the value by mdl_readweight, which reads what the scanf conversion reads;
// anything else goes through sscanf itself so the accepted set is exactly the scanf one.
bool parse_weight(const char *line, unsigned long long *idx, double *val) {
	const char *p = line;
	if (*p >= '0' && *p <= '9') {
		// Up to 19 digits cannot overflow; longer indices go to sscanf.
		unsigned long long i = 0;
		int nd = 0;
		for (; *p >= '0' && *p <= '9' && nd < 19; p++, nd++)
			i = i * 10 + (unsigned)(*p - '0');
		if (*p == '=') {
			*idx = i;
			return mdl_readweight(p + 1, val);
		}
	}
	int n = -1;
	if (sscanf(line, "%llu=%n", idx, &n) != 1 || n < 0)
		return false;
	return mdl_readweight(line + n, val);
}

// Number of weights of an observation of kind k: Y in its unigram block, Y*Y in
// its bigram block.
inline uint64_t width_of(uint8_t k, uint64_t Y, uint64_t YY) {
	return ((k & 1) ? Y : 0) + ((k & 2) ? YY : 0);
}

// Capacity xvm_new gives a vector of n entries.
inline uint64_t xvm_cap(uint64_t n) {
	const uint64_t cap = xadd(n, 3) & ~UINT64_C(3);
	return cap == 0 ? 4 : cap;
}

// The text of the next counted string, lent with its line. The form mdl_save
// writes, plain digits then ':', is taken here; any other goes to ns_parsestr,
// which accepts and refuses exactly what ns_readstr does.
const char *next_key(iol_blocks &in, iol_t *iol, size_t *klen) {
	size_t n;
	const char *line = in.next(&n);
	if (line == nullptr)
		iol_fatal(iol, "invalid format");
	size_t len = 0, i = 0;
	for (; i < n && i < 9 && line[i] >= '0' && line[i] <= '9'; i++)
		len = len * 10 + (size_t)(line[i] - '0');
	if (i > 0 && i < n && line[i] == ':' && len < n - i - 1 && line[i + 1 + len] == ',') {
		*klen = len;
		return line + i + 1;
	}
	return ns_parsestr(iol, line, klen);
}

// The count of a database section's header, as qrk_load reads it.
uint64_t next_count(iol_blocks &in, iol_t *iol) {
	size_t n;
	const char *line = in.next(&n);
	unsigned long long cnt = 0;
	if (line == nullptr || sscanf(line, "#qrk#%llu\n", &cnt) != 1)
		iol_fatal(iol, "invalid format");
	return cnt;
}

// The next weight line: its index, below F, and its value.
void next_weight(iol_blocks &in, iol_t *iol, uint64_t F, uint64_t *f, double *v) {
	const char *line = in.next(nullptr);
	unsigned long long idx;
	if (line == nullptr || !parse_weight(line, &idx, v) || idx >= F)
		iol_fatal(iol, "invalid model format");
	*f = idx;
}

// The weight lines of a model whose index is complete: each weight is set in
// place, a repeated index keeping the last value.
void load_weights(mdl_t *mdl, iol_t *iol, iol_blocks &in, uint64_t nact) {
	const uint64_t F = mdl->nftr;
	double *theta = mdl->theta;
	for (uint64_t i = 0; i < nact; i++) {
		uint64_t f;
		double v;
		next_weight(in, iol, F, &f, &v);
		theta[f] = v;
	}
}

// A vector of plain values grown with realloc: a large block then moves without
// a copy, and the unused part of its capacity is never touched, so it costs no
// memory.
template <typename T> struct growbuf {
	T *p = nullptr;
	uint64_t n = 0, cap = 0;
	growbuf() = default;
	growbuf(const growbuf &) = delete;
	growbuf &operator=(const growbuf &) = delete;
	~growbuf() {
		free(p);
	}
	T *room(uint64_t k) {
		if (k > cap - n) {
			uint64_t c = xadd(n, k);
			if (c < xmul(cap, 2))
				c = cap * 2;
			if (c < 1024)
				c = 1024;
			p = (T *)xrealloc(p, xmul(c, sizeof(T)));
			cap = c;
		}
		return p + n;
	}
	void push(const T &v) {
		*room(1) = v;
		n++;
	}
};

// The set of key hashes met so far: open addressing, at most 3/4 full; 0
// marks an empty slot, so the hash 0 is stored as 1.
struct hash_set {
	uint64_t *slot = nullptr;
	uint64_t mask = 0, used = 0;
	hash_set() = default;
	hash_set(const hash_set &) = delete;
	hash_set &operator=(const hash_set &) = delete;
	~hash_set() {
		free(slot);
	}
	// Room for n hashes without growing. Fresh memory from calloc comes
	// zeroed from the system, so the empty slots cost no writes.
	void reserve(uint64_t n) {
		uint64_t cap = 4096;
		while (xmul(cap, 3) < xmul(n, 4))
			cap = xmul(cap, 2);
		if (slot != nullptr && cap <= mask + 1)
			return;
		uint64_t *old = slot;
		const uint64_t oldcap = old == nullptr ? 0 : mask + 1;
		slot = (uint64_t *)calloc(cap, sizeof(uint64_t));
		if (slot == nullptr) {
			slot = old;
			fatal("out of memory");
		}
		mask = cap - 1;
		for (uint64_t i = 0; i < oldcap; i++)
			if (old[i] != 0)
				put(old[i]);
		free(old);
	}
	void put(uint64_t h) {
		for (uint64_t i = h & mask;; i = (i + 1) & mask)
			if (slot[i] == 0) {
				slot[i] = h;
				return;
			}
	}
	// Asks for the slot of h ahead of add.
	void prefetch(uint64_t h) const {
		if (slot != nullptr)
			xvm_prefetch(&slot[(h + (h == 0)) & mask]);
	}
	// Adds h; true when it was there already.
	bool add(uint64_t h) {
		h += h == 0;
		reserve(used + 1);
		for (uint64_t i = h & mask;; i = (i + 1) & mask) {
			if (slot[i] == h)
				return true;
			if (slot[i] == 0) {
				slot[i] = h;
				used++;
				return false;
			}
		}
	}
};

// One hash of a key, to tell whether the file lists a key twice.
inline uint64_t key_hash(const char *key, size_t len) {
	uint64_t h = UINT64_C(0xcbf29ce484222325) ^ len;
	size_t i = 0;
	for (; i + 8 <= len; i += 8) {
		uint64_t w;
		memcpy(&w, key + i, 8);
		h = (h ^ w) * UINT64_C(0x9e3779b97f4a7c15);
		h ^= h >> 29;
	}
	for (; i < len; i++)
		h = (h ^ (uint8_t)key[i]) * UINT64_C(0x100000001b3);
	h ^= h >> 31;
	h *= UINT64_C(0xbf58476d1ce4e5b9);
	return h ^ (h >> 32);
}

// The labels and the observation count checked as mdl_sync checks them.
uint32_t check_sizes(const rdr_t *rdr, uint64_t O) {
	const uint64_t lcnt = qrk_count(rdr->lbl);
	if (lcnt > UINT16_MAX)
		fatal("too many labels: %llu", (unsigned long long)lcnt);
	if (lcnt == 0 || O == 0)
		fatal("cannot synchronize an empty model");
	return (uint32_t)lcnt;
}

// The observation section and the weights of a model loaded for labelling:
// only the observations with a non-zero weight are kept, in file order, each
// with the weights of its blocks; those without add nothing to any score.
// Sparse files keep their weights as (index, value) pairs until the kept
// observations are known; dense ones go straight into a vector of every
// weight, then squeezed in place to the kept blocks.
void load_scoring(mdl_t *mdl, iol_t *iol, iol_blocks &in, uint64_t nact) {
	rdr_t *rdr = mdl->reader;
	const uint64_t cnt = next_count(in, iol);
	// Every key, each followed by a NUL, and its kind, in file order.
	growbuf<char> keys;
	growbuf<uint8_t> kind;
	// A key listed twice stands for one observation. mdl_save never writes
	// that; for a file that does (or two keys of one hash), every key is kept.
	bool twice = false;
	{
		// The count is trusted for the set only up to a million keys: a
		// damaged one must end with the missing line, not an allocation.
		hash_set seen;
		seen.reserve(cnt < (1u << 20) ? cnt : (1u << 20));
		// Hashes wait in groups so that their slots' cache misses overlap.
		constexpr int group = 16;
		uint64_t wait[group];
		int nwait = 0;
		for (uint64_t i = 0; i < cnt; i++) {
			size_t len;
			const char *key = next_key(in, iol, &len);
			char *to = keys.room(xadd(len, 1));
			memcpy(to, key, len);
			to[len] = '\0';
			keys.n += len + 1;
			kind.push(len == 0 ? 0 : mdl_kindof(key));
			const uint64_t h = key_hash(key, len);
			seen.prefetch(h);
			wait[nwait++] = h;
			if (nwait == group || i + 1 == cnt) {
				for (int j = 0; j < nwait; j++)
					twice = seen.add(wait[j]) || twice;
				nwait = 0;
			}
		}
	}
	if (twice) {
		for (const char *k = keys.p, *e = k + keys.n; k < e; k += strlen(k) + 1)
			qrk_append(rdr->obs, k, strlen(k));
		mdl_sync(mdl);
		load_weights(mdl, iol, in, nact);
		return;
	}
	const uint64_t O = cnt;
	const uint32_t Y = check_sizes(rdr, O);
	const uint64_t YY = (uint64_t)Y * Y;
	uint64_t F = 0;
	for (uint64_t o = 0; o < O; o++)
		F = xadd(F, width_of(kind.p[o], Y, YY));

	// Dense when the pairs would take more room than the whole vector.
	struct pair {
		uint64_t f;
		double v;
	};
	std::vector<pair> pairs;
	double *full = nullptr;
	xvm_ptr full_owner;
	// Entries from filled on are not written yet: in index order, the zeros
	// are set in the same pass as the weights.
	uint64_t filled = 0;
	auto go_dense = [&] {
		full = xvm_new(F);
		full_owner.reset(full);
		if (!pairs.empty()) {
			memset(full, 0, F * sizeof(double));
			filled = F;
		}
		for (const pair &p : pairs)
			full[p.f] = p.v;
		std::vector<pair>().swap(pairs);
	};
	if (nact >= F / 2)
		go_dense();
	bool sorted = true;
	for (uint64_t i = 0; i < nact; i++) {
		uint64_t f;
		double v;
		next_weight(in, iol, F, &f, &v);
		if (full != nullptr) {
			for (; filled < f; filled++)
				full[filled] = 0.0;
			full[f] = v;
			if (filled == f)
				filled++;
			continue;
		}
		if (!pairs.empty() && f <= pairs.back().f)
			sorted = false;
		pairs.push_back({f, v});
		if (pairs.size() >= F / 2)
			go_dense();
	}
	if (full != nullptr)
		memset(full + filled, 0, (F - filled) * sizeof(double));
	if (full == nullptr && !sorted) {
		// The last line of an index wins.
		std::stable_sort(pairs.begin(), pairs.end(),
		                 [](const pair &a, const pair &b) { return a.f < b.f; });
		size_t m = 0;
		for (size_t i = 0; i < pairs.size(); i++) {
			if (m != 0 && pairs[m - 1].f == pairs[i].f)
				m--;
			pairs[m++] = pairs[i];
		}
		pairs.resize(m);
	}

	// Mark the observations that score (bit 4 of their kind). The pairs are
	// in index order, so are the blocks.
	constexpr uint8_t kept = 4;
	const pair *p = pairs.data(), *pend = p + pairs.size();
	for (uint64_t o = 0, at = 0; o < O; o++) {
		const uint64_t w = width_of(kind.p[o], Y, YY);
		bool any = false;
		if (full != nullptr) {
			for (uint64_t d = 0; d < w && !any; d++)
				any = full[at + d] != 0.0;
		} else {
			for (; p != pend && p->f < at + w; p++)
				any = any || p->v != 0.0;
		}
		if (any)
			kind.p[o] |= kept;
		at += w;
	}
	// Only the keys kept stay, at the front of the buffer, which gives back
	// the rest before the model is made.
	uint64_t N = 0;
	{
		char *to = keys.p;
		const char *from = keys.p;
		for (uint64_t o = 0; o < O; o++) {
			const size_t len = strlen(from) + 1;
			if (kind.p[o] & kept) {
				memmove(to, from, len);
				to += len;
				N++;
			}
			from += len;
		}
		keys.n = (uint64_t)(to - keys.p);
		char *less = (char *)realloc(keys.p, keys.n + 1);
		if (less != nullptr) {
			keys.p = less;
			keys.cap = keys.n + 1;
		}
	}

	// The index of the kept observations, their keys, their weights.
	mdl->nlbl = Y;
	mdl->nobs = N;
	mdl->kind = (uint8_t *)xmalloc(N > 0 ? N : 1);
	mdl->uoff = (uint64_t *)xmalloc(xmul(N > 0 ? N : 1, sizeof(uint64_t)));
	mdl->boff = (uint64_t *)xmalloc(xmul(N > 0 ? N : 1, sizeof(uint64_t)));
	double *theta = full;
	if (theta == nullptr) {
		uint64_t Fn = 0;
		for (uint64_t o = 0; o < O; o++)
			if (kind.p[o] & kept)
				Fn += width_of(kind.p[o], Y, YY);
		theta = xvm_new(Fn);
		full_owner.reset(theta);
		memset(theta, 0, Fn * sizeof(double));
	}
	const char *key = keys.p;
	p = pairs.data();
	uint64_t old = 0, Fn = 0, n = 0;
	for (uint64_t o = 0; o < O; o++) {
		const uint8_t k = kind.p[o] & 3;
		const uint64_t w = width_of(k, Y, YY);
		if (kind.p[o] & kept) {
			const size_t len = strlen(key);
			qrk_append(rdr->obs, key, len);
			key += len + 1;
			mdl->kind[n] = k;
			mdl->uoff[n] = (k & 1) ? Fn : 0;
			mdl->boff[n] = (k & 2) ? Fn + ((k & 1) ? Y : 0) : 0;
			if (full != nullptr) {
				memmove(theta + Fn, full + old, w * sizeof(double));
			} else {
				for (; p != pend && p->f < old + w; p++)
					theta[Fn + (p->f - old)] = p->v;
			}
			Fn += w;
			n++;
		} else {
			while (p != pend && p->f < old + w)
				p++;
		}
		old += w;
	}
	if (full != nullptr && xvm_cap(Fn) < xvm_cap(F)) {
		double *less = (double *)realloc(full, xvm_cap(Fn) * sizeof(double));
		if (less != nullptr)
			theta = less;
	}
	full_owner.release();
	mdl->theta = theta;
	mdl->nftr = Fn;
	qrk_lock(rdr->lbl, true);
	qrk_lock(rdr->obs, true);
}

// Reads a model file. With all, every observation is kept, as dump, update and
// training need; otherwise only those that score (load_scoring).
void load(mdl_t *mdl, bool all) {
	c_locale cloc;
	rdr_t *rdr = mdl->reader;
	iol_t *iol = rdr->iol;
	FILE *file = iol_instream(iol);
	if (file != nullptr && img_probe(file)) {
		img_load(mdl, file, iol->name != nullptr ? iol->name : "<model>");
		return;
	}
	size_t hlen;
	const char *hdr = iol_peekline(iol, &hlen);
	if (hdr == nullptr)
		iol_fatal(iol, "invalid model format");
	uint32_t type = 0;
	unsigned long long nact = 0;
	if (sscanf(hdr, "#mdl#%u#%llu\n", &type, &nact) == 2) {
		// maxent, memm, crf: any other would be decoded as a crf.
		if (type > 2)
			iol_fatal(iol, "invalid model format");
		mdl->type = type;
	} else if (sscanf(hdr, "#mdl#%llu\n", &nact) == 1) {
		mdl->type = 0;
	} else if (hlen == 7 && memcmp(hdr, kImgMagic, 7) == 0) {
		// Its magic number, read as a line: the image came through a pipe or a host's
		// lines.
		iol_fatal(iol, "a model image is read from a regular file only");
	} else {
		iol_fatal(iol, "invalid model format");
	}
	rdr_loadhead(rdr);
	qrk_load(rdr->lbl, iol);
	iol_blocks in(iol);
	// Only a model still empty is loaded in part.
	if (!all && qrk_count(rdr->obs) == 0 && mdl->nobs == 0 && mdl->theta == NULL) {
		load_scoring(mdl, iol, in, nact);
		return;
	}
	const uint64_t cnt = next_count(in, iol);
	for (uint64_t i = 0; i < cnt; i++) {
		size_t len;
		const char *key = next_key(in, iol, &len);
		qrk_append(rdr->obs, key, len);
	}
	mdl_sync(mdl);
	load_weights(mdl, iol, in, nact);
}

// Shows a damaged counted string on `out`. Only the line's own bytes are
// shown: positions outside it print as empty text or are left out.
void ns_dumpline(FILE *out, const char *line, size_t linelen, size_t colon, long long len,
                 bool inside) {
	const char *comma = inside ? line + colon + 1 + len : "";
	fprintf(out, "\n====================================\n");
	fprintf(out, "line=>> %s <<\n", line);
	fprintf(out, "colon='%s', comma='%s', len='%d'\n", line + colon, comma,
	        static_cast<int>(len));
	for (size_t i = 0; i < 26 && i < linelen; i++)
		fprintf(out, "%2x-",
		        static_cast<unsigned>(static_cast<int>(static_cast<signed char>(line[i]))));
	fprintf(out, "\n====================================\n");
	fflush(out);
}

} // namespace

void mdl_rows(const mdl_t *mdl, bool all,
              const std::function<void(const char *, const char *, const char *, double)> &row,
              const std::function<void()> &end) {
	const rdr_t *rdr = mdl->reader;
	const uint32_t Y = mdl->nlbl;
	for (uint64_t o = 0; o < mdl->nobs; o++) {
		const char *key = qrk_id2str(rdr->obs, o);
		bool any = false;
		if (mdl->kind[o] & 1) {
			const double *w = mdl->theta + mdl->uoff[o];
			for (uint32_t y = 0; y < Y; y++) {
				if (!all && w[y] == 0.0)
					continue;
				row(key, nullptr, qrk_id2str(rdr->lbl, y), w[y]);
				any = true;
			}
		}
		if (mdl->kind[o] & 2) {
			const double *w = mdl->theta + mdl->boff[o];
			for (uint32_t yp = 0; yp < Y; yp++) {
				const char *lp = qrk_id2str(rdr->lbl, yp);
				for (uint32_t y = 0; y < Y; y++) {
					const double v = w[(uint64_t)yp * Y + y];
					if (!all && v == 0.0)
						continue;
					row(key, lp, qrk_id2str(rdr->lbl, y), v);
					any = true;
				}
			}
		}
		if (any)
			end();
	}
}

void mdl_dump(const mdl_t *mdl, int prec, bool all, iol_t *iol) {
	// Also for a host's print_cb, which formats the weights on this thread.
	c_locale cloc;
	char fmt[32];
	snprintf(fmt, sizeof(fmt), "%%.%df\n", prec);
	// A formatting failure (no memory for a long number) leaves no mark on the
	// stream, so every write is checked here.
	mdl_rows(
	    mdl, all,
	    [&](const char *k, const char *yp, const char *y, double v) {
		    if (iol->print_cb(iol->out, "%s\t%s\t%s\t", k, yp != nullptr ? yp : "#", y) < 0 ||
		        iol->print_cb(iol->out, fmt, v) < 0)
			    pfatal("cannot write to file");
	    },
	    [&] {
		    if (iol->print_cb(iol->out, "\n") < 0)
			    pfatal("cannot write to file");
	    });
}

bool mdl_readweight(const char *txt, double *val) {
	double v;
	if (!parse_hexa(txt, &v)) {
		c_locale cloc;
		char *end;
		if (*txt == '-' || *txt == '+' || (*txt >= '0' && *txt <= '9')) {
			v = strtod(txt, &end);
			if (end == txt || *end != '\0')
				if (sscanf(txt, "%lf", &v) != 1)
					return false;
		} else if (sscanf(txt, "%lf", &v) != 1) {
			return false;
		}
	}
	if (!std::isfinite(v))
		return false;
	*val = v;
	return true;
}

extern "C" {

void mdl_save(mdl_t *mdl, iol_t *iol) {
	c_locale cloc;
	const uint64_t F = mdl->nftr;
	const double *theta = mdl->theta;
	uint64_t nact = 0;
	bool finite = true;
	for (uint64_t f = 0; f < F; f++) {
		nact += theta[f] != 0.0;
		finite &= std::isfinite(theta[f]);
	}
	// Such a model could not be read back.
	if (!finite)
		fatal("cannot save a model with weights that are not finite");
	iol->print_cb(iol->out, "#mdl#%u#%llu\n", mdl->type, (unsigned long long)nact);
	rdr_save(mdl->reader, iol);
	for (uint64_t f = 0; f < F; f++)
		if (theta[f] != 0.0)
			iol->print_cb(iol->out, "%llu=%la\n", (unsigned long long)f, theta[f]);
}

void mdl_load(mdl_t *mdl) {
	load(mdl, true);
}

void mdl_loadtag(mdl_t *mdl) {
	load(mdl, false);
}

void rdr_save(const rdr_t *rdr, iol_t *iol) {
	if (iol->print_cb(iol->out, "#rdr#%u/%u/%d\n", rdr->npats, rdr->ntoks,
	                  rdr->autouni ? 1 : 0) < 0)
		pfatal("cannot write to file");
	for (uint32_t i = 0; i < rdr->npats; i++)
		ns_writestr(iol, rdr->pats[i]->src);
	qrk_save(rdr->lbl, iol);
	qrk_save(rdr->obs, iol);
}

void rdr_load(rdr_t *rdr) {
	rdr_loadhead(rdr);
	qrk_load(rdr->lbl, rdr->iol);
	qrk_load(rdr->obs, rdr->iol);
}

void qrk_save(const qrk_t *qrk, iol_t *iol) {
	if (iol->print_cb(iol->out, "#qrk#%llu\n", (unsigned long long)qrk->count) < 0)
		pfatal("cannot write to file");
	for (uint64_t i = 0; i < qrk->count; i++)
		ns_writestr(iol, qrk_id2str(qrk, i));
}

void qrk_load(qrk_t *qrk, iol_t *iol) {
	char *line = iol_readline(iol);
	unsigned long long cnt = 0;
	if (line == NULL || sscanf(line, "#qrk#%llu\n", &cnt) != 1) {
		xfree(line);
		iol_fatal(iol, "invalid format");
	}
	xfree(line);
	// Nothing is reserved from the header's count: a damaged count then ends
	// with the error of the first missing line, not with a huge allocation.
	for (unsigned long long i = 0; i < cnt; i++) {
		xstr_ptr key(ns_readstr(iol));
		qrk_append(qrk, key.get(), strlen(key.get()));
	}
}

void ns_writestr(iol_t *iol, const char *str) {
	const uint32_t len = static_cast<uint32_t>(strlen(str));
	if (iol->print_cb(iol->out, "%u:%s,\n", len, str) < 0)
		pfatal("cannot write to file");
}

char *ns_readstr(iol_t *iol) {
	xstr_ptr owner(iol_readline(iol));
	if (owner == nullptr)
		iol_fatal(iol, "invalid format");
	size_t len;
	const char *text = ns_parsestr(iol, owner.get(), &len);
	return xstrndup(text, len);
}

} // extern "C"

const char *ns_parsestr(iol_t *iol, const char *line, size_t *size) {
	// The length is read as "%d" would read it: optional blanks, sign, digits.
	const char *p = line;
	while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
		p++;
	const char *num = p;
	if (*p == '+' || *p == '-')
		p++;
	if (*p < '0' || *p > '9')
		iol_fatal(iol, "invalid format");
	const int saved = errno;
	const long long len = strtoll(num, nullptr, 10);
	errno = saved;
	const char *colon = strchr(line, ':');
	if (colon == nullptr)
		iol_fatal(iol, "invalid format");
	const size_t linelen = strlen(line);
	const size_t cpos = static_cast<size_t>(colon - line);
	// The comma must be a real byte of the line: a negative or oversized
	// length must never send the check, or the copy, outside it.
	const bool inside = len >= 0 && static_cast<unsigned long long>(len) < linelen - cpos - 1;
	if (!inside || line[cpos + 1 + len] != ',') {
		if (iol->dump != nullptr)
			ns_dumpline(iol->dump, line, linelen, cpos, len, inside);
		errno = saved;
		iol_fatal(iol, "invalid format");
	}
	*size = static_cast<size_t>(len);
	return colon + 1;
}

void rdr_loadhead(rdr_t *rdr) {
	iol_t *iol = rdr->iol;
	char *line = iol_readline(iol);
	unsigned npats = 0, ntoks = 0;
	int autouni = 0;
	bool ok = false;
	if (line != NULL) {
		if (sscanf(line, "#rdr#%u/%u/%d\n", &npats, &ntoks, &autouni) == 3) {
			rdr->autouni = autouni != 0;
			ok = true;
		} else if (sscanf(line, "#rdr#%u/%u\n", &npats, &ntoks) == 2) {
			ok = true;
		}
	}
	xfree(line);
	if (!ok)
		iol_fatal(iol, "broken file, invalid reader format");
	rdr_clearpats(rdr);
	rdr->ntoks = ntoks;
	// The array grows with the patterns actually read, never from the
	// header's count alone.
	for (uint32_t i = 0; i < npats; i++) {
		pat_t *pat;
		try {
			pat = pat_comp(ns_readstr(iol));
		} catch (const tarvik_error &e) {
			fatal_rethrow_at(e, iol->name, iol->line, nullptr);
		}
		rdr_addpat(rdr, pat);
	}
}
