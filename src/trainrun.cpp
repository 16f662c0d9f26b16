// The training run: builds the objective (the gradient, summed over the ranks of a spread
// run, with the training-set evaluation made by its workers) and the monitor (progress
// lines, stopping windows, the interrupt, the development set) that the optimizers see.
#include "trainrun.h"

#include <errno.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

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
	uit_run_t *run;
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

// The gradient pointed at the whole vectors x and g; the counts it is to make, or NULL.
eval_t *trn_prepare(trn_obj_t *o, const double *x, double *g) {
	mdl_t *mdl = o->mdl;
	if (!o->grd) {
		o->grd.reset(grd_new(mdl, o->run->train, g));
		o->grd->stop = &o->run->stop;
	}
	o->grd->grd_st[0]->g = g;
	o->grd->x = x;
	// The starting point is never reported, so its evaluation is spared.
	const bool count = o->count && o->nev++ > 0;
	o->ev = eval_t{mdl, o->run->train, 0, 0, 0, 0};
	o->grd->hook = count ? trn_evalseq : nullptr;
	o->grd->hookud = count ? &o->ev : nullptr;
	return count ? &o->ev : nullptr;
}

double trn_eval(void *ctx, const double *x, double *g) {
	trn_obj_t *o = static_cast<trn_obj_t *>(ctx);
	trn_prepare(o, x, g);
	return grd_gradient(o->grd.get());
}

// The progress line of iteration k: with the counts of the gradient's evaluation at x
// when it was made there, else with an evaluation of its own.
bool trn_step(void *ctx, uint32_t k, double f, const double *x) {
	(void)x;
	trn_obj_t *o = static_cast<trn_obj_t *>(ctx);
	if (!o->count)
		return dst_progress(o->mdl, o->run, k, f);
	double te = 0.0, se = 0.0;
	tag_evalrates(&o->ev, &te, &se);
	return uit_report(o->mdl, o->run, k, f, te, se, o->grd->nact);
}

bool trn_stopping(void *ctx) {
	return static_cast<trn_obj_t *>(ctx)->run->stop;
}

