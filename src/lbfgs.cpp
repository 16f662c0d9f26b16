// L-BFGS, and its orthant-wise variant (OWL-QN) when an l1 penalty is set.
#include "lbfgs.h"

#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <vector>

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

// Restores xp, gp and the M correction pairs from a type-0 state file: the lines of
// elements base .. base + F - 1 of the whole vectors, of T elements. The other lines are
// read and checked all the same, so that every part fails alike.
void lbfgs_rstate(FILE *f, const char *path, uint32_t M, uint64_t F, uint64_t base, uint64_t T,
                  double *xp, double *gp, std::vector<vec_t> &s, std::vector<vec_t> &y) {
	c_locale cloc;
	int type, hsz;
	unsigned long long cnt;
	if (fscanf(f, "#state#%d#%d#%llu\n", &type, &hsz, &cnt) != 3)
		fatal("0 %s", "invalid state file");
	if (type != 0 || hsz < 0 || (uint32_t)hsz != M)
		fatal("state is not compatible");
	double skip[2];
	for (unsigned long long n = 0; n < cnt; n++) {
		unsigned long long i;
		// An index past the weights would write outside every buffer.
		if (fscanf(f, "%llu", &i) != 1 || i >= T)
			fatal("1 %s", "invalid state file");
		const bool mine = i >= base && i - base < F;
		const uint64_t at = mine ? i - base : 0;
		double *xv = mine ? &xp[at] : &skip[0], *gv = mine ? &gp[at] : &skip[1];
		// A saved state never holds a value that is not finite: it would spread to
		// every weight. The header is line 1, feature lines follow.
		const unsigned long long line = n + 2;
		if (fscanf(f, "%la %la", xv, gv) != 2)
			fatal("2 %s", "invalid state file");
		if (!isfinite(*xv) || !isfinite(*gv))
			fatal_at(path, line, nullptr, "2 %s", "invalid state file");
		for (uint32_t m = 0; m < M; m++) {
			double *sv = mine ? &s[m][at] : &skip[0], *yv = mine ? &y[m][at] : &skip[1];
			if (fscanf(f, "%la", sv) != 1)
				fatal("3 %s", "invalid state file");
			if (!isfinite(*sv))
				fatal_at(path, line, nullptr, "3 %s", "invalid state file");
			if (fscanf(f, "%la", yv) != 1)
				fatal("4 %s", "invalid state file");
			if (!isfinite(*yv))
				fatal_at(path, line, nullptr, "4 %s", "invalid state file");
		}
	}
}

// Writes the lines of elements base .. base + F - 1 of the whole vectors (T elements) into
// f, after the header when base is 0; false when a write failed.
bool lbfgs_sstate(FILE *f, uint32_t M, uint64_t F, uint64_t base, uint64_t T, const double *xp,
                  const double *gp, const std::vector<vec_t> &s, const std::vector<vec_t> &y) {
	c_locale cloc;
	bool ok = base != 0 || fprintf(f, "#state#0#%u#%llu\n", M, (unsigned long long)T) >= 0;
	for (uint64_t i = 0; ok && i < F; i++) {
		ok = fprintf(f, "%llu", (unsigned long long)(base + i)) >= 0 &&
		     fprintf(f, " %la %la", xp[i], gp[i]) >= 0;
		for (uint32_t m = 0; ok && m < M; m++)
			ok = fprintf(f, " %la %la", s[m][i], y[m][i]) >= 0;
		ok = ok && fprintf(f, "\n") >= 0;
	}
	return ok;
}

