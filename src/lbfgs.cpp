// L-BFGS, and its orthant-wise variant (OWL-QN) when an l1 penalty is set.
#include "lbfgs.h"

#include <math.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>

#include <memory>
#include <vector>

#include "gradient.h"
#include "progress.h"
#include "vmath.h"

namespace {

struct VecFree {
	void operator()(double *v) const {
		xvm_free(v);
	}
};
using vec_t = std::unique_ptr<double[], VecFree>;

// Zeroed over the whole capacity, so the four-wide kernels never read
// uninitialised spare elements and unfilled history slots are written as 0.
vec_t lbfgs_vec(uint64_t F) {
	double *v = xvm_new(F);
	const uint64_t size = xmul(xadd(F, 3) / 4 * 4, sizeof(double));
	// Large histories are touched in full every iteration: huge pages cut
	// the cost of faulting them in and of the TLB misses of every pass.
	const uintptr_t huge = UINT64_C(2) << 20;
	if (size >= 2 * huge) {
		const uintptr_t lo = ((uintptr_t)v + huge - 1) & ~(huge - 1);
		const uintptr_t hi = ((uintptr_t)v + size) & ~(huge - 1);
		if (hi > lo)
			madvise((void *)lo, hi - lo, MADV_HUGEPAGE);
	}
	memset(v, 0, size);
	return vec_t(v);
}

struct FileClose {
	void operator()(FILE *f) const {
		fclose(f);
	}
};
using file_t = std::unique_ptr<FILE, FileClose>;

struct GrdFree {
	void operator()(grd_t *g) const {
		grd_free(g);
	}
};

// Restores xp, gp and the M correction pairs from a type-0 state file.
void lbfgs_rstate(const char *path, uint32_t M, uint64_t F, double *xp, double *gp,
                  std::vector<vec_t> &s, std::vector<vec_t> &y) {
	file_t file(fopen(path, "r"));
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
		if (fscanf(f, "%la %la", &xp[i], &gp[i]) != 2)
			fatal("2 %s", "invalid state file");
		for (uint32_t m = 0; m < M; m++) {
			if (fscanf(f, "%la", &s[m][i]) != 1)
				fatal("3 %s", "invalid state file");
			if (fscanf(f, "%la", &y[m][i]) != 1)
				fatal("4 %s", "invalid state file");
		}
	}
}

