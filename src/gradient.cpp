// Potentials and scaled forward-backward for the linear-chain CRF, the per-sequence objectives of
// the three model types, and the multi-threaded full gradient.
#include "gradient.h"

#include <math.h>
#include <string.h>

#include <vector>

#include "progress.h"
#include "vmath.h"

namespace {

void grd_release(grd_st_t *st) {
	xvm_free(st->psi);
	xvm_free(st->psiuni);
	xfree(st->psiyp);
	xfree(st->psiidx);
	xfree(st->psioff);
	xvm_free(st->alpha);
	xvm_free(st->beta);
	xvm_free(st->scale);
	xvm_free(st->unorm);
	xvm_free(st->bnorm);
	xvm_free(st->scr);
	st->psi = st->psiuni = nullptr;
	st->psiyp = st->psiidx = st->psioff = nullptr;
	st->alpha = st->beta = st->scale = st->unorm = st->bnorm = st->scr = nullptr;
	st->len = 0;
}

// The unigram rows of a position are scattered over the whole weight vector (and gradient):
// ask for them a little ahead, so that their misses overlap the work on earlier positions. The
// instruction is written out because the compiler drops a loop of prefetch builtins.
inline bool grd_live(const uint64_t *urow, uint64_t o) {
	return urow == nullptr || (urow[o / 64] >> (o % 64) & 1) != 0;
}

inline void grd_prefetch(const mdl_t *mdl, const double *base, const pos_t *pos,
                         const uint64_t *urow = nullptr) {
	const uint64_t bytes = (uint64_t)mdl->nlbl * sizeof(double);
	for (uint32_t n = 0; n < pos->ucnt; n++) {
		if (!grd_live(urow, pos->uobs[n]))
			continue;
		const char *row = (const char *)(base + mdl->uoff[pos->uobs[n]]);
		for (uint64_t b = 0; b < bytes; b += 64)
			asm volatile("prefetcht0 (%0)" : : "r"(row + b));
		asm volatile("prefetcht0 (%0)" : : "r"(row + bytes - 1));
	}
}

// The feature index entries of a position, needed before its rows can be requested.
inline void grd_prefetch_off(const mdl_t *mdl, const pos_t *pos, const uint64_t *urow) {
	for (uint32_t n = 0; n < pos->ucnt; n++)
		if (grd_live(urow, pos->uobs[n]))
			asm volatile("prefetcht0 (%0)" : : "r"(mdl->uoff + pos->uobs[n]));
}

// How many positions ahead the rows are requested.
const uint32_t kAhead = 4;

// u[y] = sum over the unigram observations of pos of theta[uoff[o] + y], in list order. The
// sum starts at +0 and so is never -0: adding a row of +0 would leave it as it is.
template <int N>
XVM_INLINE void grd_unirow(const mdl_t *mdl, const pos_t *pos, double *u, const uint64_t *urow) {
	xvm_row_accum<N>(u, mdl->nlbl, pos->ucnt, [&](uint32_t n) XVM_INLINE_LAMBDA {
		const uint64_t o = pos->uobs[n];
		return grd_live(urow, o) ? mdl->theta + mdl->uoff[o] : nullptr;
	});
}

// b[yp][y] = sum over the bigram observations of pos of theta[boff[o] + yp*Y + y].
template <int N> XVM_INLINE void grd_birow(const mdl_t *mdl, const pos_t *pos, double *b) {
	const uint64_t YY = (uint64_t)mdl->nlbl * mdl->nlbl;
	for (uint64_t i = 0; i < YY; i++)
		b[i] = 0.0;
	for (uint32_t n = 0; n < pos->bcnt; n++)
		xvm_row_add<N>(b, mdl->theta + mdl->boff[pos->bobs[n]], YY);
}

// Runs body.template operator()<N>() in a function compiled for this
// processor's vector width.
#define GRD_LANES(...) xvm_dispatch([&]<int N>() XVM_INLINE_LAMBDA __VA_ARGS__)

} // namespace