void trn_why(void *ctx, const char *reason) {
	uit_stopped(static_cast<trn_obj_t *>(ctx)->run, "%s", reason);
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

// ---- A run spread over MPI ranks -------------------------------------------------
// Each rank owns one contiguous part of the optimizer's vectors and runs the optimizer on
// it alone; the objective gathers the whole point from the owners, computes the gradient
// of the rank's data, and sums the gradients of all ranks into the owners' parts.

struct trn_part_t {
	trn_obj_t *o;
	std::vector<uint64_t> cut; // rank r owns [cut[r], cut[r + 1])
	double *all;               // the whole point: the model's weights or the kept ones
	xvm_ptr g;                 // the gradient of this rank's data
	bool gather;               // the monitor reads the model's weights at the point it gets
};

// The whole point made from every rank's part, x being this rank's.
void trn_partput(trn_part_t *p, const double *x) {
	const uint64_t lo = p->cut[dst_rank()], hi = p->cut[dst_rank() + 1];
	if (x != p->all + lo)
		memcpy(p->all + lo, x, (hi - lo) * sizeof(double));
	dst_allgather(p->all, p->cut.data());
	if (p->o->mdl->space != nullptr)
		spc_scatter(p->o->mdl->space, p->o->mdl, p->all);
}

double trn_parteval(void *ctx, const double *x, double *g) {
	trn_part_t *p = static_cast<trn_part_t *>(ctx);
	trn_partput(p, x);
	// A single rank's part is the whole: the gradient is made in place.
	eval_t *ev = trn_prepare(p->o, p->all, p->g ? p->g.get() : g);
	return dst_shardgrad(p->o->grd.get(), ev, p->cut.data(), g);
}

void trn_partsum(void *ctx, double *v, uint32_t cnt) {
	(void)ctx;
	dst_sum(v, cnt);
}

bool trn_partstep(void *ctx, uint32_t k, double f, const double *x) {
	trn_part_t *p = static_cast<trn_part_t *>(ctx);
	if (p->gather)
		trn_partput(p, x);
	return trn_step(p->o, k, f, x);
}

bool trn_partstopping(void *ctx) {
	return trn_stopping(static_cast<trn_part_t *>(ctx)->o);
}

void trn_partwhy(void *ctx, const char *reason) {
	trn_why(static_cast<trn_part_t *>(ctx)->o, reason);
}

// The state file of a spread run: rank 0 writes its part into `file`, then every other
// rank's as it arrives, in rank order; the others send theirs through `out`.
ssize_t trn_partwrite(void *cookie, const char *buf, size_t n) {
	(void)cookie;
	dst_sendpiece(buf, n);
	return (ssize_t)n;
}

int trn_partclose(void *cookie) {
	(void)cookie;
	dst_sendpiece(nullptr, 0);
	return 0;
}

FILE *trn_partout() {
	cookie_io_functions_t io = {nullptr, trn_partwrite, nullptr, trn_partclose};
	FILE *f = fopencookie(nullptr, "w", io);
	if (f == nullptr)
		pfatal("cannot write the optimizer state");
	setvbuf(f, nullptr, _IOFBF, 1 << 20);
	return f;
}

// Rank 0: the other ranks' parts appended to file (NULL: taken and dropped); false when
// a write failed.
bool trn_partrelay(FILE *file) {
	bool ok = true;
	std::string piece;
	for (uint32_t r = 1; r < dst_size(); r++)
		while (dst_recvpiece(piece, r))
			ok = ok && (file == nullptr || fwrite(piece.data(), 1, piece.size(), file) == piece.size());
	return ok;
}

// The spread run: obj and mon over this rank's part, which run() minimises.
template <class Run>
bool trn_spread(trn_obj_t *o, const obj_t &whole, const mon_t &mon, bool gather, double *all,
                FILE *rstate, const char *rname, FILE *sstate, Run run) {
	const uint32_t R = dst_size(), r = dst_rank();
	trn_part_t p{o, std::vector<uint64_t>(R + 1), all, nullptr, gather};
	dst_cuts(whole.n, p.cut.data());
	const uint64_t lo = p.cut[r], n = p.cut[r + 1] - lo;
	// The optimizer works on its part of the whole point in place.
	double *x = all + lo;
	if (R > 1)
		p.g.reset(xvm_new(whole.n));
	const obj_t obj{n, &p, trn_parteval, trn_partsum, lo, whole.n};
	const mon_t pmon{&p, trn_partstep, trn_partstopping, trn_partwhy};
	(void)mon;
	// Whether rank 0 writes a state, which the others then send their parts to.
	double save = sstate != nullptr ? 1.0 : 0.0;
	dst_sum(&save, 1);
	std::unique_ptr<FILE, int (*)(FILE *)> out(nullptr, fclose);
	if (r != 0 && save != 0.0)
		out.reset(trn_partout());
	bool ok = run(&obj, &pmon, x, rstate, rname, r == 0 ? sstate : out.get());
	out.reset();
	if (r == 0 && save != 0.0)
		ok = trn_partrelay(ok ? sstate : nullptr) && ok;
	trn_partput(&p, x);
	return ok;
}

// One optimizer run over the training objective: the state files opened and put in
// place here. run(obj, mon, x, rstate, rname, sstate) returns whether the state was written.
template <class Run> void trn_batch(mdl_t *mdl, uit_run_t *urun, bool count, bool gather, Run run) {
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
	trn_obj_t o{mdl, urun, nullptr, count, 0, eval_t{}};
	const obj_t obj{n, &o, trn_eval, nullptr, 0, 0};
	const mon_t mon{&o, trn_step, trn_stopping, trn_why};
	const bool ok = dst_joined() ? trn_spread(&o, obj, mon, gather, x, rstate.get(), opt->rstate,
	                                          sstate.get(), run)
	                             : run(&obj, &mon, x, rstate.get(), opt->rstate, sstate.get());
	if (spc != nullptr)
		spc_scatter(spc, mdl, x);
	// A run stopped before its first iteration ended replaces no state.
	if (!sstate || uit_early(urun))
		return;
	// A failure is kept for the end of the run: the model must still be saved.
	if (!ok)
		iol_setfailed(errno);
	else if (!iol_commit(sstate.release()))
		iol_setfailed(errno);
}

} // namespace

extern "C" {

void trn_lbfgs(mdl_t *mdl, uit_run_t *run) {
	const lbfgs_opt_t lo = trn_lbfgsopt(mdl->opt);
	// Progress evaluates the training set unless there is development data: the workers
	// of each gradient after the first decode it at the same weights, where lbfgs_run
	// reports.
	trn_batch(mdl, run, run->devel == nullptr, false,
	          [&](const obj_t *obj, const mon_t *mon, double *x, FILE *in, const char *name,
	              FILE *out) { return lbfgs_run(obj, mon, &lo, x, in, name, out); });
}

void trn_rprop(mdl_t *mdl, uit_run_t *run) {
	const rprop_opt_t ro = trn_rpropopt(mdl->opt);
	// The progress line reads the weights rprop has just updated.
	trn_batch(mdl, run, false, true,
	          [&](const obj_t *obj, const mon_t *mon, double *x, FILE *in, const char *name,
	              FILE *out) { return rprop_run(obj, mon, &ro, x, in, name, out); });
}

uint64_t trn_workbytes(const mdl_t *mdl, uint64_t n) {
	const opt_t *opt = mdl->opt;
	// The private gradients of all workers but the first, whose vector is the optimizer's.
	uint64_t priv = xmul(xmul(n, sizeof(double)), opt->nthread - 1);
	// Spread over ranks, the optimizer holds one part of every vector, at most this
	// much; the first worker's gradient is then whole, beside the optimizer's part.
	if (dst_joined() && dst_size() > 1) {
		priv = xadd(priv, xmul(n, sizeof(double)));
		n = n / dst_size() + 4;
	}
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
