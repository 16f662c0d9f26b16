// Resilient propagation: a step size per weight, grown while the gradient keeps its sign and
// shrunk when it flips; weights move by their step against the gradient's sign.
#include "rprop.h"

#include <string.h>

#include <cmath>
#include <vector>

#include "vmath.h"

namespace {

// Shared by every update worker; each one touches only its own slice of the vectors.
typedef struct rprop_s {
	const rprop_opt_t *opt;
	uint64_t F;
	uint64_t base, T; // x[0] is element base of the whole vectors, of T elements
	double *x;   // [F] weights
	double *xp;  // [F] weights before the last step, or NULL
	double *stp; // [F] step sizes
	double *g;   // [F] gradient
	double *gp;  // [F] gradient of the previous iteration
} rprop_t;

// Values this close to zero are taken as zero by every sign test.
constexpr double RPROP_EPS = 0x1p-46;

inline double rprop_sign(double v) {
	if (v < -RPROP_EPS)
		return -1.0;
	if (v > RPROP_EPS)
		return 1.0;
	return 0.0;
}

using vec_t = xvm_ptr;

// The lines of this part's elements; the others are read and checked all the same.
void rprop_load(FILE *file, const char *path, const rprop_t *st) {
	const uint64_t F = st->F;
	c_locale cloc;
	int type;
	unsigned long long n;
	if (fscanf(file, "#state#%d#%llu\n", &type, &n) != 2)
		fatal("invalid state file");
	if (type != 3)
		fatal("state is not for rprop model");
	for (unsigned long long i = 0; i < n; i++) {
		unsigned long long f;
		double xp, stp, gp;
		if (fscanf(file, "%llu %la %la %la\n", &f, &xp, &stp, &gp) != 4)
			fatal("invalid state file");
		if (f >= st->T)
			fatal("invalid state file");
		// A saved state never holds these: they would spread to every weight. The
		// header is line 1, feature lines follow.
		if (!std::isfinite(xp) || !std::isfinite(gp) || !(stp >= 0.0) || !std::isfinite(stp))
			fatal_at(path, i + 2, nullptr, "invalid state file");
		if (f < st->base || f - st->base >= F)
			continue;
		f -= st->base;
		if (st->xp != NULL)
			st->xp[f] = xp;
		st->stp[f] = stp;
		st->gp[f] = gp;
	}
}

// Writes this part's lines into f, after the header for the first part; false when a
// write failed.
bool rprop_save(FILE *f, const rprop_t *st) {
	const uint64_t F = st->F;
	c_locale cloc;
	bool ok = st->base != 0 || fprintf(f, "#state#3#%llu\n", (unsigned long long)st->T) >= 0;
	for (uint64_t i = 0; ok && i < F; i++) {
		const double xp = st->xp != NULL ? st->xp[i] : 0.0;
		ok = fprintf(f, "%llu ", (unsigned long long)(st->base + i)) >= 0 &&
		     fprintf(f, "%la %la %la\n", xp, st->stp[i], st->gp[i]) >= 0;
	}
	return ok;
}

} // namespace