extern "C" {

grd_st_t *grd_stnew(mdl_t *mdl, double *g) {
	grd_st_t *st = (grd_st_t *)xmalloc(sizeof(grd_st_t));
	memset(st, 0, sizeof(grd_st_t));
	st->mdl = mdl;
	st->g = g;
	return st;
}

void grd_stfree(grd_st_t *grd_st) {
	if (grd_st == nullptr)
		return;
	grd_release(grd_st);
	xfree(grd_st);
}

// Buffers only grow, to exactly the longest sequence met so far; a growth drops the old
// contents. Every count is formed in checked 64-bit arithmetic.
void grd_stcheck(grd_st_t *grd_st, uint32_t len) {
	grd_st_t *st = grd_st;
	if (len == 0 || (st->len != 0 && st->len < len))
		grd_release(st);
	if (len == 0 || st->len >= len)
		return;
	const uint64_t Y = st->mdl->nlbl;
	const uint64_t TY = xmul(len, Y);
	const uint64_t TYY = xmul(TY, Y);
	// Offsets into the sparse transition list are 32-bit, so the list must stay countable.
	if (st->mdl->opt->sparse && TYY > UINT32_MAX)
		fatal("out of memory");
	st->psi = xvm_new(TYY);
	st->alpha = xvm_new(TY);
	st->beta = xvm_new(TY);
	st->scale = xvm_new(len);
	st->unorm = xvm_new(len);
	st->bnorm = xvm_new(len);
	st->scr = xvm_new(xadd(xmul(Y, Y), Y));
	if (st->mdl->opt->sparse) {
		st->psiuni = xvm_new(TY);
		st->psiyp = (uint32_t *)xmalloc(xmul(TYY, sizeof(uint32_t)));
		st->psiidx = (uint32_t *)xmalloc(xmul(TY, sizeof(uint32_t)));
		st->psioff = (uint32_t *)xmalloc(xmul(len, sizeof(uint32_t)));
	}
	st->len = len;
}

} // extern "C"

namespace {

// psi[t][yp][y] = u[t][y] + b[t][yp][y]: the plain scores, tag_expsc's table.
void grd_flscores(grd_st_t *grd_st, const seq_t *seq) {
	GRD_LANES({
		const mdl_t *mdl = grd_st->mdl;
		const uint64_t Y = mdl->nlbl, YY = Y * Y, T = seq->len;
		double *__restrict b = grd_st->scr;
		double *__restrict u = grd_st->scr + YY;
		for (uint64_t t = kAhead; t < T && t < 2 * kAhead; t++)
			grd_prefetch_off(mdl, &seq->pos[t], grd_st->urow);
		for (uint64_t t = 0; t < T && t < kAhead; t++)
			grd_prefetch(mdl, mdl->theta, &seq->pos[t], grd_st->urow);
		for (uint64_t t = 0; t < T; t++) {
			const pos_t *pos = &seq->pos[t];
			double *__restrict p = grd_st->psi + t * YY;
			if (t + 2 * kAhead < T)
				grd_prefetch_off(mdl, &seq->pos[t + 2 * kAhead], grd_st->urow);
			if (t + kAhead < T)
				grd_prefetch(mdl, mdl->theta, &seq->pos[t + kAhead], grd_st->urow);
			grd_unirow<N>(mdl, pos, u, grd_st->urow);
			if (t == 0 || pos->bcnt == 0) {
				for (uint64_t yp = 0; yp < Y; yp++)
					memcpy(p + yp * Y, u, Y * sizeof(double));
			} else {
				// u + (0 + w) equals u + w for every w, signed zeros and NaN included, so a
				// single bigram observation needs no sum of its own.
				const double *w = b;
				if (pos->bcnt == 1)
					w = mdl->theta + mdl->boff[pos->bobs[0]];
				else
					grd_birow<N>(mdl, pos, b);
				for (uint64_t yp = 0; yp < Y; yp++)
					xvm_row_sum<N>(p + yp * Y, u, w + yp * Y, Y);
			}
		}
	});
}

} // namespace

extern "C" {

// psi[t][yp][y] = exp(u[t][y] + b[t][yp][y]); row 0 has no transition, so its yp rows repeat u.
void grd_fldopsi(grd_st_t *grd_st, const seq_t *seq) {
	const uint64_t Y = grd_st->mdl->nlbl;
	grd_flscores(grd_st, seq);
	xvm_expma(grd_st->psi, grd_st->psi, 0.0, seq->len * Y * Y);
}

// Sparse form: psiuni[t][y] = exp(u), and for t >= 1 the list of transitions whose bigram sum b
// is not exactly zero, ordered by y then yp, holding exp(b) - 1.
void grd_spdopsi(grd_st_t *grd_st, const seq_t *seq) {
	GRD_LANES({
		const mdl_t *mdl = grd_st->mdl;
		const uint64_t Y = mdl->nlbl, T = seq->len;
		double *__restrict b = grd_st->scr;
		for (uint64_t t = kAhead; t < T && t < 2 * kAhead; t++)
			grd_prefetch_off(mdl, &seq->pos[t], grd_st->urow);
		for (uint64_t t = 0; t < T && t < kAhead; t++)
			grd_prefetch(mdl, mdl->theta, &seq->pos[t], grd_st->urow);
		for (uint64_t t = 0; t < T; t++) {
			if (t + 2 * kAhead < T)
				grd_prefetch_off(mdl, &seq->pos[t + 2 * kAhead], grd_st->urow);
			if (t + kAhead < T)
				grd_prefetch(mdl, mdl->theta, &seq->pos[t + kAhead], grd_st->urow);
			grd_unirow<N>(mdl, &seq->pos[t], grd_st->psiuni + t * Y, grd_st->urow);
		}
		uint64_t n = 0;
		for (uint64_t t = 1; t < T; t++) {
			const pos_t *pos = &seq->pos[t];
			uint32_t *idx = grd_st->psiidx + t * Y;
			grd_st->psioff[t] = (uint32_t)n;
			if (pos->bcnt == 0) {
				for (uint64_t y = 0; y < Y; y++)
					idx[y] = 0;
				continue;
			}
			grd_birow<N>(mdl, pos, b);
			uint32_t c = 0;
			for (uint64_t y = 0; y < Y; y++) {
				for (uint64_t yp = 0; yp < Y; yp++) {
					const double v = b[yp * Y + y];
					if (!(v == 0.0)) {
						grd_st->psiyp[n] = (uint32_t)yp;
						grd_st->psi[n] = v;
						n++;
						c++;
					}
				}
				idx[y] = c;
			}
		}
		xvm_expma(grd_st->psiuni, grd_st->psiuni, 0.0, T * Y);
		xvm_expma(grd_st->psi, grd_st->psi, 1.0, n);
	});
}

} // extern "C"

