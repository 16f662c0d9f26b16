// L-BFGS, and its orthant-wise variant (OWL-QN) when an l1 penalty is set.
#include "lbfgs.h"

#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <emmintrin.h>

#include <atomic>
#include <memory>
#include <utility>
#include <vector>

#include "dist.h"
#include "gradient.h"
#include "progress.h"
#include "thread.h"
#include "vmath.h"

namespace {

using vec_t = xvm_ptr;

// Zeroed over the whole capacity, so the four-wide kernels never read
// uninitialised spare elements and unfilled history slots are written as 0.
vec_t lbfgs_vec(uint64_t F) {
	double *v = xvm_new(F);
	const uint64_t size = xmul(xadd(F, 3) / 4 * 4, sizeof(double));
	memset(v, 0, size);
	return vec_t(v);
}

// Element loops of the passes, two lanes at a time with the scalar operations
// of the kernels they stand for; lo is a multiple of 4, only hi may be odd.

// r[f] = x[f] * a + y[f] (xvm_axpy)
inline void lbfgs_axpy(double *r, double a, const double *x, const double *y, uint64_t lo,
                       uint64_t hi) {
	const __m128d va = _mm_set1_pd(a);
	uint64_t f = lo;
	for (; f + 2 <= hi; f += 2)
		_mm_storeu_pd(r + f, _mm_add_pd(_mm_mul_pd(_mm_loadu_pd(x + f), va), _mm_loadu_pd(y + f)));
	for (; f < hi; f++)
		r[f] = x[f] * a + y[f];
}

// r[f] = x[f] - y[f] (xvm_sub)
inline void lbfgs_sub(double *r, const double *x, const double *y, uint64_t lo, uint64_t hi) {
	uint64_t f = lo;
	for (; f + 2 <= hi; f += 2)
		_mm_storeu_pd(r + f, _mm_sub_pd(_mm_loadu_pd(x + f), _mm_loadu_pd(y + f)));
	for (; f < hi; f++)
		r[f] = x[f] - y[f];
}

// r[f] = r[f] * a (xvm_scale)
inline void lbfgs_scale(double *r, double a, uint64_t lo, uint64_t hi) {
	const __m128d va = _mm_set1_pd(a);
	uint64_t f = lo;
	for (; f + 2 <= hi; f += 2)
		_mm_storeu_pd(r + f, _mm_mul_pd(_mm_loadu_pd(r + f), va));
	for (; f < hi; f++)
		r[f] = r[f] * a;
}

// d[f] = 0 where d[f] * pg[f] >= 0; true when some d[f] is kept.
inline bool lbfgs_proj(double *d, const double *pg, uint64_t lo, uint64_t hi) {
	const __m128d z = _mm_setzero_pd();
	int keep = 0;
	uint64_t f = lo;
	for (; f + 2 <= hi; f += 2) {
		const __m128d v = _mm_loadu_pd(d + f);
		const __m128d drop = _mm_cmpge_pd(_mm_mul_pd(v, _mm_loadu_pd(pg + f)), z);
		_mm_storeu_pd(d + f, _mm_andnot_pd(drop, v));
		keep |= _mm_movemask_pd(drop) ^ 3;
	}
	for (; f < hi; f++) {
		if (d[f] * pg[f] >= 0.0)
			d[f] = 0.0;
		else
			keep = 1;
	}
	return keep != 0;
}

// x[f] = d[f] * stp + xp[f], then, with pg, set to 0 where it leaves the orthant
// of xp (of -pg where xp is 0).
inline void lbfgs_step(double *x, const double *d, double stp, const double *xp, const double *pg,
                       uint64_t lo, uint64_t hi) {
	lbfgs_axpy(x, stp, d, xp, lo, hi);
	if (pg == nullptr)
		return;
	const __m128d z = _mm_setzero_pd(), sign = _mm_set1_pd(-0.0);
	uint64_t f = lo;
	for (; f + 2 <= hi; f += 2) {
		const __m128d p = _mm_loadu_pd(xp + f), v = _mm_loadu_pd(x + f);
		const __m128d zero = _mm_cmpeq_pd(p, z);
		const __m128d npg = _mm_xor_pd(_mm_loadu_pd(pg + f), sign);
		const __m128d orth = _mm_or_pd(_mm_and_pd(zero, npg), _mm_andnot_pd(zero, p));
		const __m128d out = _mm_cmple_pd(_mm_mul_pd(v, orth), z);
		_mm_storeu_pd(x + f, _mm_andnot_pd(out, v));
	}
	for (; f < hi; f++) {
		const double orth = xp[f] == 0.0 ? -pg[f] : xp[f];
		if (x[f] * orth <= 0.0)
			x[f] = 0.0;
	}
}

// The number of x[lo..hi) that are not exactly zero (NaN counts), as uit_progress counts them.
inline uint64_t lbfgs_active(const double *x, uint64_t lo, uint64_t hi) {
	const __m128d z = _mm_setzero_pd();
	uint64_t n = 0, f = lo;
	for (; f + 2 <= hi; f += 2) {
		const int m = _mm_movemask_pd(_mm_cmpneq_pd(_mm_loadu_pd(x + f), z));
		n += (uint64_t)(m & 1) + (uint64_t)(m >> 1);
	}
	for (; f < hi; f++)
		n += !(x[f] == 0.0);
	return n;
}

// d[f] = x[f] * a + d[f] (then d[f] = d[f] * v with scale), and acc over
// nx[f] * d[f] in xvm_dotacc's order, in one sweep: the updates run in the
// shadow of the sum's chain of additions. Elements past the last whole block
// of four are only updated; the sum takes them at the end.
inline void lbfgs_axpy_dot(double *d, double a, const double *x, bool scale, double v,
                           xvm_dotacc &acc, const double *nx, uint64_t lo, uint64_t hi,
                           uint64_t N) {
	const uint64_t M = N - N % 4, h4 = hi < M ? hi : M;
	const __m128d va = _mm_set1_pd(a), vv = _mm_set1_pd(v);
	__m128d s0 = acc.s0, s1 = acc.s1;
	uint64_t n = lo;
	for (; n < h4; n += 4) {
		__m128d d0 = _mm_add_pd(_mm_mul_pd(_mm_loadu_pd(x + n), va), _mm_loadu_pd(d + n));
		__m128d d1 = _mm_add_pd(_mm_mul_pd(_mm_loadu_pd(x + n + 2), va), _mm_loadu_pd(d + n + 2));
		if (scale) {
			d0 = _mm_mul_pd(d0, vv);
			d1 = _mm_mul_pd(d1, vv);
		}
		_mm_storeu_pd(d + n, d0);
		_mm_storeu_pd(d + n + 2, d1);
		s0 = _mm_add_pd(s0, _mm_mul_pd(_mm_loadu_pd(nx + n), d0));
		s1 = _mm_add_pd(s1, _mm_mul_pd(_mm_loadu_pd(nx + n + 2), d1));
	}
	acc.s0 = s0;
	acc.s1 = s1;
	lbfgs_axpy(d, a, x, d, n, hi);
	if (scale)
		lbfgs_scale(d, v, n, hi);
}

// The total of an acc over (x[f] - z[f]) * y[f] with the tail.
inline double lbfgs_diffsum(const xvm_dotacc &acc, const double *x, const double *z,
                            const double *y, uint64_t N) {
	double r = acc.lanes();
	for (uint64_t n = N - N % 4; n < N; n++)
		r += (x[n] - z[n]) * y[n];
	return r;
}

// acc over (x[f] - z[f]) * y[f], f in [lo, hi), in xvm_dotacc's order.
inline void lbfgs_diffdot(xvm_dotacc &acc, const double *x, const double *z, const double *y,
                          uint64_t lo, uint64_t hi, uint64_t N) {
	const uint64_t M = N - N % 4, h4 = hi < M ? hi : M;
	__m128d v0 = acc.s0, v1 = acc.s1;
	for (uint64_t n = lo; n < h4; n += 4) {
		const __m128d e0 = _mm_sub_pd(_mm_loadu_pd(x + n), _mm_loadu_pd(z + n));
		const __m128d e1 = _mm_sub_pd(_mm_loadu_pd(x + n + 2), _mm_loadu_pd(z + n + 2));
		v0 = _mm_add_pd(v0, _mm_mul_pd(e0, _mm_loadu_pd(y + n)));
		v1 = _mm_add_pd(v1, _mm_mul_pd(e1, _mm_loadu_pd(y + n + 2)));
	}
	acc.s0 = v0;
	acc.s1 = v1;
}

// The training evaluation of the progress lines, made by the gradient workers from the
// scores they form anyway: each sequence's counts added into the shared ones.
void lbfgs_evalseq(void *ud, uint32_t wid, const seq_t *seq, const double *psi) {
	(void)wid;
	eval_t *all = static_cast<eval_t *>(ud);
	eval_t ev{all->mdl, all->dat, 0, 0, 0, 0};
	tag_evalseq(all->mdl, seq, psi, &ev);
	__atomic_fetch_add(&all->tcnt, ev.tcnt, __ATOMIC_RELAXED);
	__atomic_fetch_add(&all->terr, ev.terr, __ATOMIC_RELAXED);
	__atomic_fetch_add(&all->scnt, ev.scnt, __ATOMIC_RELAXED);
	__atomic_fetch_add(&all->serr, ev.serr, __ATOMIC_RELAXED);
}

// Pseudo-gradient of x, g and the l1 weight rho1, the first matching case of
// x < 0, x > 0, g < -rho1, g > rho1, else 0, into pg; and d = 0 - pg.
inline void lbfgs_pseudo(double *pg, double *d, const double *x, const double *g, double rho1,
                         uint64_t lo, uint64_t hi) {
	const __m128d z = _mm_setzero_pd(), r = _mm_set1_pd(rho1), nr = _mm_set1_pd(-rho1);
	// m ? a : b
	auto pick = [](__m128d m, __m128d a, __m128d b) {
		return _mm_or_pd(_mm_and_pd(m, a), _mm_andnot_pd(m, b));
	};
	uint64_t f = lo;
	for (; f + 2 <= hi; f += 2) {
		const __m128d xv = _mm_loadu_pd(x + f), gv = _mm_loadu_pd(g + f);
		const __m128d gm = _mm_sub_pd(gv, r), gp = _mm_add_pd(gv, r);
		__m128d v = _mm_and_pd(_mm_cmpgt_pd(gv, r), gm);
		v = pick(_mm_cmplt_pd(gv, nr), gp, v);
		v = pick(_mm_cmpgt_pd(xv, z), gp, v);
		v = pick(_mm_cmplt_pd(xv, z), gm, v);
		_mm_storeu_pd(pg + f, v);
		_mm_storeu_pd(d + f, _mm_sub_pd(z, v));
	}
	for (; f < hi; f++) {
		double v;
		if (x[f] < 0.0)
			v = g[f] - rho1;
		else if (x[f] > 0.0)
			v = g[f] + rho1;
		else if (g[f] < -rho1)
			v = g[f] + rho1;
		else if (g[f] > rho1)
			v = g[f] - rho1;
		else
			v = 0.0;
		pg[f] = v;
		d[f] = 0.0 - v;
	}
}

// Restores xp, gp and the M correction pairs from a type-0 state file.
void lbfgs_rstate(const char *path, uint32_t M, uint64_t F, double *xp, double *gp,
                  std::vector<vec_t> &s, std::vector<vec_t> &y) {
	file_ptr file(fopen(path, "r"));
	if (!file)
		fatal("failed to open input state file");
	FILE *f = file.get();
	int type, hsz;
	unsigned long long cnt;
	if (fscanf(f, "#state#%d#%d#%llu\n", &type, &hsz, &cnt) != 3)
		fatal("0 %s", "invalid state file");
	if (type != 0 || hsz < 0 || (uint32_t)hsz != M)
		fatal("state is not compatible");
	for (unsigned long long n = 0; n < cnt; n++) {
		unsigned long long i;
		// An index past the weights would write outside every buffer.
		if (fscanf(f, "%llu", &i) != 1 || i >= F)
			fatal("1 %s", "invalid state file");
		// A saved state never holds a value that is not finite: it would spread to
		// every weight. The header is line 1, feature lines follow.
		const unsigned long long line = n + 2;
		if (fscanf(f, "%la %la", &xp[i], &gp[i]) != 2)
			fatal("2 %s", "invalid state file");
		if (!isfinite(xp[i]) || !isfinite(gp[i]))
			fatal_at(path, line, nullptr, "2 %s", "invalid state file");
		for (uint32_t m = 0; m < M; m++) {
			if (fscanf(f, "%la", &s[m][i]) != 1)
				fatal("3 %s", "invalid state file");
			if (!isfinite(s[m][i]))
				fatal_at(path, line, nullptr, "3 %s", "invalid state file");
			if (fscanf(f, "%la", &y[m][i]) != 1)
				fatal("4 %s", "invalid state file");
			if (!isfinite(y[m][i]))
				fatal_at(path, line, nullptr, "4 %s", "invalid state file");
		}
	}
}

// Writes the state into `f`, opened before training, and puts it in place. A failure is
// kept for the end of the run: the model must still be saved.
void lbfgs_sstate(iol_outfile f, uint32_t M, uint64_t F, const double *xp, const double *gp,
                  const std::vector<vec_t> &s, const std::vector<vec_t> &y) {
	bool ok = fprintf(f.get(), "#state#0#%u#%llu\n", M, (unsigned long long)F) >= 0;
	for (uint64_t i = 0; ok && i < F; i++) {
		ok = fprintf(f.get(), "%llu", (unsigned long long)i) >= 0 &&
		     fprintf(f.get(), " %la %la", xp[i], gp[i]) >= 0;
		for (uint32_t m = 0; ok && m < M; m++)
			ok = fprintf(f.get(), " %la %la", s[m][i], y[m][i]) >= 0;
		ok = ok && fprintf(f.get(), "\n") >= 0;
	}
	if (!ok) {
		iol_setfailed(errno);
		return;
	}
	if (!iol_commit(f.release()))
		iol_setfailed(errno);
}

} // namespace