// One run: the weights x (the caller's), the start point xp of the current
// iteration and its gradient gp, the gradient g at x, the direction d, the
// pseudo-gradient pg (l1 only), and the ring of the last M pairs
// s = x_new - x_old, y = g_new - g_old, the pair of iteration k - 1 in slot k mod M.
// Every pass below is one sweep over the vectors doing the work of several
// kernels, in their order and with their operations, element by element; the
// sums keep xvm_dotacc's order, so the results do not depend on the threads. Each
// sum is over the part of the vectors this caller holds, completed by obj_sum.
struct lbfgs_t {
	const obj_t *obj;
	const mon_t *mon;
	const lbfgs_opt_t *opt;
	uint64_t F;
	uint32_t M, W;
	double rho1;
	bool l1;
	double *X, *XP, *G, *GP, *D, *PG;
	std::vector<vec_t> s, y;
	std::vector<double> p, alpha; // p[m] = 1 / (y[m].s[m]); alpha[i] of the two loops
	double yy = 0.0;              // y.y of the newest pair
	double fx = 0.0;              // f(x)
	// Sums over the final direction, made by whichever pass produces it: d.d (first
	// iteration), g.d (Wolfe test, no l1); gg is the gradient test's, over pg of xp with
	// l1, else over the new g.
	xvm_dotacc dd, gdd, gg;
	std::atomic<bool> kept{false}; // l1: some d[f] survived the projection

	// Work on the final direction: d projected onto the descent orthant of -pg
	// (d[f] = 0 where d[f] pg[f] >= 0), xp = x and gp = g.
	void finish(uint64_t lo, uint64_t hi) {
		if (l1 && xvm_orthant_at(D, PG, lo, hi))
			kept.store(true, std::memory_order_relaxed);
		memcpy(XP + lo, X + lo, (hi - lo) * sizeof(double));
		memcpy(GP + lo, G + lo, (hi - lo) * sizeof(double));
	}
	void finsum(uint32_t k, uint64_t lo, uint64_t hi) {
		if (k == 0)
			dd.add(D, D, lo, hi, F);
		if (!l1)
			gdd.add(G, D, lo, hi, F);
	}
	double *sv(uint64_t j) {
		return s[j % M].get();
	}
	double *yv(uint64_t j) {
		return y[j % M].get();
	}
	// A sum over this caller's part made whole.
	double total(double v) const {
		obj_sum(obj, &v, 1);
		return v;
	}
	double eval() {
		return obj->eval(obj->ctx, X, G);
	}
	bool stopping() const {
		return mon->stopping != nullptr && mon->stopping(mon->ctx);
	}
	void why(const char *reason) const {
		if (mon->why != nullptr)
			mon->why(mon->ctx, reason);
	}
};

// The steepest-descent start:
//   pg[f] = g[f] + rho1 sign(x[f])  where x[f] != 0,
//           the l1 subgradient of least norm at 0 otherwise (0 when |g[f]| <= rho1),
//   d = -pg (-g without l1), as 0 - v like xvm_neg.
// Returns the sum the recursion starts with, s[oldest].d; on the first iteration d is
// already the final direction.
xvm_dotacc lbfgs_start(lbfgs_t &L, uint32_t k) {
	const uint32_t bnd = k < L.M ? k : L.M;
	const uint64_t j0 = (uint64_t)k + L.M - bnd + 1;
	xvm_dotacc acc;
	mth_pass(
	    L.W, L.F,
	    [&](uint64_t lo, uint64_t hi) {
		    if (L.l1)
			    xvm_pseudo_at(L.PG, L.D, L.X, L.G, L.rho1, lo, hi);
		    else
			    xvm_neg_at(L.D, L.G, lo, hi);
		    if (k == 0)
			    L.finish(lo, hi);
	    },
	    [&](uint64_t lo, uint64_t hi) {
		    if (L.l1)
			    L.gg.add(L.PG, L.PG, lo, hi, L.F);
		    if (k == 0)
			    L.finsum(k, lo, hi);
		    else
			    acc.add(L.sv(j0), L.D, lo, hi, L.F);
	    });
	return acc;
}