namespace {

// z[t] = sum_y alpha[t][y] * beta[t][y]; unorm[t] = 1/z, bnorm[t] = scale[t]/z. Only the window
// is refreshed: rows outside it are stale and never read.
void grd_norms(grd_st_t *st, uint64_t Y) {
	for (uint64_t t = st->first; t <= st->last; t++) {
		const double *a = st->alpha + t * Y, *b = st->beta + t * Y;
		double z = 0.0;
		for (uint64_t y = 0; y < Y; y++)
			z += a[y] * b[y];
		st->unorm[t] = 1.0 / z;
		st->bnorm[t] = st->scale[t] / z;
	}
}

// cur[r] = sum over y from 0 upward of nxt[y] * p[r][y], for R rows at once.
template <int R>
XVM_INLINE void grd_bwdrows(double *cur, const double *nxt, const double *p, uint64_t Y) {
	double sm[R];
#pragma GCC unroll 16
	for (int r = 0; r < R; r++)
		sm[r] = 0.0;
	for (uint64_t y = 0; y < Y; y++) {
		const double b = nxt[y];
#pragma GCC unroll 16
		for (int r = 0; r < R; r++)
			sm[r] += b * p[r * Y + y];
	}
#pragma GCC unroll 16
	for (int r = 0; r < R; r++)
		cur[r] = sm[r];
}

} // namespace