void lbfgs_sstate(const char *path, uint32_t M, uint64_t F, const double *xp, const double *gp,
                  const std::vector<vec_t> &s, const std::vector<vec_t> &y) {
	file_t file(fopen(path, "w"));
	if (!file)
		fatal("failed to open output state file");
	FILE *f = file.get();
	fprintf(f, "#state#0#%u#%llu\n", M, (unsigned long long)F);
	for (uint64_t i = 0; i < F; i++) {
		fprintf(f, "%llu", (unsigned long long)i);
		fprintf(f, " %la %la", xp[i], gp[i]);
		for (uint32_t m = 0; m < M; m++)
			fprintf(f, " %la %la", s[m][i], y[m][i]);
		fprintf(f, "\n");
	}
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
	// 4 + 2M vectors (one more with l1): refuse a history that cannot fit
	// before creating any of them.
	xneed(xmul(xmul(xadd(xmul(2, M), l1 ? 5 : 4), F), sizeof(double)));
	double *x = mdl->theta;
	vec_t xp = lbfgs_vec(F), g = lbfgs_vec(F), gp = lbfgs_vec(F), d = lbfgs_vec(F);
	vec_t pg = l1 ? lbfgs_vec(F) : vec_t();
	std::vector<vec_t> s(M), y(M);
	for (uint32_t m = 0; m < M; m++) {
		s[m] = lbfgs_vec(F);
		y[m] = lbfgs_vec(F);
	}
	// p[m] = 1 / (y[m].s[m]); fh is the ring of the last C objectives.
	std::vector<double> p(M, 0.0), alpha(M, 0.0), fh(C, 0.0);
	std::unique_ptr<grd_t, GrdFree> grd(grd_new(mdl, g.get()));
	if (opt->rstate != NULL) {
		lbfgs_rstate(opt->rstate, M, F, xp.get(), gp.get(), s, y);
		for (uint32_t m = 0; m < M; m++)
			p[m] = 1.0 / xvm_dot(y[m].get(), s[m].get(), F);
	}
	double fx = grd_gradient(grd.get());
	for (uint32_t k = 0; !uit_stop && k < K; k++) {
		// Pseudo-gradient: the gradient of the smooth part plus the l1
		// subgradient of least norm.
		if (l1) {
			for (uint64_t f = 0; f < F; f++) {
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
			}
			xvm_neg(d.get(), pg.get(), F);
		} else {
			xvm_neg(d.get(), g.get(), F);
		}
		// Two-loop recursion; the pair of iteration k-1 is in slot k mod M and
		// alpha[a] always belongs to slot (k + M - a) mod M.
		if (k > 0) {
			const uint64_t km = k % M;
			const uint32_t bnd = k < M ? k : M;
			for (uint32_t i = bnd; i > 0; i--) {
				const uint64_t j = ((uint64_t)k + M - i + 1) % M;
				alpha[i - 1] = p[j] * xvm_dot(s[j].get(), d.get(), F);
				xvm_axpy(d.get(), -alpha[i - 1], y[j].get(), d.get(), F);
			}
			const double v = 1.0 / (p[km] * xvm_dot(y[km].get(), y[km].get(), F));
			xvm_scale(d.get(), d.get(), v, F);
			for (uint32_t i = 0; i < bnd; i++) {
				const uint64_t j = ((uint64_t)k + M - i) % M;
				const double beta = p[j] * xvm_dot(y[j].get(), d.get(), F);
				xvm_axpy(d.get(), alpha[i] - beta, s[j].get(), d.get(), F);
			}
		}
		// Keep only the components that descend along the pseudo-gradient.
		bool null = false;
		if (l1) {
			null = true;
			for (uint64_t f = 0; f < F; f++) {
				if (d[f] * pg[f] >= 0.0)
					d[f] = 0.0;
				else
					null = false;
			}
		}
		memcpy(xp.get(), x, F * sizeof(double));
		memcpy(gp.get(), g.get(), F * sizeof(double));
		// A null direction has no step to take (the first step 1/|d| would
		// be infinite): the current point is as good as this method gets.
		// Without l1 a later direction is null only for a null gradient,
		// which the gradient test has already caught.
		const double dn = k == 0 ? xvm_norm(d.get(), F) : 1.0;
		if (null || !isfinite(1.0 / dn))
			break;
		// Line search: Wolfe conditions for plain L-BFGS, sufficient decrease
		// along the projected path for OWL-QN.
		double sc = k == 0 ? 0.1 : 0.5;
		double stp = k == 0 ? 1.0 / dn : 1.0;
		const double gd = l1 ? 0.0 : xvm_dot(g.get(), d.get(), F);
		const double fi = fx;
		bool err = false;
		for (uint32_t ls = 1; !uit_stop; ls++) {
			xvm_axpy(x, stp, d.get(), xp.get(), F);
			// vp = sum_f (x[f] - xp[f]) * d[f] over the projected point, in
			// index order; taken in the same pass as the projection.
			double vp = 0.0;
			if (l1) {
				// Stay in the orthant of xp; a zero coordinate may only move
				// against its pseudo-gradient.
				for (uint64_t f = 0; f < F; f++) {
					const double orth = xp[f] == 0.0 ? -pg[f] : xp[f];
					if (x[f] * orth <= 0.0)
						x[f] = 0.0;
					vp += (x[f] - xp[f]) * d[f];
				}
			}
			fx = grd_gradient(grd.get());
			// Interrupted: fx is -1 and g a partial sum, neither usable.
			if (uit_stop)
				break;
			if (!l1) {
				if (fx > fi + 0.0001 * (stp * gd))
					sc = 0.5;
				else if (xvm_dot(g.get(), d.get(), F) < 0.9 * gd)
					sc = 2.1;
				else
					break;
			} else {
				if (fx < fi + 0.0001 * vp)
					break;
			}
			if (ls == opt->lbfgs.maxls) {
				warning("maximum linesearch reached");
				err = true;
				break;
			}
			stp = stp * sc;
		}
		if (err || uit_stop) {
			memcpy(x, xp.get(), F * sizeof(double));
			break;
		}
		if (!uit_progress(mdl, k + 1, fx))
			break;
		const uint64_t kn = ((uint64_t)k + 1) % M;
		xvm_sub(s[kn].get(), x, xp.get(), F);
		xvm_sub(y[kn].get(), g.get(), gp.get(), F);
		p[kn] = 1.0 / xvm_dot(y[kn].get(), s[kn].get(), F);
		// Gradient test, relative to the size of the weights.
		const double xn = xvm_norm(x, F);
		const double gn = l1 ? xvm_norm(pg.get(), F) : xvm_norm(g.get(), F);
		if (gn / (xn > 1.0 ? xn : 1.0) <= 1e-5)
			break;
		if (k + 1 == K)
			break;
		// Objective window: relative change over the last C iterations.
		fh[k % C] = fx;
		if (k >= C) {
			const double of = fh[(k + 1) % C];
			const double dlt = fabs(of - fx) / of;
			if (dlt < opt->stopeps)
				break;
		}
	}
	if (opt->sstate != NULL)
		lbfgs_sstate(opt->sstate, M, F, xp.get(), gp.get(), s, y);
}