// The two-loop recursion over the m = min(k, M) newest pairs, from q = d. Pair i is the
// one made by iteration i, so k - m is the oldest in use and k - 1 the newest:
//   for i = k - m .. k - 1 (oldest first):  alpha_i = p_i (s_i . q),  q = q - alpha_i y_i
//   q = q * (1 / (p_{k-1} (y_{k-1} . y_{k-1})))
//   for i = k - 1 .. k - m (newest first):  beta = p_i (y_i . q),  q = q + (alpha_i - beta) s_i
// and d = q. The textbook recursion visits the pairs the other way round in both loops;
// this order is the trainer's own, and saved models and states depend on it. alpha[a]
// belongs to slot (k + M - a) mod M. Each pass updates d and sums the product that the
// next step needs; the last one does the final work.
void lbfgs_twoloop(lbfgs_t &L, uint32_t k, xvm_dotacc acc) {
	const uint64_t M = L.M, F = L.F;
	const uint32_t bnd = k < L.M ? k : L.M;
	double *D = L.D;
	const double v = 1.0 / (L.p[k % M] * L.yy);
	for (uint32_t i = bnd; i > 0; i--) {
		const uint64_t j = ((uint64_t)k + M - i + 1) % M;
		L.alpha[i - 1] = L.p[j] * L.total(acc.sum(L.sv(j), D, F));
		const double a = -L.alpha[i - 1];
		const double *yj = L.yv(j);
		// After the last step of the first loop comes the scaling, then the
		// second loop starts with the newest pair.
		const double *nx = i > 1 ? L.sv((uint64_t)k + M - i + 2) : L.yv(k);
		acc = xvm_dotacc();
		mth_pass(
		    L.W, F,
		    [&](uint64_t lo, uint64_t hi) {
			    xvm_axpy_at(D, a, yj, D, lo, hi);
			    if (i == 1)
				    xvm_scale_at(D, v, lo, hi);
		    },
		    [&](uint64_t lo, uint64_t hi) { acc.add(nx, D, lo, hi, F); },
		    [&](uint64_t lo, uint64_t hi) {
			    xvm_axpy_dot_at(D, a, yj, i == 1, v, acc, nx, lo, hi, F);
		    });
	}
	for (uint32_t i = 0; i < bnd; i++) {
		const uint64_t j = ((uint64_t)k + M - i) % M;
		const double beta = L.p[j] * L.total(acc.sum(L.yv(j), D, F));
		const double c = L.alpha[i] - beta;
		const double *sj = L.sv(j);
		const bool last = i + 1 == bnd;
		const double *nx = last ? nullptr : L.yv((uint64_t)k + M - i - 1);
		acc = xvm_dotacc();
		auto upd = [&](uint64_t lo, uint64_t hi) {
			xvm_axpy_at(D, c, sj, D, lo, hi);
			if (last)
				L.finish(lo, hi);
		};
		// With l1 the final direction needs no sum after the first iteration:
		// the threads share the work evenly.
		if (last && L.l1) {
			mth_each(L.W, F, upd);
			continue;
		}
		mth_pass(
		    L.W, F, upd,
		    [&](uint64_t lo, uint64_t hi) {
			    if (last)
				    L.finsum(k, lo, hi);
			    else
				    acc.add(nx, D, lo, hi, F);
		    },
		    [&](uint64_t lo, uint64_t hi) {
			    if (!last) {
				    xvm_axpy_dot_at(D, c, sj, false, 0.0, acc, nx, lo, hi, F);
				    return;
			    }
			    xvm_axpy_at(D, c, sj, D, lo, hi);
			    L.finish(lo, hi);
			    L.finsum(k, lo, hi);
		    });
	}
}

enum lbfgs_search_t { LBFGS_ACCEPTED, LBFGS_FAILED, LBFGS_STOPPED };

