// Resilient propagation: a step size per weight, grown while the gradient keeps its sign and
// shrunk when it flips; weights move by their step against the gradient's sign.
#include "rprop.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <cmath>
#include <memory>
#include <utility>
#include <vector>

#include "dist.h"
#include "gradient.h"
#include "progress.h"
#include "vmath.h"

namespace {

// Shared by every update worker; each one touches only its own slice of the vectors.
typedef struct rprop_s {
	mdl_t *mdl;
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

void rprop_load(const char *path, const rprop_t *st) {
	const uint64_t F = st->mdl->nftr;
	c_locale cloc;
	file_ptr file(fopen(path, "r"));
	if (!file)
		pfatal_file(path, "failed to open input state file");
	int type;
	unsigned long long n;
	if (fscanf(file.get(), "#state#%d#%llu\n", &type, &n) != 2)
		fatal("invalid state file");
	if (type != 3)
		fatal("state is not for rprop model");
	for (unsigned long long i = 0; i < n; i++) {
		unsigned long long f;
		double xp, stp, gp;
		if (fscanf(file.get(), "%llu %la %la %la\n", &f, &xp, &stp, &gp) != 4)
			fatal("invalid state file");
		if (f >= F)
			fatal("invalid state file");
		// A saved state never holds these: they would spread to every weight. The
		// header is line 1, feature lines follow.
		if (!std::isfinite(xp) || !std::isfinite(gp) || !(stp >= 0.0) || !std::isfinite(stp))
			fatal_at(path, i + 2, nullptr, "invalid state file");
		if (st->xp != NULL)
			st->xp[f] = xp;
		st->stp[f] = stp;
		st->gp[f] = gp;
	}
}

// Writes the state into `f`, opened before training, and puts it in place. A failure is
// kept for the end of the run: the model must still be saved.
void rprop_save(iol_outfile f, const rprop_t *st) {
	const uint64_t F = st->mdl->nftr;
	c_locale cloc;
	bool ok = fprintf(f.get(), "#state#3#%llu\n", (unsigned long long)F) >= 0;
	for (uint64_t i = 0; ok && i < F; i++) {
		const double xp = st->xp != NULL ? st->xp[i] : 0.0;
		ok = fprintf(f.get(), "%llu ", (unsigned long long)i) >= 0 &&
		     fprintf(f.get(), "%la %la %la\n", xp, st->stp[i], st->gp[i]) >= 0;
	}
	if (!ok) {
		iol_setfailed(errno);
		return;
	}
	if (!iol_commit(f.release()))
		iol_setfailed(errno);
}

} // namespace

extern "C" {

void trn_rpropsub(job_t *job, uint32_t id, uint32_t cnt, void *ud) {
	(void)job;
	const rprop_t *st = (const rprop_t *)ud;
	const mdl_t *mdl = st->mdl;
	const opt_t *opt = mdl->opt;
	const uint64_t F = mdl->nftr;
	const double stpmin = opt->rprop.stpmin, stpmax = opt->rprop.stpmax;
	const double stpinc = opt->rprop.stpinc, stpdec = opt->rprop.stpdec;
	const double rho1 = opt->rho1;
	const bool wbt = strcmp(opt->algo, "rprop-") != 0;
	const int l1 = rho1 == 0.0 ? 0 : opt->rprop.cutoff ? 2 : 1;
	double *x = mdl->theta, *xp = st->xp, *stp = st->stp, *g = st->g, *gp = st->gp;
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

void trn_rprop(mdl_t *mdl) {
	const opt_t *opt = mdl->opt;
	const uint64_t F = mdl->nftr;
	const uint32_t K = opt->maxiter;
	const uint32_t W = opt->nthread != 0 ? opt->nthread : 1;
	const bool wbt = strcmp(opt->algo, "rprop-") != 0;

	// Opened before any work, so that an unusable path is told at once.
	iol_outfile sstate = uit_createstate(opt->sstate);
	// The cut-off test reads previous weights even without backtracking, so they are kept
	// whenever either needs them.
	vec_t xp(wbt || opt->rprop.cutoff ? xvm_new(F) : nullptr);
	vec_t stp(xvm_new(F)), g(xvm_new(F)), gp(xvm_new(F));
	for (uint64_t f = 0; f < F; f++) {
		stp[f] = 0.1;
		g[f] = 0.0;
		gp[f] = 0.0;
		if (xp)
			xp[f] = 0.0;
	}
	rprop_t st = {mdl, xp.get(), stp.get(), g.get(), gp.get()};
	if (opt->rstate != NULL)
		rprop_load(opt->rstate, &st);
	std::vector<void *> ud(W, &st);
	grd_ptr grd(grd_new(mdl, g.get()));
	grd->stop = &uit_stop;

	for (uint32_t k = 0; !uit_stop && k < K; k++) {
		const double fx = dst_gradient(grd.get(), nullptr);
		if (uit_stop)
			break;
		mth_spawn(trn_rpropsub, W, ud.data(), 0, 0);
		if (!dst_progress(mdl, k + 1, fx))
			break;
	}
	if (sstate && !uit_early())
		rprop_save(std::move(sstate), &st);
}

} // extern "C"