void trn_lbfgs(mdl_t *mdl) {
	const opt_t *opt = mdl->opt;
	const uint64_t F = mdl->nftr;
	const uint32_t K = opt->maxiter;
	const uint32_t C = opt->objwin;
	const uint32_t M = opt->lbfgs.histsz;
	const double rho1 = opt->rho1;
	const bool l1 = rho1 != 0.0;
	// Both are moduli below; the option parser refuses 0 already.
	if (C == 0)
		fatal("invalid value for <--objwin>");
	if (M == 0)
		fatal("invalid value for <--histsz>");
	// Opened before any work, so that an unusable path is told at once.
	iol_outfile sstate = uit_createstate(opt->sstate);
	// 4 + 2M vectors (one more with l1): refuse a history that cannot fit
	// before creating any of them.
	xneed(xmul(xmul(xadd(xmul(2, M), l1 ? 5 : 4), F), sizeof(double)));
	vec_t xp = lbfgs_vec(F), g = lbfgs_vec(F), gp = lbfgs_vec(F), d = lbfgs_vec(F);
	vec_t pg = l1 ? lbfgs_vec(F) : vec_t();
	std::vector<vec_t> s(M), y(M);
	for (uint32_t m = 0; m < M; m++) {
		s[m] = lbfgs_vec(F);
		y[m] = lbfgs_vec(F);
	}
	// p[m] = 1 / (y[m].s[m]); fh is the ring of the last C objectives.
	std::vector<double> p(M, 0.0), alpha(M, 0.0), fh(C, 0.0);
	grd_ptr grd(grd_new(mdl, g.get()));
	if (opt->rstate != NULL) {
		lbfgs_rstate(opt->rstate, M, F, xp.get(), gp.get(), s, y);
		for (uint32_t m = 0; m < M; m++)
			p[m] = 1.0 / xvm_dot(y[m].get(), s[m].get(), F);
	}
	const uint32_t W = opt->nthread;
	double *X = mdl->theta, *XP = xp.get(), *G = g.get(), *GP = gp.get(), *D = d.get(), *PG = pg.get();
	// Every pass below is one sweep over the vectors doing the work of several
	// kernel calls, in their order and with their operations, element by element;
	// the sums keep the kernels' order (xvm_dotacc), so the results are those of
	// the plain sequence of calls whatever the number of threads.
	// yy is y[km].y[km] of the newest pair, summed when the pair is stored.
	double yy = 0.0;
	grd->stop = &uit_stop;
	double fx = dst_gradient(grd.get(), nullptr);
	// Progress evaluates the training set unless there is development data:
	// the workers of each later gradient decode it at the same weights.
	const bool evl = mdl->devel == nullptr;
	eval_t ev{mdl, mdl->train, 0, 0, 0, 0};
	if (evl) {
		grd->hook = lbfgs_evalseq;
		grd->hookud = &ev;
	}
	std::atomic<uint64_t> act{0};
	for (uint32_t k = 0; !uit_stop && k < K; k++) {
		const uint64_t km = k % M;
		const uint32_t bnd = k < M ? k : M;
		// Work on the final direction, done by whichever pass produces it:
		// projection onto the pseudo-gradient's descent (l1), the copies of
		// the start point, and the sums for the step and the Wolfe test.
		std::atomic<bool> kept{false};
		auto fin_upd = [&](uint64_t lo, uint64_t hi) {
			if (l1 && lbfgs_proj(D, PG, lo, hi))
				kept.store(true, std::memory_order_relaxed);
			memcpy(XP + lo, X + lo, (hi - lo) * sizeof(double));
			memcpy(GP + lo, G + lo, (hi - lo) * sizeof(double));
		};
		// gg: the sum of the gradient test, over pg (of xp) with l1, else over the new g.
		xvm_dotacc dd, gdd, gg;
		auto fin_red = [&](uint64_t lo, uint64_t hi) {
			if (k == 0)
				dd.add(D, D, lo, hi, F);
			if (!l1)
				gdd.add(G, D, lo, hi, F);
		};
		// Pseudo-gradient (the gradient of the smooth part plus the l1
		// subgradient of least norm) and the steepest-descent start, as 0 - v
		// like xvm_neg; then the first sum of the recursion.
		xvm_dotacc acc;
		const uint64_t j0 = ((uint64_t)k + M - bnd + 1) % M;
		mth_pass(
		    W, F,
		    [&](uint64_t lo, uint64_t hi) {
			    if (l1)
				    lbfgs_pseudo(PG, D, X, G, rho1, lo, hi);
			    else
				    for (uint64_t f = lo; f < hi; f++)
					    D[f] = 0.0 - G[f];
			    if (k == 0)
				    fin_upd(lo, hi);
		    },
		    [&](uint64_t lo, uint64_t hi) {
			    if (l1)
				    gg.add(PG, PG, lo, hi, F);
			    if (k == 0)
				    fin_red(lo, hi);
			    else
				    acc.add(s[j0].get(), D, lo, hi, F);
		    });
		// Two-loop recursion; the pair of iteration k-1 is in slot k mod M and
		// alpha[a] always belongs to slot (k + M - a) mod M. Each pass updates
		// d and sums the product the next step needs.
		if (k > 0) {
			const double v = 1.0 / (p[km] * yy);
			for (uint32_t i = bnd; i > 0; i--) {
				const uint64_t j = ((uint64_t)k + M - i + 1) % M;
				alpha[i - 1] = p[j] * acc.sum(s[j].get(), D, F);
				const double a = -alpha[i - 1];
				const double *yj = y[j].get();
				// After the last step of the first loop comes the scaling,
				// then the second loop starts with the newest pair.
				const double *nx = i > 1 ? s[((uint64_t)k + M - i + 2) % M].get() : y[km].get();
				acc = xvm_dotacc();
				mth_pass(
				    W, F,
				    [&](uint64_t lo, uint64_t hi) {
					    lbfgs_axpy(D, a, yj, D, lo, hi);
					    if (i == 1)
						    lbfgs_scale(D, v, lo, hi);
				    },
				    [&](uint64_t lo, uint64_t hi) { acc.add(nx, D, lo, hi, F); },
				    [&](uint64_t lo, uint64_t hi) {
					    lbfgs_axpy_dot(D, a, yj, i == 1, v, acc, nx, lo, hi, F);
				    });
			}
			for (uint32_t i = 0; i < bnd; i++) {
				const uint64_t j = ((uint64_t)k + M - i) % M;
				const double beta = p[j] * acc.sum(y[j].get(), D, F);
				const double c = alpha[i] - beta;
				const double *sj = s[j].get();
				const bool last = i + 1 == bnd;
				const double *nx = last ? nullptr : y[((uint64_t)k + M - i - 1) % M].get();
				acc = xvm_dotacc();
				auto upd = [&](uint64_t lo, uint64_t hi) {
					lbfgs_axpy(D, c, sj, D, lo, hi);
					if (last)
						fin_upd(lo, hi);
				};
				// With l1 the final direction needs no sum after the first
				// iteration: the threads share the work evenly.
				if (last && l1) {
					mth_each(W, F, upd);
					continue;
				}
				mth_pass(
				    W, F, upd,
				    [&](uint64_t lo, uint64_t hi) {
					    if (last)
						    fin_red(lo, hi);
					    else
						    acc.add(nx, D, lo, hi, F);
				    },
				    [&](uint64_t lo, uint64_t hi) {
					    if (!last) {
						    lbfgs_axpy_dot(D, c, sj, false, 0.0, acc, nx, lo, hi, F);
						    return;
					    }
					    lbfgs_axpy(D, c, sj, D, lo, hi);
					    fin_upd(lo, hi);
					    fin_red(lo, hi);
				    });
			}
		}
		const bool null = l1 && !kept.load();
		// A null direction has no step to take (the first step 1/|d| would
		// be infinite): the current point is as good as this method gets.
		// Without l1 a later direction is null only for a null gradient,
		// which the gradient test has already caught.
		const double dn = k == 0 ? sqrt(dd.sum(D, D, F)) : 1.0;
		if (null || !isfinite(1.0 / dn)) {
			uit_stopped("gradient small");
			break;
		}
		// Line search: Wolfe conditions for plain L-BFGS, sufficient decrease
		// along the projected path for OWL-QN.
		double sc = k == 0 ? 0.1 : 0.5;
		double stp = k == 0 ? 1.0 / dn : 1.0;
		const double gd = l1 ? 0.0 : gdd.sum(G, D, F);
		const double fi = fx;
		bool err = false;
		for (uint32_t ls = 1; !uit_stop; ls++) {
			// x = xp + stp d; with l1 it stays in the orthant of xp, where a
			// zero coordinate may only move against its pseudo-gradient, and
			// vp = sum_f (x[f] - xp[f]) * d[f] is the OWL-QN test's.
			act = 0;
			auto step = [&](uint64_t lo, uint64_t hi) {
				lbfgs_step(X, D, stp, XP, l1 ? PG : nullptr, lo, hi);
				act.fetch_add(lbfgs_active(X, lo, hi), std::memory_order_relaxed);
			};
			xvm_dotacc vpa;
			if (l1)
				mth_pass(W, F, step, [&](uint64_t lo, uint64_t hi) {
					lbfgs_diffdot(vpa, X, XP, D, lo, hi, F);
				});
			else
				mth_each(W, F, step);
			ev = eval_t{mdl, mdl->train, 0, 0, 0, 0};
			fx = dst_gradient(grd.get(), evl ? &ev : nullptr);
			const double vp = l1 ? lbfgs_diffsum(vpa, X, XP, D, F) : 0.0;
			// Interrupted: fx is -1 and g a partial sum, neither usable.
			if (uit_stop)
				break;
			if (!l1) {
				if (fx > fi + 0.0001 * (stp * gd))
					sc = 0.5;
				else if (xvm_dot(G, D, F) < 0.9 * gd)
					sc = 2.1;
				else
					break;
			} else {
				if (fx < fi + 0.0001 * vp)
					break;
			}
			if (ls == opt->lbfgs.maxls) {
				warning("maximum linesearch reached");
				uit_stopped("line search failed");
				err = true;
				break;
			}
			stp = stp * sc;
		}
		if (err || uit_stop) {
			mth_each(W, F, [&](uint64_t lo, uint64_t hi) {
				memcpy(X + lo, XP + lo, (hi - lo) * sizeof(double));
			});
			break;
		}
		// The report needs an evaluation and the count of nonzero weights at
		// the accepted point: the last gradient and step made both.
		double te = 0.0, se = 0.0;
		if (evl)
			tag_evalrates(&ev, &te, &se);
		if (!(evl ? uit_report(mdl, k + 1, fx, te, se, act.load()) : dst_progress(mdl, k + 1, fx)))
			break;
		// The new pair, its product, and the norms of the gradient test.
		const uint64_t kn = ((uint64_t)k + 1) % M;
		double *sn = s[kn].get(), *yn = y[kn].get();
		const double *gt = l1 ? PG : G;
		xvm_dotacc ys, ny, xx;
		mth_pass(
		    W, F,
		    [&](uint64_t lo, uint64_t hi) {
			    lbfgs_sub(sn, X, XP, lo, hi);
			    lbfgs_sub(yn, G, GP, lo, hi);
		    },
		    [&](uint64_t lo, uint64_t hi) {
			    ys.add(yn, sn, lo, hi, F);
			    xx.add(X, X, lo, hi, F);
			    if (!l1)
				    gg.add(gt, gt, lo, hi, F);
			    ny.add(yn, yn, lo, hi, F);
		    });
		p[kn] = 1.0 / ys.sum(yn, sn, F);
		yy = ny.sum(yn, yn, F);
		// Gradient test, relative to the size of the weights.
		const double xn = sqrt(xx.sum(X, X, F));
		const double gn = sqrt(gg.sum(gt, gt, F));
		if (gn / (xn > 1.0 ? xn : 1.0) <= 1e-5) {
			uit_stopped("gradient small");
			break;
		}
		if (k + 1 == K)
			break;
		// Objective window: relative change over the last C iterations.
		fh[k % C] = fx;
		if (k >= C) {
			const double of = fh[(k + 1) % C];
			const double dlt = fabs(of - fx) / of;
			if (dlt < opt->stopeps) {
				uit_stopped("objective window (change %.4g < %g)", dlt, opt->stopeps);
				break;
			}
		}
	}
	if (sstate)
		lbfgs_sstate(std::move(sstate), M, F, xp.get(), gp.get(), s, y);
}
