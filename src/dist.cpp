// Data-parallel training: sharded reading, vocabulary merge, and the trainers' hooks that sum
// over the ranks. The MPI calls themselves are in the transport (dist_mpi.cpp).
#include "dist.h"

#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>

#include "decoder.h"
#include "progress.h"
#include "quark.h"

// ---- Sharded reading ------------------------------------------------------

namespace {

struct dst_shard {
	FILE *file;
	uint64_t pos;    // offset of the next line
	uint64_t hi;     // sequences starting here or later belong to the next ranges
	bool autouni;
	bool prevblank;  // the line before pos is blank, or there is none
	bool started;    // the first sequence of the range was found
	bool done;
	char *buf;
	size_t cap;
	uint64_t first; // offset of the first line handed out
};

// Blank as the reader sees it: white space of the "C" locale up to the first NUL.
bool dst_isblank(const char *line) {
	for (const unsigned char *c = (const unsigned char *)line; *c != '\0'; c++)
		if (!(*c == ' ' || (*c >= '\t' && *c <= '\r')))
			return false;
	return true;
}

// The next line as the standard line channel gives it, its offset and its blankness, or
// false at the end of the file.
bool dst_nextline(dst_shard *sh, uint64_t *at, bool *blank) {
	const ssize_t n = getline(&sh->buf, &sh->cap, sh->file);
	if (n < 0) {
		if (ferror(sh->file))
			pfatal("cannot read from file");
		return false;
	}
	*at = sh->pos;
	sh->pos += (uint64_t)n;
	if (n > 0 && sh->buf[n - 1] == '\n')
		sh->buf[n - 1] = '\0';
	*blank = dst_isblank(sh->buf);
	return true;
}

char *dst_shardgets(void *in) {
	dst_shard *sh = static_cast<dst_shard *>(in);
	uint64_t at;
	bool blank;
	while (!sh->done) {
		if (!dst_nextline(sh, &at, &blank)) {
			sh->done = true;
			break;
		}
		const bool start = !blank && (sh->prevblank || sh->autouni);
		sh->prevblank = blank;
		if (start && at >= sh->hi) {
			sh->done = true;
			break;
		}
		// Lines before the first sequence that starts in the range belong to the previous one.
		if (!sh->started && !start)
			continue;
		if (!sh->started)
			sh->first = at;
		sh->started = true;
		return xstrdup(sh->buf);
	}
	return nullptr;
}

// Offset of the first byte of the line holding byte `at`.
uint64_t dst_linestart(FILE *file, uint64_t at) {
	char chunk[4096];
	uint64_t end = at;
	while (end > 0) {
		const uint64_t from = end > sizeof(chunk) ? end - sizeof(chunk) : 0;
		if (fseeko(file, (off_t)from, SEEK_SET) != 0)
			pfatal("cannot read from file");
		const size_t n = (size_t)(end - from);
		if (fread(chunk, 1, n, file) != n)
			pfatal("cannot read from file");
		for (size_t i = n; i > 0; i--)
			if (chunk[i - 1] == '\n')
				return from + i;
		end = from;
	}
	return 0;
}

} // namespace

extern "C" {

iol_t *dst_shardiol(FILE *file, uint64_t lo, uint64_t hi, bool autouni) {
	dst_shard *sh = static_cast<dst_shard *>(xmalloc(sizeof(dst_shard)));
	*sh = dst_shard{file, 0, hi, autouni, true, false, false, nullptr, 0, 0};
	shard_ptr iol(iol_new2(dst_shardgets, sh, nullptr, nullptr));
	if (lo > 0) {
		// The line holding byte lo - 1 starts before the range and tells whether the
		// next line continues a sequence.
		sh->pos = dst_linestart(file, lo - 1);
		if (fseeko(file, (off_t)sh->pos, SEEK_SET) != 0)
			pfatal("cannot read from file");
		uint64_t at;
		bool blank;
		if (dst_nextline(sh, &at, &blank))
			sh->prevblank = blank;
	} else if (fseeko(file, 0, SEEK_SET) != 0) {
		pfatal("cannot read from file");
	}
	return iol.release();
}

void dst_shardfree(iol_t *iol) {
	if (iol == nullptr)
		return;
	dst_shard *sh = static_cast<dst_shard *>(iol->in);
	free(sh->buf);
	xfree(sh);
	iol_free(iol);
}

} // extern "C"