extern "C" {

// alpha[t][y] = sum_yp alpha[t-1][yp] * psi[t][yp][y], then rescaled to sum 1; scale[t] keeps
// 1/sum so that log Z = log(sum alpha[T-1]) - sum_t log scale[t]. beta runs the other way,
// starting from the uniform row, and is rescaled without keeping the factor.
void grd_flfwdbwd(grd_st_t *grd_st, const seq_t *seq) {
	GRD_LANES({
		grd_st_t *st = grd_st;
		const uint64_t Y = st->mdl->nlbl, YY = Y * Y, T = seq->len;
		double *alpha = st->alpha, *beta = st->beta;
		const double *psi = st->psi;
		for (uint64_t y = 0; y < Y; y++)
			alpha[y] = psi[y];
		st->scale[0] = xvm_unit(alpha, alpha, Y);
		for (uint64_t t = 1; t <= st->last; t++) {
			const double *__restrict prv = alpha + (t - 1) * Y;
			double *__restrict cur = alpha + t * Y;
			const double *__restrict p = psi + t * YY;
			// A run of lanes of cur at a time, summed over yp from 0 upward in a
			// register: the operations of cur[y] = cur[y] + prv[yp] * p[yp][y] row after
			// row.
			xvm_each<N>(0, Y, [&]<int K>(uint64_t y) XVM_INLINE_LAMBDA {
				using L = xvm_lanes<K>;
				typename L::vd a = L::set(0.0);
				for (uint64_t yp = 0; yp < Y; yp++)
					a = a + L::set(prv[yp]) * L::load(p + yp * Y + y);
				L::store(cur + y, a);
			});
			st->scale[t] = xvm_unit(cur, cur, Y);
		}
		for (uint64_t y = 0; y < Y; y++)
			beta[(T - 1) * Y + y] = 1.0 / Y;
		for (uint64_t t = T - 1; t > st->first; t--) {
			const double *__restrict nxt = beta + t * Y;
			double *__restrict cur = beta + (t - 1) * Y;
			const double *__restrict p = psi + t * YY;
			uint64_t yp = 0;
			// Sixteen rows at once give sixteen independent sums, each still in y
			// order, enough to keep the adders busy; then eight, then four.
			for (; yp + 16 <= Y; yp += 16)
				grd_bwdrows<16>(cur + yp, nxt, p + yp * Y, Y);
			for (; yp + 8 <= Y; yp += 8)
				grd_bwdrows<8>(cur + yp, nxt, p + yp * Y, Y);
			for (; yp + 4 <= Y; yp += 4) {
				const double *p0 = p + yp * Y, *p1 = p0 + Y, *p2 = p1 + Y, *p3 = p2 + Y;
				double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
				for (uint64_t y = 0; y < Y; y++) {
					const double b = nxt[y];
					s0 += b * p0[y];
					s1 += b * p1[y];
					s2 += b * p2[y];
					s3 += b * p3[y];
				}
				cur[yp] = s0;
				cur[yp + 1] = s1;
				cur[yp + 2] = s2;
				cur[yp + 3] = s3;
			}
			for (; yp < Y; yp++) {
				const double *p0 = p + yp * Y;
				double s = 0.0;
				for (uint64_t y = 0; y < Y; y++)
					s += nxt[y] * p0[y];
				cur[yp] = s;
			}
			xvm_unit(cur, cur, Y);
		}
		grd_norms(st, Y);
	});
}

// Same recursions over the sparse form. The forward row starts at 1 for the unlisted part of
// sum_yp alpha[t-1][yp], which is exact only because alpha[t-1] was just rescaled to sum 1.
void grd_spfwdbwd(grd_st_t *grd_st, const seq_t *seq) {
	grd_st_t *st = grd_st;
	const uint64_t Y = st->mdl->nlbl, T = seq->len;
	double *alpha = st->alpha, *beta = st->beta;
	const double *psiuni = st->psiuni, *psi = st->psi;
	const uint32_t *psiyp = st->psiyp;
	for (uint64_t y = 0; y < Y; y++)
		alpha[y] = psiuni[y];
	st->scale[0] = xvm_unit(alpha, alpha, Y);
	for (uint64_t t = 1; t <= st->last; t++) {
		const double *prv = alpha + (t - 1) * Y;
		double *cur = alpha + t * Y;
		const double *uni = psiuni + t * Y;
		const uint32_t *idx = st->psiidx + t * Y;
		const uint64_t off = st->psioff[t];
		for (uint64_t y = 0; y < Y; y++)
			cur[y] = 1.0;
		uint64_t n = 0;
		for (uint64_t y = 0; y < Y; y++) {
			double a = cur[y];
			for (; n < idx[y]; n++)
				a += prv[psiyp[off + n]] * psi[off + n];
			cur[y] = a * uni[y];
		}
		st->scale[t] = xvm_unit(cur, cur, Y);
	}
	double *tmp = st->scr;
	for (uint64_t y = 0; y < Y; y++)
		beta[(T - 1) * Y + y] = 1.0 / Y;
	for (uint64_t t = T - 1; t > st->first; t--) {
		const double *nxt = beta + t * Y;
		double *cur = beta + (t - 1) * Y;
		const double *uni = psiuni + t * Y;
		const uint32_t *idx = st->psiidx + t * Y;
		const uint64_t off = st->psioff[t];
		double s = 0.0;
		for (uint64_t y = 0; y < Y; y++) {
			tmp[y] = nxt[y] * uni[y];
			s += tmp[y];
		}
		for (uint64_t yp = 0; yp < Y; yp++)
			cur[yp] = s;
		uint64_t n = 0;
		for (uint64_t y = 0; y < Y; y++)
			for (; n < idx[y]; n++)
				cur[psiyp[off + n]] += tmp[y] * psi[off + n];
		xvm_unit(cur, cur, Y);
	}
	grd_norms(st, Y);
}

} // extern "C"

namespace {

// e[y] added to the Y unigram entries of every unigram observation of pos.
template <int N>
XVM_INLINE void grd_adduni(const mdl_t *mdl, double *g, const pos_t *pos, const double *e) {
	for (uint32_t n = 0; n < pos->ucnt; n++)
		xvm_row_add<N>(g + mdl->uoff[pos->uobs[n]], e, mdl->nlbl);
}

// E[yp][y] added to the Y*Y bigram entries of every bigram observation of pos.
template <int N>
XVM_INLINE void grd_addbi(const mdl_t *mdl, double *g, const pos_t *pos, const double *E) {
	const uint64_t YY = (uint64_t)mdl->nlbl * mdl->nlbl;
	for (uint32_t n = 0; n < pos->bcnt; n++)
		xvm_row_add<N>(g + mdl->boff[pos->bobs[n]], E, YY);
}

// Unigram expectations, the same for both forms: e = unorm[t] * (alpha[t][y] * beta[t][y]).
void grd_uniexp(grd_st_t *st, const seq_t *seq) {
	GRD_LANES({
		const mdl_t *mdl = st->mdl;
		const uint64_t Y = mdl->nlbl, T = seq->len;
		double *__restrict e = st->scr;
		for (uint64_t t = 0; t < T && t < kAhead; t++)
			grd_prefetch(mdl, st->g, &seq->pos[t]);
		for (uint64_t t = 0; t < T; t++) {
			if (t + kAhead < T)
				grd_prefetch(mdl, st->g, &seq->pos[t + kAhead]);
			const double *a = st->alpha + t * Y, *b = st->beta + t * Y;
			xvm_row_mul<N>(e, st->unorm[t], a, b, Y);
			grd_adduni<N>(mdl, st->g, &seq->pos[t], e);
		}
	});
}

} // namespace

