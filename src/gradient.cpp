// The per-sequence objectives of the three model types, their expectations, and the
// multi-threaded full gradient.
#include "gradient.h"

#include <math.h>
#include <string.h>

#include <vector>

#include "score.h"
#include "space.h"
#include "vmath.h"

namespace {

// e[y] (times the occurrence's value, when pos has values) added to the Y unigram entries of
// every unigram observation of pos.
template <int N>
XVM_INLINE void grd_adduni(const mdl_t *mdl, double *g, const pos_t *pos, const double *e) {
	if (pos->uval == nullptr) {
		for (uint32_t n = 0; n < pos->ucnt; n++)
			xvm_row_add<N>(g + mdl->uoff[pos->uobs[n]], e, mdl->nlbl);
		return;
	}
	for (uint32_t n = 0; n < pos->ucnt; n++)
		xvm_row_addmul<N>(g + mdl->uoff[pos->uobs[n]], pos->uval[n], e, mdl->nlbl);
}

// E[yp][y] added to the Y*Y bigram entries of every bigram observation of pos.
template <int N>
XVM_INLINE void grd_addbi(const mdl_t *mdl, double *g, const pos_t *pos, const double *E) {
	const uint64_t YY = (uint64_t)mdl->nlbl * mdl->nlbl;
	for (uint32_t n = 0; n < pos->bcnt; n++)
		xvm_row_add<N>(g + mdl->boff[pos->bobs[n]], E, YY);
}

// With a feature space g holds the kept features only: g[j] += e[at[j]] (times the
// occurrence's value when val is not NULL) over the kept features j of the unigram (bi
// false) or bigram block, of `width` places, of each observation of list.
template <int N>
XVM_INLINE void grd_addkept(const spc_t *spc, double *g, const uint64_t *list, uint32_t cnt,
                            bool bi, uint64_t width, const double *e, const double *val) {
	for (uint32_t n = 0; n < cnt; n++) {
		const uint64_t o = list[n];
		const uint64_t lo = spc->first[2 * o + bi], hi = spc->first[2 * o + bi + 1];
		// A block whose every feature is kept (the frequent observations' often are) is a
		// row: at[j] = j - lo.
		if (hi - lo == width) {
			if (val == nullptr)
				xvm_row_add<N>(g + lo, e, width);
			else
				xvm_row_addmul<N>(g + lo, val[n], e, width);
			continue;
		}
		if (val == nullptr) {
			for (uint64_t j = lo; j < hi; j++)
				g[j] += e[spc->at[j]];
			continue;
		}
		for (uint64_t j = lo; j < hi; j++)
			g[j] += val[n] * e[spc->at[j]];
	}
}

// The kept features of a position's unigram observations lie scattered over the space's
// index and the gradient, as the dense rows do over the weights: their bounds in first are
// requested two positions ahead, then the entries those point to one position ahead.
inline void grd_prefetchfirst(const spc_t *spc, const pos_t *pos) {
	for (uint32_t n = 0; n < pos->ucnt; n++)
		xvm_prefetch(spc->first + 2 * pos->uobs[n]);
}
inline void grd_prefetchkept(const spc_t *spc, const double *g, const pos_t *pos) {
	for (uint32_t n = 0; n < pos->ucnt; n++) {
		const uint64_t j = spc->first[2 * pos->uobs[n]];
		xvm_prefetch(spc->at + j);
		xvm_prefetch(g + j);
	}
}

// g[f] += v for feature f at place `at` of o's block, whichever vector g is.
inline void grd_addone(const grd_st_t *st, uint64_t o, bool bi, uint32_t at, double v) {
	const mdl_t *mdl = st->mdl;
	if (st->space == nullptr) {
		st->g[(bi ? mdl->boff[o] : mdl->uoff[o]) + at] += v;
		return;
	}
	// Training data only make kept features, so the search finds it.
	const uint64_t j = spc_find(st->space, o, bi, at);
	if (j != UINT64_MAX)
		st->g[j] += v;
}

// Unigram expectations, the same for both forms: e = unorm[t] * (alpha[t][y] * beta[t][y]).
__attribute__((noinline)) void grd_uniexp(grd_st_t *st, const seq_t *seq) {
	XVM_LANES({
		const mdl_t *mdl = st->mdl;
		const uint64_t Y = mdl->nlbl, T = seq->len;
		double *__restrict e = st->scr;
		if (st->space != nullptr) {
			const spc_t *spc = st->space;
			for (uint64_t t = kSctAhead; t < T && t < 2 * kSctAhead; t++)
				grd_prefetchfirst(spc, &seq->pos[t]);
			for (uint64_t t = 0; t < T && t < kSctAhead; t++)
				grd_prefetchkept(spc, st->g, &seq->pos[t]);
			for (uint64_t t = 0; t < T; t++) {
				if (t + 2 * kSctAhead < T)
					grd_prefetchfirst(spc, &seq->pos[t + 2 * kSctAhead]);
				if (t + kSctAhead < T)
					grd_prefetchkept(spc, st->g, &seq->pos[t + kSctAhead]);
				const double *a = st->alpha + t * Y, *b = st->beta + t * Y;
				xvm_row_mul<N>(e, st->unorm[t], a, b, Y);
				const pos_t *pos = &seq->pos[t];
				grd_addkept<N>(spc, st->g, pos->uobs, pos->ucnt, false, Y, e,
				               pos->uval);
			}
			return;
		}
		for (uint64_t t = 0; t < T && t < kSctAhead; t++)
			sct_prefetch(mdl, st->g, &seq->pos[t]);
		for (uint64_t t = 0; t < T; t++) {
			if (t + kSctAhead < T)
				sct_prefetch(mdl, st->g, &seq->pos[t + kSctAhead]);
			const double *a = st->alpha + t * Y, *b = st->beta + t * Y;
			xvm_row_mul<N>(e, st->unorm[t], a, b, Y);
			grd_adduni<N>(mdl, st->g, &seq->pos[t], e);
		}
	});
}

// E[yp][y] added to the bigram entries of every bigram observation of pos.
template <int N>
XVM_INLINE void grd_addbigram(const grd_st_t *st, const pos_t *pos, const double *E) {
	if (st->space != nullptr)
		grd_addkept<N>(st->space, st->g, pos->bobs, pos->bcnt, true,
		               (uint64_t)st->mdl->nlbl * st->mdl->nlbl, E, nullptr);
	else
		grd_addbi<N>(st->mdl, st->g, pos, E);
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
	XVM_LANES({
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
			if (pos->bcnt == 1 && st->space == nullptr) {
				double *g = st->g + mdl->boff[pos->bobs[0]];
				for (uint64_t yp = 0; yp < Y; yp++)
					xvm_row_addpost<N>(g + yp * Y, bn, a[yp], b, p + yp * Y, Y);
				continue;
			}
			for (uint64_t yp = 0; yp < Y; yp++)
				xvm_row_post<N>(E + yp * Y, bn, a[yp], b, p + yp * Y, Y);
			grd_addbigram<N>(st, pos, E);
		}
	});
}

} // extern "C"