// ---- Vocabulary merge -----------------------------------------------------

namespace {

// err, whose place "PATH:N" counts the lines of the shard from its first, placed by the
// lines of the whole file: those before the shard's first line are counted (only when an
// error needs them, since that reads the file up to there).
[[noreturn]] void dst_placeerror(const tarvik_error &err, const dst_shard *sh, const char *path) {
	const std::string at = std::string("\n  at ") + path + ":";
	const size_t p = err.text.find(at);
	if (p == std::string::npos)
		throw err;
	const size_t num = p + at.size();
	size_t end = num;
	uint64_t n = 0;
	while (end < err.text.size() && err.text[end] >= '0' && err.text[end] <= '9')
		n = n * 10 + (uint64_t)(err.text[end++] - '0');
	char chunk[65536];
	for (uint64_t off = 0; off < sh->first;) {
		const size_t want = (size_t)std::min<uint64_t>(sizeof(chunk), sh->first - off);
		const ssize_t got = pread(fileno(sh->file), chunk, want, (off_t)off);
		if (got <= 0)
			throw err;
		for (ssize_t i = 0; i < got; i++)
			n += chunk[i] == '\n';
		off += (uint64_t)got;
	}
	tarvik_error res(err.text.substr(0, num) + std::to_string(n) + err.text.substr(end),
	                 err.os_reason);
	res.located = err.located;
	res.errnum = err.errnum;
	throw res;
}

// The keys of identifiers from..count-1, each ended by a NUL.
std::string dst_keys(const qrk_t *qrk, uint64_t from) {
	std::string out;
	for (uint64_t id = from; id < qrk_count(qrk); id++) {
		out += qrk_id2str(qrk, id);
		out += '\0';
	}
	return out;
}

template <class Fn> void dst_eachkey(const std::string &keys, Fn fn) {
	for (size_t at = 0; at < keys.size();) {
		const char *key = keys.data() + at;
		fn(key);
		at += strlen(key) + 1;
	}
}

// Replaces *qrk, whose identifiers from `base` on were given by this rank's reading, with
// the merge over the ranks: the first `base` keys (the same on every rank), then each rank's
// keys in its own order, a key already present dropped. remap[id] is the new identifier of
// an old one.
void dst_merge(qrk_t **qrk, uint64_t base, std::vector<uint64_t> &remap) {
	qrk_t *old = *qrk;
	std::vector<std::string> all;
	dst_gather(dst_keys(old, base), all);
	qrk_ptr merged(qrk_new());
	for (uint64_t id = 0; id < base; id++)
		qrk_str2id(merged.get(), qrk_id2str(old, id));
	std::string keys;
	if (dst_rank() == 0) {
		for (const std::string &part : all)
			dst_eachkey(part, [&](const char *key) { qrk_str2id(merged.get(), key); });
		keys = dst_keys(merged.get(), base);
	}
	dst_bcast(keys);
	if (dst_rank() != 0)
		dst_eachkey(keys, [&](const char *key) { qrk_str2id(merged.get(), key); });
	remap.resize(qrk_count(old));
	for (uint64_t id = 0; id < remap.size(); id++)
		remap[id] = id < base ? id : qrk_str2id(merged.get(), qrk_id2str(old, id));
	qrk_lock(merged.get(), old->lock);
	qrk_free(old);
	*qrk = merged.release();
}

dat_t *dst_emptydat(bool lbl) {
	dat_t *dat = static_cast<dat_t *>(xmalloc(sizeof(dat_t)));
	*dat = dat_t{lbl, 0, 0, static_cast<seq_t **>(xmalloc(sizeof(seq_t *)))};
	return dat;
}

} // namespace