extern "C" {

// Lock-free add: retry the compare-and-swap on the 64-bit word until no other thread got in
// between the read and the write.
void atm_inc(double *value, double inc) {
	uint64_t *word = reinterpret_cast<uint64_t *>(value);
	uint64_t old = __atomic_load_n(word, __ATOMIC_RELAXED);
	for (;;) {
		double cur;
		memcpy(&cur, &old, sizeof(cur));
		const double sum = cur + inc;
		uint64_t upd;
		memcpy(&upd, &sum, sizeof(upd));
		if (__atomic_compare_exchange_n(word, &old, upd, false, __ATOMIC_RELAXED,
		                                __ATOMIC_RELAXED))
			return;
	}
}

// Transition posterior: bnorm[t] * ((alpha[t-1][yp] * beta[t][y]) * psi[t][yp][y]).
void grd_flupgrad(grd_st_t *grd_st, const seq_t *seq) {
	GRD_LANES({
		grd_st_t *st = grd_st;
		const mdl_t *mdl = st->mdl;
		const uint64_t Y = mdl->nlbl, YY = Y * Y, T = seq->len;
		grd_uniexp(st, seq);
		double *__restrict E = st->scr;
		for (uint64_t t = 1; t < T; t++) {
			const pos_t *pos = &seq->pos[t];
			if (pos->bcnt == 0)
				continue;
			const double *a = st->alpha + (t - 1) * Y, *b = st->beta + t * Y;
			const double *p = st->psi + t * YY;
			const double bn = st->bnorm[t];
			// A single bigram observation takes the posteriors straight into its
			// gradient entries, which adds the same values.
			if (pos->bcnt == 1) {
				double *g = st->g + mdl->boff[pos->bobs[0]];
				for (uint64_t yp = 0; yp < Y; yp++)
					xvm_row_addpost<N>(g + yp * Y, bn, a[yp], b, p + yp * Y, Y);
				continue;
			}
			for (uint64_t yp = 0; yp < Y; yp++)
				xvm_row_post<N>(E + yp * Y, bn, a[yp], b, p + yp * Y, Y);
			grd_addbi<N>(mdl, st->g, pos, E);
		}
	});
}

// As the dense version, with the unlisted transitions' psi being psiuni alone and each listed
// one correcting its entry by the factor (1 + v) as E += E * v.
void grd_spupgrad(grd_st_t *grd_st, const seq_t *seq) {
	GRD_LANES({
		grd_st_t *st = grd_st;
		const mdl_t *mdl = st->mdl;
		const uint64_t Y = mdl->nlbl, T = seq->len;
		grd_uniexp(st, seq);
		double *__restrict E = st->scr;
		for (uint64_t t = 1; t < T; t++) {
			const pos_t *pos = &seq->pos[t];
			if (pos->bcnt == 0)
				continue;
			const double *a = st->alpha + (t - 1) * Y, *b = st->beta + t * Y;
			const double *uni = st->psiuni + t * Y;
			const double bn = st->bnorm[t];
			for (uint64_t yp = 0; yp < Y; yp++)
				xvm_row_post<N>(E + yp * Y, bn, a[yp], b, uni, Y);
			const uint32_t *idx = st->psiidx + t * Y;
			const uint64_t off = st->psioff[t];
			uint64_t n = 0;
			for (uint64_t y = 0; y < Y; y++) {
				for (; n < idx[y]; n++) {
					double &e = E[(uint64_t)st->psiyp[off + n] * Y + y];
					e += e * st->psi[off + n];
				}
			}
			grd_addbi<N>(mdl, st->g, pos, E);
		}
	});
}

// Counts of the true labelling, subtracted as -1 per occurrence.
void grd_subemp(grd_st_t *grd_st, const seq_t *seq) {
	const mdl_t *mdl = grd_st->mdl;
	const uint64_t Y = mdl->nlbl, T = seq->len;
	double *g = grd_st->g;
	for (uint64_t t = 0; t < T; t++) {
		const pos_t *pos = &seq->pos[t];
		for (uint32_t n = 0; n < pos->ucnt; n++)
			g[mdl->uoff[pos->uobs[n]] + pos->lbl] += -1.0;
	}
	for (uint64_t t = 1; t < T; t++) {
		const pos_t *pos = &seq->pos[t];
		const uint64_t yy = (uint64_t)seq->pos[t - 1].lbl * Y + pos->lbl;
		for (uint32_t n = 0; n < pos->bcnt; n++)
			g[mdl->boff[pos->bobs[n]] + yy] += -1.0;
	}
}

// -log p(labels | seq) = log Z - score of the true labelling.
void grd_logloss(grd_st_t *grd_st, const seq_t *seq) {
	const mdl_t *mdl = grd_st->mdl;
	const double *theta = mdl->theta;
	const uint64_t Y = mdl->nlbl, T = seq->len;
	const double *a = grd_st->alpha + (T - 1) * Y;
	double s = 0.0;
	for (uint64_t y = 0; y < Y; y++)
		s += a[y];
	double logz = log(s);
	for (uint64_t t = 0; t < T; t++)
		logz -= log(grd_st->scale[t]);
	double l = logz;
	// l - (+0) is l, whatever l is.
	for (uint64_t t = 0; t < T; t++) {
		const pos_t *pos = &seq->pos[t];
		for (uint32_t n = 0; n < pos->ucnt; n++)
			if (grd_live(grd_st->urow, pos->uobs[n]))
				l -= theta[mdl->uoff[pos->uobs[n]] + pos->lbl];
	}
	for (uint64_t t = 1; t < T; t++) {
		const pos_t *pos = &seq->pos[t];
		const uint64_t yy = (uint64_t)seq->pos[t - 1].lbl * Y + pos->lbl;
		for (uint32_t n = 0; n < pos->bcnt; n++)
			l -= theta[mdl->boff[pos->bobs[n]] + yy];
	}
	grd_st->lloss += l;
}

void grd_docrf(grd_st_t *grd_st, const seq_t *seq) {
	grd_st->first = 0;
	grd_st->last = seq->len - 1;
	if (!grd_st->mdl->opt->sparse) {
		// The scores are at hand here, before their exponentials replace them;
		// labelling options that decode other scores leave it to tag_viterbi.
		grd_flscores(grd_st, seq);
		const opt_t *opt = grd_st->mdl->opt;
		if (grd_st->evpend && !opt->force && !opt->lblpost) {
			tag_evalseq(grd_st->mdl, seq, grd_st->psi, &grd_st->ev);
			grd_st->evpend = 0;
		}
		// Of position 0 only the first row is read (its others repeat it): from
		// there on, the exponentials start at the last whole block of four of
		// that position, which leaves the first row alone once Y > 2.
		const uint64_t Y = grd_st->mdl->nlbl, YY = Y * Y, s0 = YY / 4 * 4;
		double *psi = grd_st->psi;
		if (Y > 2 && seq->len > 1) {
			xvm_expma(psi, psi, 0.0, Y);
			xvm_expma(psi + s0, psi + s0, 0.0, seq->len * YY - s0);
		} else {
			xvm_expma(psi, psi, 0.0, seq->len * YY);
		}
		grd_flfwdbwd(grd_st, seq);
		grd_flupgrad(grd_st, seq);
	} else {
		grd_spdopsi(grd_st, seq);
		grd_spfwdbwd(grd_st, seq);
		grd_spupgrad(grd_st, seq);
	}
	grd_subemp(grd_st, seq);
	grd_logloss(grd_st, seq);
}

} // extern "C"