namespace {

// Transition expectations over the factored potentials of grd_sxfwdbwd. The block is the same
// at every position, so the posteriors are summed over the sequence as
// sum_t alpha[t-1][yp] * (bnorm[t] * (beta[t][y] * exp(u[t][y]))), multiplied by the block's
// exponentials once, and added to the gradient once.
void grd_sxupgrad(grd_st_t *st, const seq_t *seq) {
	XVM_LANES({
		const mdl_t *mdl = st->mdl;
		const uint64_t Y = mdl->nlbl, YY = Y * Y, T = seq->len;
		grd_uniexp(st, seq);
		double *__restrict E = st->scr, *__restrict w = st->scr + YY;
		const double *eb = st->sxbig;
		for (uint64_t i = 0; i < YY; i++)
			E[i] = 0.0;
		for (uint64_t t = 1; t < T; t++) {
			const double *a = st->alpha + (t - 1) * Y, *b = st->beta + t * Y;
			xvm_row_mul<N>(w, st->bnorm[t], b, st->psi + t * Y, Y);
			for (uint64_t yp = 0; yp < Y; yp++)
				xvm_row_addmul<N>(E + yp * Y, a[yp], w, Y);
		}
		for (uint64_t i = 0; i < YY; i++)
			E[i] *= eb[i];
		if (T > 1)
			grd_addbigram<N>(st, &seq->pos[1], E);
	});
}

// psi[t][yp][y] = u[t][y] + b[yp][y] from the sums grd_sxfwdbwd kept, as sct_fill forms them:
// position 0 has u alone in every row.
void grd_sxscores(grd_st_t *st, const seq_t *seq) {
	XVM_LANES({
		const mdl_t *mdl = st->mdl;
		const uint64_t Y = mdl->nlbl, YY = Y * Y, T = seq->len;
		const double *b = mdl->theta + mdl->boff[st->sxobs];
		for (uint64_t t = 0; t < T; t++) {
			const double *u = st->sxu + t * Y;
			double *row = st->psi + t * YY;
			for (uint64_t yp = 0; yp < Y; yp++) {
				if (t == 0)
					memcpy(row + yp * Y, u, Y * sizeof(double));
				else
					xvm_row_sum<N>(row + yp * Y, u, b + yp * Y, Y);
			}
		}
	});
}

} // namespace