extern "C" {

// The update of weight f, with pg the gradient (the l1 pseudo-gradient without the
// cut-off) and s = sign(gp) sign(pg), signs within RPROP_EPS of zero taken as 0:
//   s > 0:  stp = min(stp * stpinc, stpmax);  s < 0:  stp = max(stp * stpdec, stpmin);
//   rprop-, or s > 0:  xp = x (not rprop-), x = x - sign(g) stp, no move with l1 when
//                      the move does not oppose pg;
//   s < 0 (rprop, rprop+):  x = xp, g = 0 (the step is taken back);
//   s = 0 (rprop, rprop+):  xp = x, x = x - sign(pg) stp (no move with l1);
// then gp = g. With the cut-off, a weight at 0, or one that crossed 0 as its gradient
// flipped, whose |g + rho1 sign(x)| < rho1 is put at 0 instead (xp = x first but for
// rprop-, gp = g).
void trn_rpropsub(job_t *job, uint32_t id, uint32_t cnt, void *ud) {
	(void)job;
	const rprop_t *st = (const rprop_t *)ud;
	const rprop_opt_t *opt = st->opt;
	const uint64_t F = st->F;
	const double stpmin = opt->stpmin, stpmax = opt->stpmax;
	const double stpinc = opt->stpinc, stpdec = opt->stpdec;
	const double rho1 = opt->rho1;
	const bool wbt = opt->backtrack;
	const int l1 = rho1 == 0.0 ? 0 : opt->cutoff ? 2 : 1;
	double *x = st->x, *xp = st->xp, *stp = st->stp, *g = st->g, *gp = st->gp;
	// 128-bit products so that id * F cannot wrap; the slices stay disjoint and cover F.
	const uint64_t from = (uint64_t)((unsigned __int128)id * F / cnt);
	const uint64_t to = (uint64_t)((unsigned __int128)(id + 1) * F / cnt);
	for (uint64_t f = from; f < to; f++) {
		double pg = g[f];
		if (l1 == 1) {
			// Pseudo-gradient of the l1 term: its side where x is not zero, else the
			// smallest-magnitude subgradient.
			if (x[f] < -RPROP_EPS)
				pg = g[f] - rho1;
			else if (x[f] > RPROP_EPS)
				pg = g[f] + rho1;
			else if (g[f] < -rho1)
				pg = g[f] + rho1;
			else if (g[f] > rho1)
				pg = g[f] - rho1;
			else
				pg = 0.0;
		} else if (l1 == 2) {
			const double v = g[f] + rprop_sign(x[f]) * rho1;
			if (v * v < rho1 * rho1 &&
			    (x[f] == 0.0 || (gp[f] * g[f] < 0.0 && xp[f] * x[f] < 0.0))) {
				if (wbt)
					xp[f] = x[f];
				x[f] = 0.0;
				gp[f] = g[f];
				continue;
			}
		}
		const double sgp = rprop_sign(gp[f]);
		const double spg = rprop_sign(pg);
		if (sgp * spg > 0.0) {
			const double s = stp[f] * stpinc;
			stp[f] = s < stpmax ? s : stpmax;
		} else if (sgp * spg < 0.0) {
			const double s = stp[f] * stpdec;
			stp[f] = s > stpmin ? s : stpmin;
		}
		if (!wbt || sgp * spg > 0.0) {
			double dlt = -rprop_sign(g[f]) * stp[f];
			if (l1 == 1 && dlt * spg >= 0.0)
				dlt = 0.0;
			if (wbt)
				xp[f] = x[f];
			x[f] = x[f] + dlt;
		} else if (sgp * spg < 0.0) {
			x[f] = xp[f];
			g[f] = 0.0;
		} else {
			xp[f] = x[f];
			if (l1 != 1)
				x[f] = x[f] - spg * stp[f];
		}
		gp[f] = g[f];
	}
}

uint64_t rprop_workbytes(const rprop_opt_t *opt, uint64_t n) {
	// stp, g, gp, and xp when a step may be taken back or the cut-off reads it.
	const uint64_t nvec = opt->backtrack || opt->cutoff ? 4 : 3;
	return xmul(xmul(nvec, n), sizeof(double));
}

// Each iteration: f = f(x) with its gradient g, then every weight updated by
// trn_rpropsub, the workers on disjoint slices.
bool rprop_run(const obj_t *obj, const mon_t *mon, const rprop_opt_t *opt, double *x,
               FILE *rstate, const char *rname, FILE *sstate) {
	const uint64_t F = obj->n;
	const uint32_t K = opt->maxiter;
	const uint32_t W = opt->nthread != 0 ? opt->nthread : 1;
	auto stopping = [&] { return mon->stopping != nullptr && mon->stopping(mon->ctx); };
	// The cut-off test reads previous weights even without backtracking, so they are kept
	// whenever either needs them.
	vec_t xp(opt->backtrack || opt->cutoff ? xvm_new(F) : nullptr);
	vec_t stp(xvm_new(F)), g(xvm_new(F)), gp(xvm_new(F));
	for (uint64_t f = 0; f < F; f++) {
		stp[f] = 0.1;
		g[f] = 0.0;
		gp[f] = 0.0;
		if (xp)
			xp[f] = 0.0;
	}
	rprop_t st = {opt, F, obj->base, obj_total(obj), x, xp.get(), stp.get(), g.get(), gp.get()};
	if (rstate != NULL)
		rprop_load(rstate, rname, &st);
	std::vector<void *> ud(W, &st);
	for (uint32_t k = 0; !stopping() && k < K; k++) {
		const double fx = obj->eval(obj->ctx, x, g.get());
		if (stopping())
			break;
		mth_spawn(trn_rpropsub, W, ud.data(), 0, 0);
		if (mon->step != nullptr && !mon->step(mon->ctx, k + 1, fx, x))
			break;
	}
	if (sstate == NULL)
		return true;
	return rprop_save(sstate, &st);
}

} // extern "C"