namespace {

// One position classified on its own (memm: given the true previous label yp, or none when
// yp is LBL_NONE). r is the scratch row psi.
void grd_doposition(grd_st_t *st, const pos_t *pos, uint32_t yp) {
	const mdl_t *mdl = st->mdl;
	const double *theta = mdl->theta;
	const uint64_t Y = mdl->nlbl;
	double *__restrict r = st->psi;
	double *g = st->g;
	GRD_LANES({ grd_unirow<N>(mdl, pos, r, st->urow); });
	const uint64_t ypo = (uint64_t)yp * Y;
	if (yp != LBL_NONE) {
		for (uint64_t y = 0; y < Y; y++) {
			double b = 0.0;
			for (uint32_t n = 0; n < pos->bcnt; n++)
				b += theta[mdl->boff[pos->bobs[n]] + ypo + y];
			r[y] += b;
		}
	}
	const double s = r[pos->lbl];
	double Z = 0.0;
	for (uint64_t y = 0; y < Y; y++) {
		r[y] = r[y] == 0.0 ? 1.0 : exp(r[y]);
		Z += r[y];
	}
	for (uint64_t y = 0; y < Y; y++)
		r[y] = r[y] / Z;
	for (uint32_t n = 0; n < pos->ucnt; n++) {
		double *gp = g + mdl->uoff[pos->uobs[n]];
		for (uint64_t y = 0; y < Y; y++)
			gp[y] += r[y];
		gp[pos->lbl] += -1.0;
	}
	if (yp != LBL_NONE) {
		for (uint32_t n = 0; n < pos->bcnt; n++) {
			double *gp = g + mdl->boff[pos->bobs[n]] + ypo;
			for (uint64_t y = 0; y < Y; y++)
				gp[y] += r[y];
			gp[pos->lbl] += -1.0;
		}
	}
	st->lloss += log(Z) - s;
}

} // namespace

