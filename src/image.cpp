// Model images. The file is a header, then sections, each at a multiple of 64 bytes:
//   patterns   the pattern texts, each ended by a NUL, in pattern order
//   labels     the label database as a qrk_table: keys, offs, slots
//   obs        the observation database, likewise
//   kind       O bytes; uoff, boff: O unsigned 64-bit each (the feature index)
//   theta      F doubles, the weights, last
// Every number is in the writer's byte order and every reference an offset, so the file
// can be mapped anywhere. The header's checksum covers the header and every section but
// the weights, which have one of their own: labelling checks the tables it trusts for
// their sizes and offsets, and need not read weights it never uses.
#include "image.h"

#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <string>
#include <vector>

#include "quark.h"
#include "reader.h"
#include "vmath.h"

namespace {

constexpr uint32_t kVersion = 1;
constexpr uint32_t kOrder = 0x01020304;
constexpr uint64_t kAlign = 64;

enum : uint32_t {
	S_PATS,
	S_LKEYS,
	S_LOFFS,
	S_LSLOTS,
	S_OKEYS,
	S_OOFFS,
	S_OSLOTS,
	S_KIND,
	S_UOFF,
	S_BOFF,
	S_THETA,
	S_COUNT
};

struct img_sect {
	uint64_t off;  // from the start of the file
	uint64_t size; // bytes
};

struct img_head {
	char magic[8];      // kImgMagic
	uint32_t order;     // kOrder as the writer stores it
	uint32_t version;   // kVersion
	uint8_t sizes[8];   // of uint32_t, uint64_t, double, img_sect, img_head in words; 0s
	uint64_t hashprobe; // qrk_hashprobe() of the writer
	uint64_t size;      // bytes of the whole file
	uint64_t sum;       // of this header (with sum 0) and the sections but the weights
	uint64_t wsum;      // of the weights
	uint32_t type;
	uint32_t nlbl;      // Y
	uint64_t nobs;      // O
	uint64_t nftr;      // F
	uint32_t npats;
	uint32_t ntoks;
	uint32_t autouni;
	uint32_t nsect;     // S_COUNT
	img_sect sect[S_COUNT];
};
static_assert(sizeof(img_head) % 8 == 0, "sections follow the header aligned");

void img_sizes(uint8_t sizes[8]) {
	const uint8_t s[8] = {sizeof(uint32_t), sizeof(uint64_t), sizeof(double), sizeof(img_sect),
	                      sizeof(img_head) / 8, 0, 0, 0};
	memcpy(sizes, s, 8);
}

inline uint64_t img_mix(uint64_t a, uint64_t w) {
	a = (a ^ w) * UINT64_C(0xbf58476d1ce4e5b9);
	return a ^ (a >> 29);
}

// A checksum of n bytes going on from h: eight lanes over stripes of 64 bytes, each word
// folded into its lane by a multiply (the lanes' multiplies overlap: the whole tables of
// a large model are summed at each load), then the rest word by word, the tail, the
// lanes and the length.
uint64_t img_sum(uint64_t h, const void *data, uint64_t n) {
	const char *p = static_cast<const char *>(data);
	uint64_t a0 = h ^ UINT64_C(0x9e3779b97f4a7c15), a1 = h + 1, a2 = h + 2, a3 = h + 3;
	uint64_t a4 = h + 4, a5 = h + 5, a6 = h + 6, a7 = h + 7;
	uint64_t i = 0;
	for (; i + 64 <= n; i += 64) {
		uint64_t w[8];
		memcpy(w, p + i, 64);
		a0 = img_mix(a0, w[0]);
		a1 = img_mix(a1, w[1]);
		a2 = img_mix(a2, w[2]);
		a3 = img_mix(a3, w[3]);
		a4 = img_mix(a4, w[4]);
		a5 = img_mix(a5, w[5]);
		a6 = img_mix(a6, w[6]);
		a7 = img_mix(a7, w[7]);
	}
	for (; i + 8 <= n; i += 8) {
		uint64_t w;
		memcpy(&w, p + i, 8);
		a0 = img_mix(a0, w);
	}
	uint64_t w = 0;
	if (n > i)
		memcpy(&w, p + i, n - i);
	a1 = img_mix(a1, w);
	const uint64_t lo = img_mix(img_mix(a0, a1), img_mix(a2, a3));
	const uint64_t hi = img_mix(img_mix(a4, a5), img_mix(a6, a7));
	return img_mix(img_mix(lo, hi), n);
}

inline uint64_t img_round(uint64_t n) {
	return xadd(n, kAlign - 1) & ~(kAlign - 1);
}

// Throws "invalid model image: REASON" placed in the file.
[[noreturn]] void img_bad(const char *name, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
void img_bad(const char *name, const char *fmt, ...) {
	va_list args;
	va_start(args, fmt);
	std::string reason = tarvik_vformat(fmt, args);
	va_end(args);
	tarvik_error err("invalid model image: " + reason + "\n  at " + name, false);
	err.located = true;
	throw err;
}

// The header's checksum over the mapped file, whose sections are known to lie in it.
uint64_t img_headsum(const img_head *h, const char *base) {
	img_head copy;
	memcpy(&copy, h, sizeof(copy));
	copy.sum = 0;
	uint64_t sum = img_sum(0, &copy, sizeof(copy));
	for (uint32_t s = 0; s < S_COUNT; s++)
		if (s != S_THETA)
			sum = img_sum(sum, base + h->sect[s].off, h->sect[s].size);
	return sum;
}

} // namespace

struct img_s {
	void *base;
	uint64_t size;
	const img_head *head;
	char *name; // the file, for errors
};

namespace {

using img_ptr = std::unique_ptr<img_t, free_with<img_free>>;

// The mapped images, for a signal handler to tell a fault in one of them: `lo` is written
// last when a slot is taken and first when it is given back.
struct img_watched {
	volatile uintptr_t lo;
	uint64_t size;
	char name[PATH_MAX];
};
constexpr int kWatched = 8;
img_watched watched[kWatched];
std::mutex watchlock;

void img_watch(const img_t *img, const char *name) {
	std::lock_guard<std::mutex> hold(watchlock);
	for (img_watched &w : watched)
		if (w.lo == 0) {
			w.size = img->size;
			snprintf(w.name, sizeof(w.name), "%s", name);
			std::atomic_signal_fence(std::memory_order_seq_cst);
			w.lo = (uintptr_t)img->base;
			return;
		}
	// Untold beyond that many: a fault then takes the process's usual course.
}

void img_unwatch(const img_t *img) {
	std::lock_guard<std::mutex> hold(watchlock);
	for (img_watched &w : watched)
		if (w.lo == (uintptr_t)img->base)
			w.lo = 0;
}

template <typename T> const T *img_at(const img_t *img, uint32_t s) {
	return reinterpret_cast<const T *>(static_cast<const char *>(img->base) +
	                                   img->head->sect[s].off);
}

// Checks the header and the place of each section, then the checksum, then that the
// tables fit the counts: past this, nothing the model reads can lie outside the file.
void img_check(const img_t *img, const char *name) {
	const img_head *h = img->head;
	const uint64_t size = img->size;
	if (memcmp(h->magic, kImgMagic, 8) != 0)
		img_bad(name, "no magic number");
	if (h->order != kOrder) {
		if (h->order == __builtin_bswap32(kOrder))
			img_bad(name, "written on a machine of the other byte order");
		img_bad(name, "damaged header");
	}
	if (h->version != kVersion)
		img_bad(name, "version %u, this build reads version %u", h->version, kVersion);
	uint8_t sizes[8];
	img_sizes(sizes);
	if (memcmp(sizes, h->sizes, 8) != 0)
		img_bad(name, "written with other sizes of numbers");
	if (h->hashprobe != qrk_hashprobe())
		img_bad(name, "written by a build that hashes keys otherwise");
	if (h->size != size) {
		if (size < h->size)
			img_bad(name, "truncated (%llu bytes of %llu)", (unsigned long long)size,
			        (unsigned long long)h->size);
		img_bad(name, "%llu bytes, the header says %llu", (unsigned long long)size,
		        (unsigned long long)h->size);
	}
	if (h->nsect != S_COUNT)
		img_bad(name, "damaged header");
	for (uint32_t s = 0; s < S_COUNT; s++) {
		const img_sect &sc = h->sect[s];
		if (sc.off % kAlign != 0 || sc.off < sizeof(img_head) || sc.off > size ||
		    sc.size > size - sc.off)
			img_bad(name, "damaged header");
	}
	if (img_headsum(h, static_cast<const char *>(img->base)) != h->sum)
		img_bad(name, "checksum mismatch, the file is damaged");

	// The checksum may agree by chance or by design: what follows is checked anyway.
	const uint64_t O = h->nobs, F = h->nftr, Y = h->nlbl, YY = Y * Y;
	auto sect = [&](uint32_t s) { return h->sect[s].size; };
	if (Y == 0 || Y > UINT16_MAX || O == 0 || h->autouni > 1)
		img_bad(name, "damaged header");
	// maxent, memm, crf: any other would be decoded as a crf.
	if (h->type > 2)
		img_bad(name, "unknown model type %u", h->type);
	if (sect(S_LOFFS) != Y * 8 || sect(S_OOFFS) / 8 != O || sect(S_OOFFS) % 8 != 0 ||
	    sect(S_KIND) != O || sect(S_UOFF) != sect(S_OOFFS) || sect(S_BOFF) != sect(S_OOFFS) ||
	    sect(S_THETA) / 8 != F || sect(S_THETA) % 8 != 0)
		img_bad(name, "damaged header");
	const char *pats = img_at<char>(img, S_PATS);
	uint64_t at = 0;
	for (uint32_t p = 0; p < h->npats; p++) {
		const void *end = memchr(pats + at, '\0', sect(S_PATS) - at);
		if (end == nullptr)
			img_bad(name, "damaged patterns");
		at = (uint64_t)(static_cast<const char *>(end) - pats) + 1;
	}
	if (at != sect(S_PATS))
		img_bad(name, "damaged patterns");
	const uint8_t *kind = img_at<uint8_t>(img, S_KIND);
	const uint64_t *uoff = img_at<uint64_t>(img, S_UOFF);
	const uint64_t *boff = img_at<uint64_t>(img, S_BOFF);
	bool ok = true;
	for (uint64_t o = 0; o < O; o++) {
		const uint8_t k = kind[o];
		ok &= k <= 3;
		ok &= !(k & 1) || (F >= Y && uoff[o] <= F - Y);
		ok &= !(k & 2) || (F >= YY && boff[o] <= F - YY);
	}
	if (!ok)
		img_bad(name, "damaged feature index");
}

qrk_table img_table(const img_t *img, uint32_t keys, uint64_t count) {
	qrk_table t;
	t.keys = img_at<char>(img, keys);
	t.keysz = img->head->sect[keys].size;
	t.offs = img_at<uint64_t>(img, keys + 1);
	t.slots = img_at<uint64_t>(img, keys + 2);
	t.nslot = img->head->sect[keys + 2].size / 8;
	t.count = count;
	return t;
}

// A database of its own with the keys of qrk, under the same identifiers.
qrk_t *img_ownqrk(const qrk_t *qrk) {
	qrk_ptr res(qrk_new());
	for (uint64_t id = 0; id < qrk_count(qrk); id++) {
		const char *key = qrk_id2str(qrk, id);
		if (qrk_append(res.get(), key, strlen(key)) != id)
			fatal("invalid model image: damaged vocabulary");
	}
	qrk_lock(res.get(), true);
	return res.release();
}

template <typename T> T *img_copy(const T *src, uint64_t n) {
	T *dst = static_cast<T *>(xmalloc(xmul(n > 0 ? n : 1, sizeof(T))));
	if (n > 0)
		memcpy(dst, src, n * sizeof(T));
	return dst;
}

} // namespace

extern "C" {

bool img_save(const mdl_t *mdl, FILE *file) {
	const rdr_t *rdr = mdl->reader;
	if (mdl->theta == NULL || qrk_count(rdr->lbl) != mdl->nlbl || qrk_count(rdr->obs) != mdl->nobs)
		fatal("cannot write the image of an empty model");
	std::string pats;
	for (uint32_t p = 0; p < rdr->npats; p++)
		pats.append(rdr->pats[p]->src, strlen(rdr->pats[p]->src) + 1);
	std::vector<uint64_t> lkeys, loffs, lslots, okeys, ooffs, oslots;
	qrk_tabulate(rdr->lbl, lkeys, loffs, lslots);
	qrk_tabulate(rdr->obs, okeys, ooffs, oslots);
	const uint64_t O = mdl->nobs, F = mdl->nftr;
	struct piece {
		const void *data;
		uint64_t size;
	};
	auto words = [](const std::vector<uint64_t> &v) { return piece{v.data(), v.size() * 8}; };
	const piece part[S_COUNT] = {
	    {pats.data(), pats.size()}, words(lkeys), words(loffs), words(lslots), words(okeys),
	    words(ooffs), words(oslots), {mdl->kind, O}, {mdl->uoff, xmul(O, 8)},
	    {mdl->boff, xmul(O, 8)}, {mdl->theta, xmul(F, 8)},
	};
	img_head h;
	memset(&h, 0, sizeof(h));
	memcpy(h.magic, kImgMagic, 8);
	h.order = kOrder;
	h.version = kVersion;
	img_sizes(h.sizes);
	h.hashprobe = qrk_hashprobe();
	h.type = mdl->type;
	h.nlbl = mdl->nlbl;
	h.nobs = O;
	h.nftr = F;
	h.npats = rdr->npats;
	h.ntoks = rdr->ntoks;
	h.autouni = rdr->autouni ? 1 : 0;
	h.nsect = S_COUNT;
	uint64_t at = img_round(sizeof(h));
	for (uint32_t s = 0; s < S_COUNT; s++) {
		h.sect[s] = {at, part[s].size};
		at = s + 1 < S_COUNT ? img_round(xadd(at, part[s].size)) : xadd(at, part[s].size);
	}
	h.size = at;
	h.wsum = img_sum(0, part[S_THETA].data, part[S_THETA].size);
	uint64_t sum = img_sum(0, &h, sizeof(h));
	for (uint32_t s = 0; s < S_COUNT; s++)
		if (s != S_THETA)
			sum = img_sum(sum, part[s].data, part[s].size);
	h.sum = sum;

	static const char zeros[kAlign] = {};
	uint64_t pos = 0;
	auto put = [&](const void *data, uint64_t n) {
		pos += n;
		return n == 0 || fwrite(data, 1, n, file) == n;
	};
	if (!put(&h, sizeof(h)))
		return false;
	for (uint32_t s = 0; s < S_COUNT; s++)
		if (!put(zeros, h.sect[s].off - pos) || !put(part[s].data, part[s].size))
			return false;
	return true;
}

bool img_probe(FILE *file) {
	if (ftello(file) != 0)
		return false;
	char magic[8];
	return pread(fileno(file), magic, 8, 0) == 8 && memcmp(magic, kImgMagic, 8) == 0;
}

void img_load(mdl_t *mdl, FILE *file, const char *name) {
	rdr_t *rdr = mdl->reader;
	if (mdl->theta != NULL || mdl->nobs != 0 || qrk_count(rdr->lbl) != 0 ||
	    qrk_count(rdr->obs) != 0)
		fatal("a model image loads only into an empty model");
	const int fd = fileno(file);
	struct stat st;
	if (fstat(fd, &st) != 0)
		pfatal_file(name, "cannot read model file");
	const uint64_t size = (uint64_t)st.st_size;
	if (size < sizeof(img_head))
		img_bad(name, "truncated (%llu bytes)", (unsigned long long)size);
	void *base = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
	if (base == MAP_FAILED)
		pfatal_file(name, "cannot map model file");
	img_ptr img(static_cast<img_t *>(xmalloc(sizeof(img_t))));
	img->base = base;
	img->size = size;
	img->head = static_cast<const img_head *>(base);
	img->name = nullptr;
	img_watch(img.get(), name);
	img->name = xstrdup(name);
	img_check(img.get(), name);
	const img_head *h = img->head;

	qrk_ptr lbl(qrk_view(img_table(img.get(), S_LKEYS, h->nlbl)));
	qrk_ptr obs(qrk_view(img_table(img.get(), S_OKEYS, h->nobs)));
	if (lbl == nullptr || obs == nullptr)
		img_bad(name, "damaged vocabulary");
	// The reader places an observation by its key and the scores read its blocks by its
	// kind: a kind the key does not give would send them outside the weights.
	const uint8_t *kind = img_at<uint8_t>(img.get(), S_KIND);
	for (uint64_t o = 0; o < h->nobs; o++)
		if (kind[o] != mdl_kindof(qrk_id2str(obs.get(), o)))
			img_bad(name, "damaged feature index");
	std::vector<const char *> src(h->npats);
	const char *pat = img_at<char>(img.get(), S_PATS);
	for (uint32_t p = 0; p < h->npats; p++, pat += strlen(pat) + 1)
		src[p] = pat;
	try {
		rdr_setpats(rdr, src.data(), h->npats);
	} catch (const tarvik_error &e) {
		img_bad(name, "damaged patterns (%s)", e.text.c_str());
	}
	rdr->ntoks = h->ntoks;
	rdr->autouni = h->autouni != 0;
	qrk_free(rdr->lbl);
	rdr->lbl = lbl.release();
	qrk_free(rdr->obs);
	rdr->obs = obs.release();
	mdl->type = h->type;
	mdl->nlbl = h->nlbl;
	mdl->nobs = h->nobs;
	mdl->nftr = h->nftr;
	// Read only: a stray write faults instead of changing the file's pages.
	mdl->kind = const_cast<uint8_t *>(img_at<uint8_t>(img.get(), S_KIND));
	mdl->uoff = const_cast<uint64_t *>(img_at<uint64_t>(img.get(), S_UOFF));
	mdl->boff = const_cast<uint64_t *>(img_at<uint64_t>(img.get(), S_BOFF));
	mdl->theta = const_cast<double *>(img_at<double>(img.get(), S_THETA));
	mdl->image = img.release();
}

void img_checkweights(const mdl_t *mdl) {
	const img_t *img = mdl->image;
	if (img == NULL)
		return;
	const img_sect &s = img->head->sect[S_THETA];
	if (img_sum(0, static_cast<const char *>(img->base) + s.off, s.size) != img->head->wsum)
		img_bad(img->name, "checksum mismatch in the weights, the file is damaged");
	// The checksum may agree by design: a weight that is not finite is refused as the
	// text reader refuses it.
	bool finite = true;
	for (uint64_t f = 0; f < mdl->nftr; f++)
		finite &= std::isfinite(mdl->theta[f]);
	if (!finite)
		img_bad(img->name, "a weight is not a finite number");
}

void img_own(mdl_t *mdl) {
	if (mdl->image == NULL)
		return;
	img_checkweights(mdl);
	rdr_t *rdr = mdl->reader;
	qrk_ptr lbl(img_ownqrk(rdr->lbl));
	qrk_ptr obs(img_ownqrk(rdr->obs));
	const uint64_t O = mdl->nobs, F = mdl->nftr;
	std::unique_ptr<uint8_t, free_with<xfree>> kind(img_copy(mdl->kind, O));
	std::unique_ptr<uint64_t, free_with<xfree>> uoff(img_copy(mdl->uoff, O));
	std::unique_ptr<uint64_t, free_with<xfree>> boff(img_copy(mdl->boff, O));
	double *theta = xvm_new(F);
	if (F > 0)
		memcpy(theta, mdl->theta, F * sizeof(double));
	qrk_free(rdr->lbl);
	rdr->lbl = lbl.release();
	qrk_free(rdr->obs);
	rdr->obs = obs.release();
	mdl->kind = kind.release();
	mdl->uoff = uoff.release();
	mdl->boff = boff.release();
	mdl->theta = theta;
	img_free(mdl->image);
	mdl->image = NULL;
}

void img_reseal(void *data, uint64_t size) {
	if (size < sizeof(img_head))
		return;
	img_head h;
	memcpy(&h, data, sizeof(h));
	if (h.nsect != S_COUNT)
		return;
	for (const img_sect &sc : h.sect)
		if (sc.off > size || sc.size > size - sc.off)
			return;
	const char *base = static_cast<const char *>(data);
	const img_sect &w = h.sect[S_THETA];
	h.wsum = img_sum(0, base + w.off, w.size);
	memcpy(data, &h, sizeof(h));
	h.sum = img_headsum(&h, base);
	memcpy(data, &h, sizeof(h));
}

void img_free(img_t *img) {
	if (img == NULL)
		return;
	img_unwatch(img);
	munmap(img->base, img->size);
	xfree(img->name);
	xfree(img);
}

const char *img_faulted(const void *addr) {
	const uintptr_t a = (uintptr_t)addr;
	for (const img_watched &w : watched) {
		const uintptr_t lo = w.lo;
		if (lo != 0 && a >= lo && a - lo < w.size)
			return w.name;
	}
	return nullptr;
}

} // extern "C"
