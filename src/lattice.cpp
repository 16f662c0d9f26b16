// Potentials and scaled forward-backward for the linear-chain CRF.
#include "lattice.h"

#include <math.h>
#include <string.h>

#include <vector>

#include "score.h"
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
	xvm_free(st->sxu);
	st->sxu = nullptr;
	st->psi = st->psiuni = nullptr;
	st->psiyp = st->psiidx = st->psioff = nullptr;
	st->alpha = st->beta = st->scale = st->unorm = st->bnorm = st->scr = nullptr;
	st->len = 0;
}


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
	if (st->mdl->opt->splitexp)
		st->sxu = xvm_new(TY);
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

// psi[t][yp][y] = u[t][y] + b[t][yp][y]: the plain scores, sct_fill's table.
void grd_flscores(grd_st_t *grd_st, const seq_t *seq) {
	const uint64_t YY = (uint64_t)grd_st->mdl->nlbl * grd_st->mdl->nlbl;
	sct_fill(grd_st->mdl, seq, grd_st->psi, grd_st->scr + YY, grd_st->scr, grd_st->urow);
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
	XVM_LANES({
		const mdl_t *mdl = grd_st->mdl;
		const uint64_t Y = mdl->nlbl, T = seq->len;
		double *__restrict b = grd_st->scr;
		const uint64_t *live = grd_st->urow;
		double *uni = grd_st->psiuni;
		sct_walk(mdl, seq, live, [=](uint64_t t) XVM_INLINE_LAMBDA {
			sct_unirow<N>(mdl, &seq->pos[t], uni + t * Y, live);
		});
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
			sct_birow<N>(mdl, pos, b);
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
__attribute__((noinline)) void grd_norms(grd_st_t *st, uint64_t Y) {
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

// alpha[t][y] = sum_yp alpha[t-1][yp] * psi[t][yp][y], then rescaled to sum 1; scale[t] keeps
// 1/sum so that log Z = log(sum alpha[T-1]) - sum_t log scale[t].
__attribute__((noinline)) void grd_flfwd(grd_st_t *st, const seq_t *seq) {
	(void)seq;
	XVM_LANES({
		const uint64_t Y = st->mdl->nlbl, YY = Y * Y;
		double *alpha = st->alpha;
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
	});
}

// beta runs the other way, starting from the uniform row, and is rescaled without keeping the
// factor.
__attribute__((noinline)) void grd_flbwd(grd_st_t *st, const seq_t *seq) {
	XVM_LANES({
		const uint64_t Y = st->mdl->nlbl, YY = Y * Y, T = seq->len;
		double *beta = st->beta;
		const double *psi = st->psi;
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
			for (; yp + 4 <= Y; yp += 4)
				grd_bwdrows<4>(cur + yp, nxt, p + yp * Y, Y);
			for (; yp < Y; yp++)
				grd_bwdrows<1>(cur + yp, nxt, p + yp * Y, Y);
			xvm_unit(cur, cur, Y);
		}
	});
}

// The forward recursion over the factored potentials: cur[y] = eu[t][y] * sum_yp prv[yp] * eb[yp][y].
__attribute__((noinline)) void grd_sxfwd(grd_st_t *st, uint64_t T, const double *eu,
                                         const double *eb) {
	XVM_LANES({
		const uint64_t Y = st->mdl->nlbl;
		double *alpha = st->alpha;
		for (uint64_t y = 0; y < Y; y++)
			alpha[y] = eu[y];
		st->scale[0] = xvm_unit(alpha, alpha, Y);
		for (uint64_t t = 1; t < T; t++) {
			const double *__restrict prv = alpha + (t - 1) * Y;
			double *__restrict cur = alpha + t * Y;
			const double *__restrict u = eu + t * Y;
			xvm_each<N>(0, Y, [&]<int K>(uint64_t y) XVM_INLINE_LAMBDA {
				using L = xvm_lanes<K>;
				typename L::vd a = L::set(0.0);
				for (uint64_t yp = 0; yp < Y; yp++)
					a = a + L::set(prv[yp]) * L::load(eb + yp * Y + y);
				L::store(cur + y, a * L::load(u + y));
			});
			st->scale[t] = xvm_unit(cur, cur, Y);
		}
	});
}

// The backward one: cur[yp] = sum_y eb[yp][y] * (nxt[y] * eu[t][y]).
__attribute__((noinline)) void grd_sxbwd(grd_st_t *st, uint64_t T, const double *eu,
                                         const double *eb) {
	XVM_LANES({
		const uint64_t Y = st->mdl->nlbl;
		double *beta = st->beta;
		double *__restrict tmp = st->scr + Y * Y;
		for (uint64_t y = 0; y < Y; y++)
			beta[(T - 1) * Y + y] = 1.0 / Y;
		for (uint64_t t = T - 1; t > 0; t--) {
			const double *__restrict nxt = beta + t * Y;
			double *__restrict cur = beta + (t - 1) * Y;
			const double *__restrict u = eu + t * Y;
			for (uint64_t y = 0; y < Y; y++)
				tmp[y] = nxt[y] * u[y];
			uint64_t yp = 0;
			for (; yp + 16 <= Y; yp += 16)
				grd_bwdrows<16>(cur + yp, tmp, eb + yp * Y, Y);
			for (; yp + 8 <= Y; yp += 8)
				grd_bwdrows<8>(cur + yp, tmp, eb + yp * Y, Y);
			for (; yp + 4 <= Y; yp += 4)
				grd_bwdrows<4>(cur + yp, tmp, eb + yp * Y, Y);
			for (; yp < Y; yp++)
				grd_bwdrows<1>(cur + yp, tmp, eb + yp * Y, Y);
			xvm_unit(cur, cur, Y);
		}
	});
}

} // namespace

extern "C" {

void grd_flfwdbwd(grd_st_t *grd_st, const seq_t *seq) {
	grd_flfwd(grd_st, seq);
	grd_flbwd(grd_st, seq);
	grd_norms(grd_st, grd_st->mdl->nlbl);
}

bool grd_sxfwdbwd(grd_st_t *grd_st, const seq_t *seq) {
	grd_st_t *st = grd_st;
	const mdl_t *mdl = st->mdl;
	const uint64_t Y = mdl->nlbl, T = seq->len;
	if (st->sxbig == nullptr || st->sxu == nullptr)
		return false;
	for (uint64_t t = 1; t < T; t++)
		if (seq->pos[t].bcnt != 1 || seq->pos[t].bobs[0] != st->sxobs)
			return false;
	double *u = st->sxu, *eu = st->psi;
	const uint64_t *live = st->urow;
	XVM_LANES({
		sct_walk(mdl, seq, live, [=](uint64_t t) XVM_INLINE_LAMBDA {
			sct_unirow<N>(mdl, &seq->pos[t], u + t * Y, live);
		});
	});
	// The exponential clamps its argument below and overflows above: the product of the two
	// exponentials is that of the sum only where neither happens to u, b or u + b.
	double lo = u[0], hi = u[0];
	for (uint64_t i = 0; i < T * Y; i++) {
		lo = u[i] < lo ? u[i] : lo;
		hi = u[i] > hi ? u[i] : hi;
	}
	if (!(lo > -kXvmExpHi && hi < kXvmExpHi && lo + st->sxlo > -kXvmExpHi &&
	      hi + st->sxhi < kXvmExpHi))
		return false;
	xvm_expma(eu, u, 0.0, T * Y);
	st->first = 0;
	st->last = (uint32_t)(T - 1);
	grd_sxfwd(st, T, eu, st->sxbig);
	grd_sxbwd(st, T, eu, st->sxbig);
	grd_norms(st, Y);
	return true;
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