extern "C" {

void grd_domaxent(grd_st_t *grd_st, const seq_t *seq) {
	for (uint32_t t = 0; t < seq->len; t++)
		grd_doposition(grd_st, &seq->pos[t], LBL_NONE);
}

void grd_domemm(grd_st_t *grd_st, const seq_t *seq) {
	for (uint32_t t = 0; t < seq->len; t++)
		grd_doposition(grd_st, &seq->pos[t], t == 0 ? LBL_NONE : seq->pos[t - 1].lbl);
}

// A single position, or patterns without any bigram, make every model type a maximum-entropy
// computation, which is the cheapest of the three.
void grd_dospl(grd_st_t *grd_st, const seq_t *seq) {
	grd_stcheck(grd_st, seq->len);
	const mdl_t *mdl = grd_st->mdl;
	const rdr_t *rdr = mdl->reader;
	if (seq->len == 1 || (rdr->npats != 0 && rdr->nbi == 0))
		grd_domaxent(grd_st, seq);
	else if (mdl->type == 0)
		grd_domaxent(grd_st, seq);
	else if (mdl->type == 1)
		grd_domemm(grd_st, seq);
	else
		grd_docrf(grd_st, seq);
}

} // extern "C"

namespace {

// Takes the batches of its share of the training sequences until none is left or an
// interrupt arrives. A private gradient is cleared here, in parallel, rather than by the
// caller. The side work goes to the worker that runs out of sequences first, which fills
// the gap left by the uneven ends of fixed shares.
void grd_worker(job_t *job, uint32_t id, uint32_t cnt, void *ud) {
	(void)id;
	(void)cnt;
	grd_st_t *st = static_cast<grd_st_t *>(ud);
	mdl_t *mdl = st->mdl;
	const dat_t *dat = mdl->train;
	st->lloss = 0.0;
	st->ev = eval_t{mdl, mdl->train, 0, 0, 0, 0};
	if (st->gclr != 0)
		memset(st->g, 0, st->gclr * sizeof(double));
	uint32_t pos, n;
	while (!uit_stop && mth_getjob(job, &n, &pos)) {
		for (uint32_t s = pos; s < pos + n && !uit_stop; s++) {
			const seq_t *seq = dat->seq[s];
			st->evpend = st->evl;
			grd_dospl(st, seq);
			if (st->evpend)
				tag_evalseq(mdl, seq, nullptr, &st->ev);
		}
	}
	if (st->side != nullptr && !__atomic_exchange_n(st->sidetk, 1u, __ATOMIC_ACQ_REL))
		st->side(st->sideud);
}

} // namespace

extern "C" {

// Worker 0 adds into the caller's vector; every other worker owns a private vector, folded in
// after the spawn. Shared-vector atomics cost more than the rest of the gradient together, and
// a worker's own vector needs none.
grd_t *grd_new(mdl_t *mdl, double *g) {
	const uint32_t W = mdl->opt->nthread;
	grd_t *grd = (grd_t *)xmalloc(sizeof(grd_t));
	grd->mdl = mdl;
	grd->grd_st = (grd_st_t **)xmalloc(xmul(W, sizeof(grd_st_t *)));
	grd->evl = 0;
	grd->ev = eval_t{mdl, mdl->train, 0, 0, 0, 0};
	grd->side = nullptr;
	grd->sideud = nullptr;
	grd->urow = (uint64_t *)xmalloc(xmul(mdl->nobs / 64 + 1, sizeof(uint64_t)));
	grd->bnd = (uint32_t *)xmalloc(xmul(xadd(W, 1), sizeof(uint32_t)));
	grd->sidetk = 0;
	for (uint32_t w = 0; w < W; w++) {
		grd->grd_st[w] = grd_stnew(mdl, w == 0 ? g : xvm_new(mdl->nftr));
		grd->grd_st[w]->gclr = mdl->nftr;
		grd->grd_st[w]->urow = grd->urow;
	}
	return grd;
}

void grd_free(grd_t *grd) {
	if (grd == nullptr)
		return;
	const uint32_t W = grd->mdl->opt->nthread;
	for (uint32_t w = 0; w < W; w++) {
		if (w != 0)
			xvm_free(grd->grd_st[w]->g);
		grd_stfree(grd->grd_st[w]);
	}
	xfree(grd->grd_st);
	xfree(grd->urow);
	xfree(grd->bnd);
	xfree(grd);
}

} // extern "C"

