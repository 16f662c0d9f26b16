// The training run: builds the objective (the gradient, summed over the ranks of a spread
// run, with the training-set evaluation made by its workers) and the monitor (progress
// lines, stopping windows, the interrupt, the development set) that the optimizers see.
#include "trainrun.h"

#include <errno.h>
#include <string.h>

#include <utility>

#include "decoder.h"
#include "dist.h"
#include "gradient.h"
#include "lbfgs.h"
#include "progress.h"
#include "rprop.h"
#include "space.h"
#include "vmath.h"

namespace {

// The objective over the model's weights: x is mdl->theta, n its length.
struct trn_obj_t {
	mdl_t *mdl;
	grd_ptr grd;
	bool count;   // the gradient workers evaluate the training set
	uint64_t nev; // evaluations made
	eval_t ev;    // the training-set counts of the last evaluation, when counted
};

// Each sequence's counts added into the shared ones, from the scores the gradient
// workers form anyway.
void trn_evalseq(void *ud, uint32_t wid, const seq_t *seq, const double *psi) {
	(void)wid;
	eval_t *all = static_cast<eval_t *>(ud);
	eval_t ev{all->mdl, all->dat, 0, 0, 0, 0};
	tag_evalseq(all->mdl, seq, psi, &ev);
	__atomic_fetch_add(&all->tcnt, ev.tcnt, __ATOMIC_RELAXED);
	__atomic_fetch_add(&all->terr, ev.terr, __ATOMIC_RELAXED);
	__atomic_fetch_add(&all->scnt, ev.scnt, __ATOMIC_RELAXED);
	__atomic_fetch_add(&all->serr, ev.serr, __ATOMIC_RELAXED);
}

double trn_eval(void *ctx, const double *x, double *g) {
	trn_obj_t *o = static_cast<trn_obj_t *>(ctx);
	mdl_t *mdl = o->mdl;
	if (!o->grd) {
		o->grd.reset(grd_new(mdl, g));
		o->grd->stop = &uit_stop;
	}
	o->grd->grd_st[0]->g = g;
	o->grd->x = x;
	// The starting point is never reported, so its evaluation is spared.
	const bool count = o->count && o->nev++ > 0;
	o->ev = eval_t{mdl, mdl->train, 0, 0, 0, 0};
	o->grd->hook = count ? trn_evalseq : nullptr;
	o->grd->hookud = count ? &o->ev : nullptr;
	return dst_gradient(o->grd.get(), count ? &o->ev : nullptr);
}

// The progress line of iteration k: with the counts of the gradient's evaluation at x
// when it was made there, else with an evaluation of its own.
bool trn_step(void *ctx, uint32_t k, double f, const double *x) {
	(void)x;
	trn_obj_t *o = static_cast<trn_obj_t *>(ctx);
	if (!o->count)
		return dst_progress(o->mdl, k, f);
	double te = 0.0, se = 0.0;
	tag_evalrates(&o->ev, &te, &se);
	return uit_report(o->mdl, k, f, te, se, o->grd->nact);
}

bool trn_stopping(void *ctx) {
	(void)ctx;
	return uit_stop;
}

void trn_why(void *ctx, const char *reason) {
	(void)ctx;
	uit_stopped("%s", reason);
}

lbfgs_opt_t trn_lbfgsopt(const opt_t *opt) {
	return lbfgs_opt_t{opt->maxiter,      opt->objwin, opt->lbfgs.histsz, opt->lbfgs.maxls,
	                   opt->nthread,      opt->rho1,   opt->stopeps};
}

rprop_opt_t trn_rpropopt(const opt_t *opt) {
	return rprop_opt_t{opt->maxiter,       opt->nthread,       strcmp(opt->algo, "rprop-") != 0,
	                   opt->rprop.cutoff,  opt->rho1,          opt->rprop.stpmin,
	                   opt->rprop.stpmax,  opt->rprop.stpinc,  opt->rprop.stpdec};
}

// One optimizer run over the training objective: the state files opened and put in
// place here. run(obj, mon, x, rstate, rname, sstate) returns whether the state was written.
template <class Run> void trn_batch(mdl_t *mdl, bool count, Run run) {
	const opt_t *opt = mdl->opt;
	// Opened before any work, so that an unusable path is told at once.
	iol_outfile sstate = uit_createstate(opt->sstate);
	file_ptr rstate;
	if (opt->rstate != NULL) {
		rstate.reset(fopen(opt->rstate, "r"));
		if (!rstate)
			pfatal_file(opt->rstate, "failed to open input state file");
	}
	// With a feature space the optimizer runs over the kept weights, which the gradient
	// puts into the model's.
	const spc_t *spc = mdl->space;
	const uint64_t n = spc != nullptr ? spc->n : mdl->nftr;
	xvm_ptr kept(spc != nullptr ? xvm_new(n) : nullptr);
	if (spc != nullptr)
		spc_gather(spc, mdl, kept.get());
	double *x = spc != nullptr ? kept.get() : mdl->theta;
	trn_obj_t o{mdl, nullptr, count, 0, eval_t{}};
	const obj_t obj{n, &o, trn_eval, nullptr};
	const mon_t mon{&o, trn_step, trn_stopping, trn_why};
	const bool ok = run(&obj, &mon, x, rstate.get(), opt->rstate, sstate.get());
	if (spc != nullptr)
		spc_scatter(spc, mdl, x);
	// A run stopped before its first iteration ended replaces no state.
	if (!sstate || uit_early())
		return;
	// A failure is kept for the end of the run: the model must still be saved.
	if (!ok)
		iol_setfailed(errno);
	else if (!iol_commit(sstate.release()))
		iol_setfailed(errno);
}

} // namespace

extern "C" {

void trn_lbfgs(mdl_t *mdl) {
	const lbfgs_opt_t lo = trn_lbfgsopt(mdl->opt);
	// Progress evaluates the training set unless there is development data: the workers
	// of each gradient after the first decode it at the same weights, where lbfgs_run
	// reports.
	trn_batch(mdl, mdl->devel == nullptr,
	          [&](const obj_t *obj, const mon_t *mon, double *x, FILE *in, const char *name,
	              FILE *out) { return lbfgs_run(obj, mon, &lo, x, in, name, out); });
}

void trn_rprop(mdl_t *mdl) {
	const rprop_opt_t ro = trn_rpropopt(mdl->opt);
	trn_batch(mdl, false,
	          [&](const obj_t *obj, const mon_t *mon, double *x, FILE *in, const char *name,
	              FILE *out) { return rprop_run(obj, mon, &ro, x, in, name, out); });
}

uint64_t trn_workbytes(const mdl_t *mdl, uint64_t n) {
	const opt_t *opt = mdl->opt;
	// The private gradients of all workers but the first, whose vector is the optimizer's.
	const uint64_t priv = xmul(xmul(n, sizeof(double)), opt->nthread - 1);
	if (strcmp(opt->algo, "l-bfgs") == 0) {
		const lbfgs_opt_t lo = trn_lbfgsopt(opt);
		return xadd(priv, lbfgs_workbytes(&lo, n));
	}
	if (strncmp(opt->algo, "rprop", 5) == 0) {
		const rprop_opt_t ro = trn_rpropopt(opt);
		return xadd(priv, rprop_workbytes(&ro, n));
	}
	return 0;
}

} // extern "C"
