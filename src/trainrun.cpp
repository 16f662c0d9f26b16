// The training run: reads the data sets, sizes and checks the model, picks the trainer,
// builds the objective (the gradient, summed over the ranks of a spread run, with the
// training-set evaluation made by its workers) and the monitor (progress lines, stopping
// windows, the interrupt, the development set) that the optimizers see, and saves the model.
#include "trainrun.h"

#include <errno.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "bcd.h"
#include "decoder.h"
#include "dist.h"
#include "gradient.h"
#include "image.h"
#include "lbfgs.h"
#include "modelfile.h"
#include "online.h"
#include "progress.h"
#include "quark.h"
#include "reader.h"
#include "rprop.h"
#include "sgdl1.h"
#include "space.h"
#include "vmath.h"

namespace {

// The objective over the model's weights: x is mdl->theta, or with a feature space
// (--pairs seen) the kept weights, which the gradient puts into theta; n is its length.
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
	uint32_t search = 0;
	while (search < 3 && strcmp(opt->linesearch, lbfgs_searches[search]) != 0)
		search++;
	return lbfgs_opt_t{opt->maxiter,      opt->objwin, opt->lbfgs.histsz, opt->lbfgs.maxls,
	                   opt->nthread,      opt->rho1,   opt->stopeps,      search};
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

// The spread run: the objective and monitor over this rank's part, which run() minimises.
template <class Run>
bool trn_spread(trn_obj_t *o, const obj_t &whole, bool gather, double *all,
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
	const bool ok = dst_joined() ? trn_spread(&o, obj, gather, x, rstate.get(), opt->rstate,
	                                          sstate.get(), run)
	                             : run(&obj, &mon, x, rstate.get(), opt->rstate, sstate.get());
	if (spc != nullptr)
		spc_scatter(spc, mdl, x);
	// A run stopped before its first iteration ended replaces no state.
	if (!sstate || uit_early(urun))
		return;
	// A failure is kept for the end of the run: the model must still be saved. The state
	// is put in place only after the model, never a new state beside an old model.
	if (!ok)
		iol_setfailed(errno);
	else if (!iol_defer(sstate.release()))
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

// Compaction when asked for, with what it removed.
void trn_compact(mdl_t *mdl) {
	if (!mdl->opt->compact)
		return;
	const uint64_t O = mdl->nobs, F = mdl->nftr;
	info("* Compacting the model\n");
	mdl_compact(mdl);
	info("    %8llu observations removed\n", (unsigned long long)(O - mdl->nobs));
	info("    %8llu features removed\n", (unsigned long long)(F - mdl->nftr));
}

// The common end of train and update modes: optional compaction, then the model written
// to the data channel.
void trn_save(mdl_t *mdl, iol_t *iol) {
	trn_compact(mdl);
	info("* Save the model\n");
	mdl_save(mdl, iol);
}

} // extern "C"

namespace {

// Position is the model type code.
const char *const typ_lst[] = {"maxent", "memm", "crf"};

struct trn_s {
	const char *name;
	void (*train)(mdl_t *mdl, uit_run_t *run);
};
// The rprop variants share one trainer, which reads the name itself.
const trn_s trn_lst[] = {
    {"l-bfgs", trn_lbfgs}, {"sgd-l1", trn_sgdl1}, {"bcd", trn_bcd},
    {"rprop", trn_rprop},  {"rprop+", trn_rprop}, {"rprop-", trn_rprop},
    {"ap", trn_ap},        {"pa", trn_pa},        {"arow", trn_arow},
    {"l2sgd", trn_l2sgd},  {"MIRA", trn_pa},
};

bool trn_online(void (*train)(mdl_t *, uit_run_t *)) {
	return train == trn_ap || train == trn_pa || train == trn_arow || train == trn_l2sgd;
}

// The sum over the ranks of a spread run, none without one.
spc_sum_t dst_parts() {
	return dst_joined() ? dst_sum : nullptr;
}

// Bytes of the vectors the trainer and its gradient workers allocate for n kept features,
// and of the feature space.
uint64_t train_bytes(const mdl_t *mdl, void (*train)(mdl_t *, uit_run_t *), uint64_t n) {
	uint64_t bytes = trn_workbytes(mdl, n);
	// These two keep dense vectors: the per-sequence gradient and the penalty owed.
	if (train == trn_sgdl1)
		bytes = xadd(bytes, xmul(xmul(mdl->nftr, sizeof(double)), 2));
	if (trn_online(train))
		bytes = xadd(bytes, onl_workbytes(train, mdl->nftr));
	if (mdl->space != nullptr)
		bytes = xadd(bytes, xadd(xmul(xadd(xmul(mdl->nobs, 2), 1), sizeof(uint64_t)),
		                         xmul(n, sizeof(uint32_t))));
	return bytes;
}

// The trainer named by the options, once they are known to make a run: the model type set.
const trn_s *trn_choose(mdl_t *mdl, bool devel) {
	const opt_t *opt = mdl->opt;
	const uint32_t ntyp = sizeof(typ_lst) / sizeof(typ_lst[0]);
	uint32_t typ = 0;
	while (typ < ntyp && strcmp(opt->type, typ_lst[typ]) != 0)
		typ++;
	if (typ == ntyp)
		fatal("unknown model type '%s'", opt->type);
	mdl->type = typ;
	const trn_s *trn = nullptr;
	for (const trn_s &t : trn_lst)
		if (strcmp(opt->algo, t.name) == 0) {
			trn = &t;
			break;
		}
	if (trn == nullptr)
		fatal("unknown algorithm '%s'", opt->algo);
	if (opt->keepbest && !devel)
		fatal("--keep-best needs a development set (--devel)");
	// Their states hold the optimizer's history, not the weights: those come from -m.
	if (opt->rstate != NULL && opt->model == NULL &&
	    (trn->train == trn_lbfgs || trn->train == trn_rprop))
		warning("--rstate without -m: the optimizer state is restored, but training starts "
		        "from weights of 0; give the model of the run that saved it with -m to resume");
	if (opt->mpi) {
		// These trainers update the weights after each sequence.
		if (trn->train == trn_sgdl1 || trn->train == trn_bcd || trn->train == trn_l2sgd)
			fatal("--mpi: algorithm '%s' is sequential, use l-bfgs or rprop", opt->algo);
		// Each rank holds its own averages and counts between the mixings.
		if (trn_online(trn->train) && (opt->sstate != NULL || opt->rstate != NULL))
			fatal("--mpi: the online trainers keep no state file");
		if (opt->input == NULL)
			fatal("--mpi: the training data must be read from a file");
	}
	return trn;
}

// The previous model of -m, from the reader's channel, and the patterns of -p or of the
// text the host gave.
void trn_inputs(mdl_t *mdl, const trn_sets &sets) {
	const opt_t *opt = mdl->opt;
	rdr_t *rdr = mdl->reader;
	rdr->attrs = opt->attributes;
	if (opt->model != NULL) {
		info("* Load previous model\n");
		mdl_load(mdl);
		// Training changes the model: an image is copied out of its file.
		img_own(mdl);
	}
	if (opt->pattern == NULL && sets.patterns == nullptr)
		return;
	info("* Load patterns\n");
	file_ptr file(opt->pattern != NULL ? fopen(opt->pattern, "r")
	                                   : fmemopen(const_cast<char *>(sets.patterns),
	                                              sets.patlen, "r"));
	if (file == nullptr)
		pfatal_file(opt->pattern != NULL ? opt->pattern : "<patterns>", "cannot open pattern file");
	iol_ptr pio(iol_new(file.get(), NULL));
	iol_setname(pio.get(), opt->pattern != NULL ? opt->pattern : "<patterns>");
	rdr_loadpat(rdr, pio.get());
	qrk_lock(rdr->obs, false);
}

// The training set, every label known to a previous model.
dat_t *trn_readtrain(mdl_t *mdl, const trn_sets &sets) {
	const opt_t *opt = mdl->opt;
	rdr_t *rdr = mdl->reader;
	info("* Load training data\n");
	// A preloaded model locks its labels, and a label it does not know would
	// read as LBL_NONE and index past its weights. Read with the labels open
	// so that such a label gets an identifier, and its name, then refuse it.
	const uint64_t nknown = qrk_count(rdr->lbl);
	const bool lbllock = qrk_lock(rdr->lbl, false);
	dat_ptr train;
	try {
		train.reset(sets.train(rdr));
	} catch (const tarvik_error &e) {
		// Column data read without patterns fails on its first token.
		if (rdr->npats == 0 && e.text.rfind("invalid feature: ", 0) == 0)
			fatal_rethrow_hint(e, opt->pattern == NULL
			                          ? "no pattern file given (-p), so every column is "
			                            "read as a raw feature"
			                          : "no pattern in the pattern file (-p), so every "
			                            "column is read as a raw feature");
		throw;
	}
	qrk_lock(rdr->lbl, true);
	qrk_lock(rdr->obs, true);
	if (dst_total(train ? train->nseq : 0) == 0)
		fatal("no train data loaded");
	if (lbllock && qrk_count(rdr->lbl) > nknown)
		fatal("unknown label '%s' in training data", diag_cut(qrk_id2str(rdr->lbl, nknown)).c_str());
	return train.release();
}

// The model sized for the data, its figures, and the features training may change.
void trn_shape(mdl_t *mdl, const dat_t *train, const dat_t *devel, bool hasdev, uint64_t nrare) {
	const opt_t *opt = mdl->opt;
	if (mdl->theta == NULL)
		info("* Initialize the model\n");
	else
		info("* Resync the model\n");
	mdl_sync(mdl);
	info("* Summary\n");
	info("    nb train:    %llu\n", (unsigned long long)dst_total(train->nseq));
	if (hasdev)
		info("    nb devel:    %llu\n", (unsigned long long)dst_total(devel ? devel->nseq : 0));
	info("    nb labels:   %u\n", mdl->nlbl);
	info("    nb blocks:   %llu\n", (unsigned long long)mdl->nobs);
	info("    nb features: %llu\n", (unsigned long long)mdl->nftr);
	// --states and --transitions each default to --pairs.
	const bool allu = strcmp(opt->states != NULL ? opt->states : opt->pairs, "all") == 0;
	const bool allb =
	    strcmp(opt->transitions != NULL ? opt->transitions : opt->pairs, "all") == 0;
	if (!allu || !allb) {
		mdl->space = spc_select(mdl, train, dst_parts(), allu, allb);
		// A preloaded model's weights on pairs the data do not have are dropped too.
		spc_clear(mdl->space, mdl);
	}
	if (opt->minfreq > 1)
		info("    nb rare:     %llu\n", (unsigned long long)nrare);
	info("    nb kept:     %llu\n", (unsigned long long)(mdl->space != nullptr ? mdl->space->n : mdl->nftr));
}

// What training adds to the weights and the index already held: a model that cannot fit
// is refused before any of it is touched (junk read as data can make tens of millions of
// features).
void trn_checkmem(const mdl_t *mdl, const trn_s *trn) {
	const uint64_t nkept = mdl->space != nullptr ? mdl->space->n : mdl->nftr;
	uint64_t need = train_bytes(mdl, trn->train, nkept);
	// --keep-best holds a copy of the weights.
	if (mdl->opt->keepbest)
		need = xadd(need, xmul(mdl->nftr, sizeof(double)));
	const uint64_t held = xadd(xmul(mdl->nftr, sizeof(double)), xmul(mdl->nobs, 17));
	info("    train mem:   %.1f MB\n", (double)xadd(need, held) / 1e6);
	xneed(xadd(need, xmul(mdl->nftr, sizeof(double))));
}

// Runs the trainer over the data sets, which the run holds for it alone.
void trn_run(mdl_t *mdl, const trn_s *trn, dat_t *train, dat_t *devel, uit_run_t *run) {
	const opt_t *opt = mdl->opt;
	info("* Train the model with %s\n", opt->algo);
	// Only rank 0 writes the optimizer state and the log.
	opt_t own = *opt;
	if (dst_rank() != 0) {
		own.sstate = NULL;
		own.log = NULL;
	}
	mdl->opt = &own;
	uit_run_t alone{};
	if (run == NULL)
		run = &alone;
	// A rank of a spread run acts on a stop request only once the sums have told every rank
	// of it, so that all stop after the same evaluation.
	uit_run_t agreed{};
	uit_run_t *seen = dst_joined() ? &agreed : run;
	// The hook of the owner's run watches the one the trainer sees.
	agreed.hook = run->hook;
	agreed.hookud = run->hookud;
	seen->train = train;
	seen->devel = devel;
	{
		// A host that catches a trainer's error gets a vocabulary it can look up at once.
		struct uit_guard {
			mdl_t *mdl;
			const opt_t *opt;
			uit_run_t *run;
			uit_run_t *seen;
			~uit_guard() {
				run->active = false;
				dst_cleanup();
				uit_cleanup(mdl, seen);
				// The data sets go with this call.
				seen->train = nullptr;
				seen->devel = nullptr;
				mdl->opt = opt;
				try {
					qrk_unpack(mdl->reader->obs);
				} catch (const tarvik_error &) {
					// Left packed: its first lookup tries again.
				}
			}
		} guard{mdl, opt, run, seen};
		// Training only reads identifiers: the vocabulary's lookup structures give their
		// room to the optimizer's vectors.
		qrk_pack(mdl->reader->obs);
		uit_setup(mdl, seen);
		dst_setup(run, &agreed);
		run->active = true;
		trn->train(mdl, seen);
	}
	if (uit_early(seen))
		fatal("interrupted before the first iteration ended: no model written");
}

} // namespace

void trn_train(mdl_t *mdl, const trn_sets &sets, uit_run_t *run) {
	// The progress lines, stopping reasons, logs and states of the run.
	c_locale cloc;
	const opt_t *opt = mdl->opt;
	const bool hasdev = static_cast<bool>(sets.devel);
	const trn_s *trn = trn_choose(mdl, hasdev);
	trn_inputs(mdl, sets);
	// The observations of a preloaded model have weights already: the cut-off spares them.
	const uint64_t nprev = mdl->nobs;
	dat_ptr train(trn_readtrain(mdl, sets)), devel;
	// Before the development data are read, which then ignore the dropped observations.
	const uint64_t nrare =
	    opt->minfreq > 1 ? spc_cutoff(mdl->reader, train.get(), nprev, opt->minfreq, dst_parts()) : 0;
	if (hasdev) {
		info("* Load development data\n");
		devel.reset(sets.devel(mdl->reader));
	}
	trn_shape(mdl, train.get(), devel.get(), hasdev, nrare);
	trn_checkmem(mdl, trn);
	trn_run(mdl, trn, train.get(), devel.get(), run);
	dst_verify(mdl, train.get());
}

trn_sets trn_filesets(const opt_t *opt, iol_t *iol) {
	trn_sets sets;
	// Each process of a spread run reads its own part of the file.
	sets.train = [opt, iol](rdr_t *rdr) {
		return opt->mpi ? dst_readdat(rdr, (FILE *)iol->in, opt->input, true, true)
		                : rdr_readdat(rdr, iol, true);
	};
	if (opt->devel != NULL)
		sets.devel = [opt](rdr_t *rdr) { return trn_readdevel(rdr, opt); };
	return sets;
}

dat_t *trn_readdevel(rdr_t *rdr, const opt_t *opt) {
	file_ptr file(fopen(opt->devel, "r"));
	if (file == nullptr)
		pfatal_file(opt->devel, "cannot open development file");
	if (!opt->mpi) {
		iol_ptr dio(iol_new(file.get(), NULL));
		iol_setname(dio.get(), opt->devel);
		return rdr_readdat(rdr, dio.get(), true);
	}
	dat_ptr devel(dst_readdat(rdr, file.get(), opt->devel, true, false));
	// A process whose part is empty still evaluates on development data.
	if (dst_total(devel->nseq) == 0)
		devel.reset();
	return devel.release();
}

extern "C" void dotrain(mdl_t *mdl, iol_t *iol, uit_run_t *run) {
	const opt_t *opt = mdl->opt;
	if (strcmp(opt->type, "list") == 0 || strcmp(opt->algo, "list") == 0) {
		const bool types = strcmp(opt->type, "list") == 0;
		info(types ? "Available types of models:\n" : "Available training algorithms:\n");
		if (types)
			for (const char *name : typ_lst)
				info("\t%s\n", name);
		else
			for (const trn_s &trn : trn_lst)
				info("\t%s\n", trn.name);
		dst_finish();
		throw tarvik_exit(0);
	}
	trn_train(mdl, trn_filesets(opt, iol), run);
	if (dst_rank() != 0)
		return;
	try {
		trn_save(mdl, iol);
	} catch (...) {
		// No model, no new state.
		iol_dropdeferred();
		throw;
	}
	// A model going to a file of iol_create is put in place by whoever commits that file,
	// its state right after; one going to a stream of the caller's is written once flushed,
	// and its state follows now.
	FILE *out = iol_outstream(iol);
	if (iol_managed(out))
		return;
	if (out != nullptr && fflush(out) != 0) {
		iol_dropdeferred();
		pfatal("cannot write to file");
	}
	if (!iol_placedeferred())
		iol_setfailed(errno);
}