namespace {

// The penalty norms of the weights, summed in index order: a chain of additions
// that one worker runs while the others take sequences.
struct grd_norms_t {
	const grd_t *grd;
	const double *x;
	uint64_t F;
	double nl1, nl2;
};

void grd_penorms(void *ud) {
	grd_norms_t *n = static_cast<grd_norms_t *>(ud);
	double s1 = 0.0, s2 = 0.0;
	for (uint64_t f = 0; f < n->F; f++) {
		s1 += fabs(n->x[f]);
		s2 += n->x[f] * n->x[f];
	}
	n->nl1 = s1;
	n->nl2 = s2;
	if (n->grd->side != nullptr)
		n->grd->side(n->grd->sideud);
}

// Marks in grd->urow the unigram rows that hold a weight other than +0; the
// blocks of the pass are whole words of the bitmap.
void grd_markrows(grd_t *grd) {
	const mdl_t *mdl = grd->mdl;
	const uint64_t O = mdl->nobs, Y = mdl->nlbl;
	const double *x = mdl->theta;
	mth_each(mdl->opt->nthread, O, [&](uint64_t lo, uint64_t hi) {
		for (uint64_t w = lo / 64; w * 64 < hi; w++) {
			uint64_t bits = 0;
			for (uint64_t o = w * 64; o < hi && o < w * 64 + 64; o++) {
				if (!(mdl->kind[o] & 1))
					continue;
				const uint64_t *row = reinterpret_cast<const uint64_t *>(x + mdl->uoff[o]);
				uint64_t any = 0;
				for (uint64_t y = 0; y < Y; y++)
					any |= row[y];
				bits |= (uint64_t)(any != 0) << (o % 64);
			}
			grd->urow[w] = bits;
		}
	});
}

// Each worker sums its own fixed share of the training sequences, and the shares are folded
// in worker order, so that the sums see their terms in the same order on every run. The
// shares hold about as many positions each, the measure of a sequence's work.
void grd_shares(grd_t *grd) {
	const dat_t *dat = grd->mdl->train;
	std::vector<uint64_t> len(dat->nseq);
	for (uint32_t s = 0; s < dat->nseq; s++)
		len[s] = dat->seq[s]->len;
	mth_split(len.data(), dat->nseq, grd->mdl->opt->nthread, grd->bnd);
}

} // namespace

extern "C" {

double grd_gradient(grd_t *grd) {
	const mdl_t *mdl = grd->mdl;
	const opt_t *opt = mdl->opt;
	const uint32_t W = opt->nthread;
	const uint64_t F = mdl->nftr;
	const double *x = mdl->theta;
	double *g = grd->grd_st[0]->g;
	for (uint32_t w = 0; w < W; w++)
		grd->grd_st[w]->evl = grd->evl;
	grd_markrows(grd);
	grd_norms_t norms{grd, x, F, 0.0, 0.0};
	grd->sidetk = 0;
	for (uint32_t w = 0; w < W; w++) {
		grd->grd_st[w]->side = grd_penorms;
		grd->grd_st[w]->sideud = &norms;
		grd->grd_st[w]->sidetk = &grd->sidetk;
	}
	grd_shares(grd);
	// Each worker clears its own vector, the caller's included, before its first sequence.
	mth_spawnsplit(grd_worker, W, (void **)grd->grd_st, grd->bnd, opt->jobsize);
	for (uint32_t w = 0; w < W; w++)
		grd->grd_st[w]->side = nullptr;
	if (uit_stop)
		return -1.0;
	grd->ev.tcnt = grd->ev.terr = grd->ev.scnt = grd->ev.serr = 0;
	for (uint32_t w = 0; w < W; w++)
		tag_evaladd(&grd->ev, &grd->grd_st[w]->ev);
	double fx = grd->grd_st[0]->lloss;
	for (uint32_t w = 1; w < W; w++)
		fx += grd->grd_st[w]->lloss;
	const bool clip = opt->lbfgs.clip;
	const double rho1 = opt->rho1, rho2 = opt->rho2;
	// The private vectors are folded in and the penalty added on all threads.
	mth_each(W, F, [&](uint64_t lo, uint64_t hi) {
		GRD_LANES({
			xvm_each<N>(lo, hi, [&]<int K>(uint64_t f) XVM_INLINE_LAMBDA {
				using L = xvm_lanes<K>;
				typename L::vd v = L::load(g + f);
				for (uint32_t w = 1; w < W; w++)
					v = v + L::load(grd->grd_st[w]->g + f);
				const typename L::vd xv = L::load(x + f);
				if (clip)
					v = L::select(xv == L::set(0.0), L::set(0.0), v);
				L::store(g + f, v + L::set(rho2) * xv);
			});
		});
	});
	return fx + ((norms.nl2 * rho2) / 2.0 + norms.nl1 * rho1);
}

} // extern "C"