extern "C" {

// As the dense version, with the unlisted transitions' psi being psiuni alone and each listed
// one correcting its entry by the factor (1 + v) as E += E * v.
void grd_spupgrad(grd_st_t *grd_st, const seq_t *seq) {
	XVM_LANES({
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
			grd_addbigram<N>(st, pos, E);
		}
	});
}

// Counts of the true labelling, subtracted as -1 per occurrence (minus its value).
void grd_subemp(grd_st_t *grd_st, const seq_t *seq) {
	const mdl_t *mdl = grd_st->mdl;
	const uint64_t Y = mdl->nlbl, T = seq->len;
	if (grd_st->space != nullptr) {
		for (uint64_t t = 0; t < T; t++) {
			const pos_t *pos = &seq->pos[t];
			for (uint32_t n = 0; n < pos->ucnt; n++)
				grd_addone(grd_st, pos->uobs[n], false, pos->lbl,
				           pos->uval ? -pos->uval[n] : -1.0);
			if (t == 0)
				continue;
			const uint32_t yy = seq->pos[t - 1].lbl * (uint32_t)Y + pos->lbl;
			for (uint32_t n = 0; n < pos->bcnt; n++)
				grd_addone(grd_st, pos->bobs[n], true, yy, -1.0);
		}
		return;
	}
	double *g = grd_st->g;
	for (uint64_t t = 0; t < T; t++) {
		const pos_t *pos = &seq->pos[t];
		if (pos->uval == nullptr) {
			for (uint32_t n = 0; n < pos->ucnt; n++)
				g[mdl->uoff[pos->uobs[n]] + pos->lbl] += -1.0;
			continue;
		}
		for (uint32_t n = 0; n < pos->ucnt; n++)
			g[mdl->uoff[pos->uobs[n]] + pos->lbl] += -pos->uval[n];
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
		if (pos->uval == nullptr) {
			for (uint32_t n = 0; n < pos->ucnt; n++)
				if (sct_live(grd_st->urow, pos->uobs[n]))
					l -= theta[mdl->uoff[pos->uobs[n]] + pos->lbl];
			continue;
		}
		for (uint32_t n = 0; n < pos->ucnt; n++)
			if (sct_live(grd_st->urow, pos->uobs[n]))
				l -= theta[mdl->uoff[pos->uobs[n]] + pos->lbl] * pos->uval[n];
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
	if (grd_sxfwdbwd(grd_st, seq)) {
		grd_sxupgrad(grd_st, seq);
		// The hook is given the plain scores u + b, as sct_fill forms them.
		if (grd_st->hookpend) {
			grd_sxscores(grd_st, seq);
			grd_st->hook(grd_st->hookud, grd_st->wid, seq, grd_st->psi);
			grd_st->hookpend = 0;
		}
	} else if (!grd_st->mdl->opt->sparse) {
		// The hook sees the plain scores here, before their exponentials replace them.
		const uint64_t Y = grd_st->mdl->nlbl, YY = Y * Y, s0 = YY / 4 * 4;
		double *psi = grd_st->psi;
		sct_fill(grd_st->mdl, seq, psi, grd_st->scr + YY, grd_st->scr, grd_st->urow);
		if (grd_st->hookpend) {
			grd_st->hook(grd_st->hookud, grd_st->wid, seq, grd_st->psi);
			grd_st->hookpend = 0;
		}
		// Of position 0 only the first row is read (its others repeat it): from
		// there on, the exponentials start at the last whole block of four of
		// that position, which leaves the first row alone once Y > 2.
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
	XVM_LANES({ sct_unirow<N>(mdl, pos, r, st->urow); });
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
	if (st->space != nullptr) {
		XVM_LANES({
			grd_addkept<N>(st->space, g, pos->uobs, pos->ucnt, false, Y, r, pos->uval);
		});
		for (uint32_t n = 0; n < pos->ucnt; n++)
			grd_addone(st, pos->uobs[n], false, pos->lbl, pos->uval ? -pos->uval[n] : -1.0);
		if (yp != LBL_NONE) {
			// The row of yp in each bigram block: its kept features from yp * Y on.
			for (uint32_t n = 0; n < pos->bcnt; n++) {
				const uint64_t o = pos->bobs[n];
				const uint64_t hi = st->space->first[2 * o + 2];
				for (uint64_t j = st->space->first[2 * o + 1]; j < hi; j++)
					if (st->space->at[j] / Y == yp)
						g[j] += r[st->space->at[j] - ypo];
				grd_addone(st, o, true, (uint32_t)(ypo + pos->lbl), -1.0);
			}
		}
		st->lloss += log(Z) - s;
		return;
	}
	if (pos->uval == nullptr) {
		for (uint32_t n = 0; n < pos->ucnt; n++) {
			double *gp = g + mdl->uoff[pos->uobs[n]];
			for (uint64_t y = 0; y < Y; y++)
				gp[y] += r[y];
			gp[pos->lbl] += -1.0;
		}
	} else {
		for (uint32_t n = 0; n < pos->ucnt; n++) {
			double *gp = g + mdl->uoff[pos->uobs[n]];
			const double v = pos->uval[n];
			for (uint64_t y = 0; y < Y; y++)
				gp[y] += v * r[y];
			gp[pos->lbl] += -v;
		}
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

// Takes the batches of its share of the training sequences until none is left or the stop
// flag is raised, calling the hook once per sequence. A private gradient is cleared here, in
// parallel, rather than by the caller. The penalty norms go to the worker that runs out of
// sequences first, which fills the gap left by the uneven ends of fixed shares.
void grd_worker(job_t *job, uint32_t id, uint32_t cnt, void *ud) {
	(void)id;
	(void)cnt;
	grd_st_t *st = static_cast<grd_st_t *>(ud);
	const dat_t *dat = st->dat;
	st->lloss = 0.0;
	if (st->gclr != 0)
		memset(st->g, 0, st->gclr * sizeof(double));
	auto stopped = [st] { return st->stop != nullptr && st->stop->load(); };
	uint32_t pos, n;
	while (!stopped() && mth_getjob(job, &n, &pos)) {
		for (uint32_t s = pos; s < pos + n && !stopped(); s++) {
			const seq_t *seq = dat->seq[s];
			st->hookpend = st->hook != nullptr;
			grd_dospl(st, seq);
			if (st->hookpend)
				st->hook(st->hookud, st->wid, seq, nullptr);
			st->hookpend = 0;
		}
	}
	if (st->side != nullptr && !__atomic_exchange_n(st->sidetk, 1u, __ATOMIC_ACQ_REL))
		st->side(st->sideud);
}

// The bigram observation of the positions after the first of the training sequences, when
// option splitexp asks for factored potentials (dense CRF only) and at least one sequence has
// it at every such position; UINT64_MAX otherwise.
uint64_t grd_sxfind(const mdl_t *mdl, const dat_t *dat) {
	const opt_t *opt = mdl->opt;
	if (!opt->splitexp || opt->sparse || mdl->type != 2)
		return UINT64_MAX;
	for (uint32_t s = 0; s < dat->nseq; s++) {
		const seq_t *seq = dat->seq[s];
		if (seq->len < 2 || seq->pos[1].bcnt != 1)
			continue;
		const uint64_t o = seq->pos[1].bobs[0];
		bool all = true;
		for (uint32_t t = 2; t < seq->len && all; t++)
			all = seq->pos[t].bcnt == 1 && seq->pos[t].bobs[0] == o;
		if (all)
			return o;
	}
	return UINT64_MAX;
}

} // namespace

extern "C" {

// Worker 0 adds into the caller's vector; every other worker owns a private vector, folded in
// after the spawn. Shared-vector atomics cost more than the rest of the gradient together, and
// a worker's own vector needs none. With a feature space every vector holds the kept
// features only.
grd_t *grd_new(mdl_t *mdl, const dat_t *dat, double *g) {
	const uint32_t W = mdl->opt->nthread;
	const spc_t *spc = mdl->space;
	const uint64_t F = spc != nullptr ? spc->n : mdl->nftr;
	grd_t *grd = (grd_t *)xmalloc(sizeof(grd_t));
	grd->mdl = mdl;
	grd->dat = dat;
	grd->grd_st = (grd_st_t **)xmalloc(xmul(W, sizeof(grd_st_t *)));
	grd->hook = nullptr;
	grd->hookud = nullptr;
	grd->stop = nullptr;
	grd->urow = (uint64_t *)xmalloc(xmul(mdl->nobs / 64 + 1, sizeof(uint64_t)));
	grd->bnd = (uint32_t *)xmalloc(xmul(xadd(W, 1), sizeof(uint32_t)));
	grd->sidetk = 0;
	grd->nact = 0;
	grd->x = mdl->theta;
	grd->n = F;
	grd->sxobs = grd_sxfind(mdl, dat);
	grd->sxbig = grd->sxobs != UINT64_MAX ? xvm_new(xmul(mdl->nlbl, mdl->nlbl)) : nullptr;
	for (uint32_t w = 0; w < W; w++) {
		grd->grd_st[w] = grd_stnew(mdl, w == 0 ? g : xvm_new(F));
		grd->grd_st[w]->gclr = F;
		grd->grd_st[w]->wid = w;
		grd->grd_st[w]->urow = grd->urow;
		grd->grd_st[w]->space = spc;
		grd->grd_st[w]->dat = dat;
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
	xvm_free(grd->sxbig);
	xfree(grd);
}

} // extern "C"

namespace {

// The penalty norms of the weights, summed in index order: a chain of additions
// that one worker runs while the others take sequences.
// The same pass counts the nonzero weights.
struct grd_norms_t {
	const double *x;
	uint64_t F;
	double nl1, nl2;
	uint64_t act;
};

void grd_penorms(void *ud) {
	grd_norms_t *n = static_cast<grd_norms_t *>(ud);
	double s1 = 0.0, s2 = 0.0;
	uint64_t act = 0;
	for (uint64_t f = 0; f < n->F; f++) {
		s1 += fabs(n->x[f]);
		s2 += n->x[f] * n->x[f];
		act += n->x[f] != 0.0;
	}
	n->nl1 = s1;
	n->nl2 = s2;
	n->act = act;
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
	const dat_t *dat = grd->dat;
	std::vector<uint64_t> len(dat->nseq);
	for (uint32_t s = 0; s < dat->nseq; s++)
		len[s] = dat->seq[s]->len;
	mth_split(len.data(), dat->nseq, grd->mdl->opt->nthread, grd->bnd);
}

// The exponentials of the shared bigram block at the current weights, or NULL (the exact path
// for every sequence) when there is none or a weight lies where the exponential clamps.
const double *grd_sxprepare(grd_t *grd) {
	if (grd->sxbig == nullptr)
		return nullptr;
	const mdl_t *mdl = grd->mdl;
	const uint64_t YY = (uint64_t)mdl->nlbl * mdl->nlbl;
	const double *b = mdl->theta + mdl->boff[grd->sxobs];
	double lo = b[0], hi = b[0];
	for (uint64_t i = 0; i < YY; i++) {
		lo = b[i] < lo ? b[i] : lo;
		hi = b[i] > hi ? b[i] : hi;
	}
	if (!(lo > -kXvmExpHi && hi < kXvmExpHi))
		return nullptr;
	xvm_expma(grd->sxbig, b, 0.0, YY);
	for (uint32_t w = 0; w < grd->mdl->opt->nthread; w++) {
		grd->grd_st[w]->sxlo = lo;
		grd->grd_st[w]->sxhi = hi;
	}
	return grd->sxbig;
}

} // namespace

extern "C" {

double grd_gradient(grd_t *grd) {
	const mdl_t *mdl = grd->mdl;
	const opt_t *opt = mdl->opt;
	const uint32_t W = opt->nthread;
	const uint64_t F = grd->n;
	const double *x = grd->x;
	double *g = grd->grd_st[0]->g;
	if (mdl->space != nullptr)
		spc_scatter(mdl->space, grd->mdl, x);
	grd_markrows(grd);
	const double *sxbig = grd_sxprepare(grd);
	grd_norms_t norms{x, F, 0.0, 0.0, 0};
	grd->sidetk = 0;
	for (uint32_t w = 0; w < W; w++) {
		grd->grd_st[w]->hook = grd->hook;
		grd->grd_st[w]->hookud = grd->hookud;
		grd->grd_st[w]->stop = grd->stop;
		grd->grd_st[w]->side = grd_penorms;
		grd->grd_st[w]->sideud = &norms;
		grd->grd_st[w]->sidetk = &grd->sidetk;
		grd->grd_st[w]->sxbig = sxbig;
		grd->grd_st[w]->sxobs = grd->sxobs;
	}
	grd_shares(grd);
	// Each worker clears its own vector, the caller's included, before its first sequence.
	mth_spawnsplit(grd_worker, W, (void **)grd->grd_st, grd->bnd, opt->jobsize);
	for (uint32_t w = 0; w < W; w++)
		grd->grd_st[w]->side = nullptr;
	if (grd->stop != nullptr && grd->stop->load())
		return -1.0;
	grd->nact = norms.act;
	double fx = grd->grd_st[0]->lloss;
	for (uint32_t w = 1; w < W; w++)
		fx += grd->grd_st[w]->lloss;
	const bool clip = opt->lbfgs.clip;
	const double rho1 = opt->rho1, rho2 = opt->rho2;
	// The private vectors are folded in and the penalty added on all threads.
	mth_each(W, F, [&](uint64_t lo, uint64_t hi) {
		XVM_LANES({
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