// Backtracking along d from xp, with f0 = f(xp), step stp0 = 1/|d| on the first
// iteration, else 1, and at trial n:
//   x = xp + stp d; with l1, x[f] = 0 where it leaves the orthant of xp (that of -pg
//       where xp[f] = 0);
//   no l1, accepted when f(x) <= f0 + 1e-4 stp (g0 . d) and g(x) . d >= 0.9 (g0 . d)
//       (Wolfe), else stp = stp * 0.5 on too little decrease, stp * 2.1 on too steep;
//   l1, accepted when f(x) < f0 + 1e-4 ((x - xp) . d), else stp = stp * 0.5;
// the first iteration shrinks by 0.1 instead of 0.5. Fails after maxls trials.
lbfgs_search_t lbfgs_search(lbfgs_t &L, uint32_t k, double dn) {
	const uint64_t F = L.F;
	double sc = k == 0 ? 0.1 : 0.5;
	double stp = k == 0 ? 1.0 / dn : 1.0;
	const double gd = L.l1 ? 0.0 : L.total(L.gdd.sum(L.G, L.D, F));
	const double f0 = L.fx;
	for (uint32_t ls = 1; !L.stopping(); ls++) {
		// With l1 the step also sums (x - xp) . d.
		auto step = [&](uint64_t lo, uint64_t hi) {
			xvm_step_at(L.X, L.D, stp, L.XP, L.l1 ? L.PG : nullptr, lo, hi);
		};
		xvm_dotacc vpa;
		if (L.l1)
			mth_pass(L.W, F, step, [&](uint64_t lo, uint64_t hi) {
				xvm_diffdot_at(vpa, L.X, L.XP, L.D, lo, hi, F);
			});
		else
			mth_each(L.W, F, step);
		L.fx = L.eval();
		// Interrupted: neither fx nor g is usable.
		if (L.stopping())
			break;
		if (!L.l1) {
			if (L.fx > f0 + 0.0001 * (stp * gd))
				sc = 0.5;
			else if (L.total(xvm_dot(L.G, L.D, F)) < 0.9 * gd)
				sc = 2.1;
			else
				return LBFGS_ACCEPTED;
		} else {
			const double vp = L.total(xvm_diffsum(vpa, L.X, L.XP, L.D, F));
			if (L.fx < f0 + 0.0001 * vp)
				return LBFGS_ACCEPTED;
		}
		if (ls == L.opt->maxls) {
			warning("maximum linesearch reached");
			L.why("line search failed");
			return LBFGS_FAILED;
		}
		stp = stp * sc;
	}
	return LBFGS_STOPPED;
}

// The new pair into slot (k + 1) mod M: s = x - xp, y = g - gp, p = 1 / (y . s), and
// yy = y . y for the next scaling; then the gradient test
//   |gt| / max(|x|, 1) <= 1e-5, gt being pg of xp with l1, else g;
// true when it holds.
bool lbfgs_pair(lbfgs_t &L, uint32_t k) {
	const uint64_t F = L.F;
	const uint64_t kn = ((uint64_t)k + 1) % L.M;
	double *sn = L.sv(kn), *yn = L.yv(kn);
	const double *gt = L.l1 ? L.PG : L.G;
	xvm_dotacc ys, ny, xx;
	mth_pass(
	    L.W, F,
	    [&](uint64_t lo, uint64_t hi) {
		    xvm_sub_at(sn, L.X, L.XP, lo, hi);
		    xvm_sub_at(yn, L.G, L.GP, lo, hi);
	    },
	    [&](uint64_t lo, uint64_t hi) {
		    ys.add(yn, sn, lo, hi, F);
		    xx.add(L.X, L.X, lo, hi, F);
		    if (!L.l1)
			    L.gg.add(gt, gt, lo, hi, F);
		    ny.add(yn, yn, lo, hi, F);
	    });
	double v[4] = {ys.sum(yn, sn, F), ny.sum(yn, yn, F), xx.sum(L.X, L.X, F),
	               L.gg.sum(gt, gt, F)};
	obj_sum(L.obj, v, 4);
	L.p[kn] = 1.0 / v[0];
	L.yy = v[1];
	const double xn = sqrt(v[2]);
	const double gn = sqrt(v[3]);
	return gn / (xn > 1.0 ? xn : 1.0) <= 1e-5;
}

// The objective window: fh holds the last C objectives, and training stops when
//   |f_{k-C} - f_k| / f_{k-C} < stopeps.
bool lbfgs_window(const lbfgs_t &L, std::vector<double> &fh, uint32_t k) {
	const uint32_t C = (uint32_t)fh.size();
	fh[k % C] = L.fx;
	if (k < C)
		return false;
	const double of = fh[(k + 1) % C];
	const double dlt = fabs(of - L.fx) / of;
	if (dlt < L.opt->stopeps) {
		char why[96];
		snprintf(why, sizeof(why), "objective window (change %.4g < %g)", dlt, L.opt->stopeps);
		L.why(why);
		return true;
	}
	return false;
}

} // namespace