extern "C" {

dat_t *dst_readdat(rdr_t *rdr, FILE *file, const char *path, bool lbl, bool merge) {
	struct stat st;
	if (fstat(fileno(file), &st) != 0 || !S_ISREG(st.st_mode))
		fatal("--mpi: %s is not a regular file", path);
	const uint64_t S = (uint64_t)st.st_size, R = dst_size(), r = dst_rank();
	const uint64_t lo = (uint64_t)((unsigned __int128)S * r / R);
	const uint64_t hi = (uint64_t)((unsigned __int128)S * (r + 1) / R);
	const uint64_t lbase = qrk_count(rdr->lbl), obase = qrk_count(rdr->obs);
	shard_ptr iol(dst_shardiol(file, lo, hi, rdr->autouni));
	iol_setname(iol.get(), path);
	dat_t *dat;
	try {
		dat = rdr_readdat(rdr, iol.get(), lbl);
	} catch (const tarvik_error &e) {
		dst_placeerror(e, static_cast<dst_shard *>(iol->in), path);
	}
	if (dat == nullptr)
		dat = dst_emptydat(lbl);
	if (!merge)
		return dat;
	dat_ptr owner(dat);
	std::vector<uint64_t> lmap, omap;
	dst_merge(&rdr->lbl, lbase, lmap);
	dst_merge(&rdr->obs, obase, omap);
	for (uint32_t s = 0; s < dat->nseq; s++) {
		seq_t *seq = dat->seq[s];
		for (uint32_t t = 0; t < seq->len; t++) {
			pos_t *pos = &seq->pos[t];
			if (pos->lbl != LBL_NONE)
				pos->lbl = (uint32_t)lmap[pos->lbl];
			for (uint32_t i = 0; i < pos->ucnt; i++)
				pos->uobs[i] = omap[pos->uobs[i]];
			for (uint32_t i = 0; i < pos->bcnt; i++)
				pos->bobs[i] = omap[pos->bobs[i]];
		}
	}
	return owner.release();
}

uint64_t dst_total(uint64_t n) {
	double v = (double)n;
	dst_sum(&v, 1);
	return (uint64_t)v;
}

} // extern "C"

// ---- Training -------------------------------------------------------------