extern "C" {

uint64_t lbfgs_workbytes(const lbfgs_opt_t *opt, uint64_t n) {
	// xp, g, gp, d, pg with l1, and the M pairs.
	const uint64_t nvec = xadd(xmul(2, opt->histsz), opt->rho1 != 0.0 ? 5 : 4);
	return xmul(xmul(nvec, n), sizeof(double));
}

bool lbfgs_run(const obj_t *obj, const mon_t *mon, const lbfgs_opt_t *opt, double *x,
               FILE *rstate, const char *rname, FILE *sstate) {
	const uint64_t F = obj->n;
	const uint32_t K = opt->maxiter;
	const uint32_t C = opt->objwin;
	const uint32_t M = opt->histsz;
	const double rho1 = opt->rho1;
	const bool l1 = rho1 != 0.0;
	// Both are moduli below; the option parser refuses 0 already.
	if (C == 0)
		fatal("invalid value for <--objwin>");
	if (M == 0)
		fatal("invalid value for <--histsz>");
	// Refuse a history that cannot fit before creating any vector.
	xneed(lbfgs_workbytes(opt, F));
	vec_t xp = lbfgs_vec(F), g = lbfgs_vec(F), gp = lbfgs_vec(F), d = lbfgs_vec(F);
	vec_t pg = l1 ? lbfgs_vec(F) : vec_t();
	lbfgs_t L;
	L.obj = obj;
	L.mon = mon;
	L.opt = opt;
	L.F = F;
	L.M = M;
	L.W = opt->nthread;
	L.rho1 = rho1;
	L.l1 = l1;
	L.s.resize(M);
	L.y.resize(M);
	for (uint32_t m = 0; m < M; m++) {
		L.s[m] = lbfgs_vec(F);
		L.y[m] = lbfgs_vec(F);
	}
	L.p.assign(M, 0.0);
	L.alpha.assign(M, 0.0);
	std::vector<double> fh(C, 0.0);
	if (rstate != NULL) {
		lbfgs_rstate(rstate, rname, M, F, obj->base, obj_total(obj), xp.get(), gp.get(), L.s, L.y);
		std::vector<double> ys(M);
		for (uint32_t m = 0; m < M; m++)
			ys[m] = xvm_dot(L.y[m].get(), L.s[m].get(), F);
		obj_sum(obj, ys.data(), M);
		for (uint32_t m = 0; m < M; m++)
			L.p[m] = 1.0 / ys[m];
	}
	L.X = x;
	L.XP = xp.get();
	L.G = g.get();
	L.GP = gp.get();
	L.D = d.get();
	L.PG = pg.get();
	L.fx = L.eval();
	for (uint32_t k = 0; !L.stopping() && k < K; k++) {
		L.dd = L.gdd = L.gg = xvm_dotacc();
		L.kept = false;
		const xvm_dotacc acc = lbfgs_start(L, k);
		if (k > 0)
			lbfgs_twoloop(L, k, acc);
		// A null direction has no step to take (the first step 1/|d| would be
		// infinite): the current point is as good as this method gets. Without
		// l1 a later direction is null only for a null gradient, which the
		// gradient test has already caught.
		double v[2] = {k == 0 ? L.dd.sum(L.D, L.D, F) : 0.0, L.kept.load() ? 1.0 : 0.0};
		obj_sum(obj, v, 2);
		// A gradient too large for its norm (values that overflow the sums) would give a
		// null first step, and a line search that fails at the start.
		if (k == 0 && !isfinite(v[0]))
			fatal("training diverged: the gradient is not finite");
		const double dn = k == 0 ? sqrt(v[0]) : 1.0;
		if ((l1 && v[1] == 0.0) || !isfinite(1.0 / dn)) {
			L.why("gradient small");
			break;
		}
		if (lbfgs_search(L, k, dn) != LBFGS_ACCEPTED || L.stopping()) {
			mth_each(L.W, F, [&](uint64_t lo, uint64_t hi) {
				memcpy(L.X + lo, L.XP + lo, (hi - lo) * sizeof(double));
			});
			break;
		}
		if (mon->step != nullptr && !mon->step(mon->ctx, k + 1, L.fx, L.X))
			break;
		if (lbfgs_pair(L, k)) {
			L.why("gradient small");
			break;
		}
		if (k + 1 == K)
			break;
		if (lbfgs_window(L, fh, k))
			break;
	}
	if (sstate == NULL)
		return true;
	return lbfgs_sstate(sstate, M, F, obj->base, obj_total(obj), xp.get(), gp.get(), L.s, L.y);
}

} // extern "C"