namespace {

// The stop request of this rank's run, and the one raised on every rank once any rank's
// request has been summed, so that all stop after the same evaluation.
const uit_run_t *dst_request = nullptr;
uit_run_t *dst_agreed = nullptr;

double dst_secs = 0.0;
uint64_t dst_nsum = 0;

// Where an evaluation's time goes, per rank, when TARVIK_DSTPROF is set: the gradient, the
// wait for the slowest rank, and the time between gradients (the optimizer's own work).
struct {
	bool on;
	double grad, wait, between, last;
} dst_prof;

double dst_now() {
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

} // namespace

extern "C" {

void dst_setup(const uit_run_t *run, uit_run_t *agreed) {
	if (!dst_joined())
		return;
	dst_request = run;
	dst_agreed = agreed;
	dst_secs = 0.0;
	dst_nsum = 0;
	dst_prof = {getenv("TARVIK_DSTPROF") != nullptr, 0.0, 0.0, 0.0, 0.0};
	dst_gsecs = 0.0;
}

void dst_cleanup(void) {
	if (!dst_joined())
		return;
	dst_request = nullptr;
	dst_agreed = nullptr;
}

void dst_cuts(uint64_t n, uint64_t *cut) {
	const uint64_t R = dst_size();
	for (uint64_t r = 0; r < R; r++)
		cut[r] = (uint64_t)((unsigned __int128)n * r / R) & ~UINT64_C(3);
	cut[R] = n;
}

double dst_shardgrad(grd_t *grd, eval_t *ev, const uint64_t *cut, double *mine) {
	mdl_t *mdl = grd->mdl;
	const opt_t *opt = mdl->opt;
	// The penalty belongs to the sum once: the other ranks evaluate their data alone.
	opt_t data = *opt;
	if (dst_rank() != 0)
		data.rho1 = data.rho2 = 0.0;
	mdl->opt = &data;
	const double tg0 = dst_now();
	if (dst_prof.last > 0.0)
		dst_prof.between += tg0 - dst_prof.last;
	const double fx = grd_gradient(grd);
	mdl->opt = opt;
	const double tg1 = dst_now();
	dst_prof.grad += tg1 - tg0;
	if (dst_prof.on)
		dst_barrier();
	const double t0 = dst_now();
	dst_prof.wait += t0 - tg1;
	dst_sumscatter(grd->grd_st[0]->g, mine, cut);
	eval_t none{};
	if (ev == nullptr)
		ev = &none;
	double buf[6] = {fx,
	                 (double)ev->tcnt,
	                 (double)ev->terr,
	                 (double)ev->scnt,
	                 (double)ev->serr,
	                 dst_request != nullptr && dst_request->stop ? 1.0 : 0.0};
	dst_sum(buf, 6);
	dst_prof.last = dst_now();
	dst_secs += dst_prof.last - t0;
	dst_nsum++;
	ev->tcnt = (uint64_t)buf[1];
	ev->terr = (uint64_t)buf[2];
	ev->scnt = (uint64_t)buf[3];
	ev->serr = (uint64_t)buf[4];
	if (buf[5] != 0.0) {
		if (dst_agreed != nullptr)
			dst_agreed->stop = true;
		return -1.0;
	}
	return buf[0];
}

bool dst_sumstop(double *v, uint64_t n) {
	std::vector<double> buf(v, v + n);
	buf.push_back(dst_request != nullptr && dst_request->stop ? 1.0 : 0.0);
	dst_sum(buf.data(), buf.size());
	memcpy(v, buf.data(), n * sizeof(double));
	if (buf[n] == 0.0)
		return false;
	if (dst_agreed != nullptr)
		dst_agreed->stop = true;
	return true;
}

bool dst_progress(mdl_t *mdl, uit_run_t *run, uint32_t it, double obj) {
	if (!dst_joined())
		return uit_progress(mdl, run, it, obj);
	const uint64_t act = uit_active(mdl);
	eval_t ev;
	tag_evalcount(mdl, uit_evaldat(run), &ev);
	double cnt[4] = {(double)ev.tcnt, (double)ev.terr, (double)ev.scnt, (double)ev.serr};
	dst_sum(cnt, 4);
	ev.tcnt = (uint64_t)cnt[0];
	ev.terr = (uint64_t)cnt[1];
	ev.scnt = (uint64_t)cnt[2];
	ev.serr = (uint64_t)cnt[3];
	double te, se;
	tag_evalrates(&ev, &te, &se);
	return uit_report(mdl, run, it, obj, te, se, act);
}

void dst_verify(const mdl_t *mdl, const dat_t *train) {
	if (!dst_joined())
		return;
	// FNV-1a over the bits of the weights.
	uint64_t h = UINT64_C(0xcbf29ce484222325);
	const unsigned char *p = reinterpret_cast<const unsigned char *>(mdl->theta);
	for (uint64_t i = 0; i < mdl->nftr * sizeof(double); i++)
		h = (h ^ p[i]) * UINT64_C(0x100000001b3);
	std::string mine(reinterpret_cast<const char *>(&h), sizeof(h));
	std::string first = mine;
	dst_bcast(first);
	double differ = first != mine ? 1.0 : 0.0;
	dst_sum(&differ, 1);
	if (differ != 0.0)
		fatal("the weights differ between the processes");
	if (dst_prof.on && dst_nsum != 0) {
		char line[256];
		const double n = (double)dst_nsum;
		uint64_t tok = 0;
		for (uint32_t s = 0; train != nullptr && s < train->nseq; s++)
			tok += train->seq[s]->len;
		snprintf(line, sizeof(line),
		         "rank %u: %llu tokens; per evaluation: gradient %.1f ms, wait %.1f ms, "
		         "sum %.1f ms, gather %.1f ms, rest %.1f ms\n",
		         dst_rank(), (unsigned long long)tok, dst_prof.grad * 1e3 / n,
		         dst_prof.wait * 1e3 / n, dst_secs * 1e3 / n, dst_gsecs * 1e3 / n,
		         (dst_prof.between - dst_gsecs) * 1e3 / (n - 1));
		std::vector<std::string> all;
		dst_gather(line, all);
		for (const std::string &l : all)
			info("%s", l.c_str());
	}
	if (dst_nsum != 0)
		info("* Summed over %u processes: %llu times, %.3fs (%.2fms each)\n", dst_size(),
		     (unsigned long long)dst_nsum, dst_secs, dst_secs * 1e3 / (double)dst_nsum);
}

} // extern "C"
