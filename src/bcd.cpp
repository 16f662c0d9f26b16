// Blockwise coordinate descent: each observation's block of weights is replaced by the
// minimiser of a diagonal quadratic model of the loss plus the elastic-net penalty, computed
// only over the sequences and positions where the observation occurs.
#include "bcd.h"

#include <math.h>

#include <memory>
#include <vector>

#include "gradient.h"
#include "progress.h"
#include "space.h"
#include "vmath.h"

namespace {

// Block workspace.
typedef struct bcd_s {
	double *ugrd;     // [Y] gradient of the unigram block
	double *uhes;     // [Y] diagonal curvature of the unigram block
	double *bgrd;     // [Y*Y] gradient of the bigram block, [yp][y]
	double *bhes;     // [Y*Y] diagonal curvature of the bigram block
	uint32_t *actpos; // [mlen] active positions of the current sequence, increasing
	double *actval;   // [mlen] value of the observation at each (its count without values)
	uint32_t actcnt;
	grd_st_t *grd_st;
	double *pair; // [Y*Y] scratch pair marginals of one position (sparse path)
} bcd_t;

struct bcd_owner {
	bcd_t b{};
	~bcd_owner() {
		grd_stfree(b.grd_st);
		xvm_free(b.ugrd);
		xvm_free(b.uhes);
		xvm_free(b.bgrd);
		xvm_free(b.bhes);
		xvm_free(b.pair);
		free(b.actpos);
		free(b.actval);
	}
};

// Inverted index: for each observation, the increasing numbers of the sequences holding it.
struct bcd_index {
	std::vector<uint32_t> idx_cnt;
	std::vector<uint32_t *> idx_lst;
	~bcd_index() {
		for (uint32_t *l : idx_lst)
			free(l);
	}
};

inline double bcd_soft(double z, double r) {
	if (z > r)
		return z - r;
	if (z < -r)
		return z + r;
	return 0.0;
}

// Marks every observation of seq with s; calls fn(o) the first time o is met in seq.
template <typename Fn> void bcd_scanseq(const seq_t *seq, uint32_t s, uint32_t *lcl, Fn fn) {
	for (uint32_t t = 0; t < seq->len; t++) {
		const pos_t *pos = &seq->pos[t];
		for (uint32_t n = 0; n < pos->ucnt; n++)
			if (lcl[pos->uobs[n]] != s) {
				lcl[pos->uobs[n]] = s;
				fn(pos->uobs[n]);
			}
		for (uint32_t n = 0; n < pos->bcnt; n++)
			if (lcl[pos->bobs[n]] != s) {
				lcl[pos->bobs[n]] = s;
				fn(pos->bobs[n]);
			}
	}
}

// Two passes: count the sequences of each observation, then fill exact-size lists. Each
// observation is counted when first marked in a sequence, so a pass costs the data size
// rather than S*O, with the same counts.
void bcd_buildidx(const mdl_t *mdl, const dat_t *dat, bcd_index &index) {
	const uint64_t O = mdl->nobs;
	info("    - Build the index\n");
	info("        1/2 -- scan the sequences\n");
	std::vector<uint32_t> cnt(O, 0), lcl(O, UINT32_MAX);
	for (uint32_t s = 0; s < dat->nseq; s++)
		bcd_scanseq(dat->seq[s], s, lcl.data(), [&](uint64_t o) { cnt[o]++; });
	index.idx_cnt = cnt;
	index.idx_lst.assign(O, nullptr);
	for (uint64_t o = 0; o < O; o++)
		index.idx_lst[o] = (uint32_t *)xmalloc(xmul(cnt[o], sizeof(uint32_t)));
	info("        2/2 -- Populate the index\n");
	std::fill(cnt.begin(), cnt.end(), 0);
	std::fill(lcl.begin(), lcl.end(), UINT32_MAX);
	for (uint32_t s = 0; s < dat->nseq; s++)
		bcd_scanseq(dat->seq[s], s, lcl.data(),
		            [&](uint64_t o) { index.idx_lst[o][cnt[o]++] = s; });
	info("      Done\n");
}

bool bcd_haspos(const uint64_t *lst, uint32_t cnt, uint64_t o) {
	for (uint32_t n = 0; n < cnt; n++)
		if (lst[n] == o)
			return true;
	return false;
}

// The sum of the values of the occurrences of o among the unigram observations of pos, each
// counting 1 when pos has no values: an observation listed twice is one of value 2.
double bcd_posval(const pos_t *pos, uint64_t o) {
	double v = 0.0;
	for (uint32_t n = 0; n < pos->ucnt; n++)
		if (pos->uobs[n] == o)
			v += pos->uval != nullptr ? pos->uval[n] : 1.0;
	return v;
}

// Positions of seq where o occurs, in the lists its kind gives it; the forward-backward
// window is narrowed to them.
void bcd_actpos(const mdl_t *mdl, bcd_t *bcd, const seq_t *seq, uint64_t o) {
	const uint8_t kind = mdl->kind[o];
	bcd->actcnt = 0;
	for (uint32_t t = 0; t < seq->len; t++) {
		const pos_t *pos = &seq->pos[t];
		if (((kind & 1) && bcd_haspos(pos->uobs, pos->ucnt, o)) ||
		    ((kind & 2) && bcd_haspos(pos->bobs, pos->bcnt, o))) {
			bcd->actval[bcd->actcnt] = (kind & 1) ? bcd_posval(pos, o) : 1.0;
			bcd->actpos[bcd->actcnt++] = t;
		}
	}
	if (bcd->actcnt == 0)
		return;
	bcd->grd_st->first = bcd->actpos[0];
	bcd->grd_st->last = bcd->actpos[bcd->actcnt - 1];
}

// Unigram block: ugrd[y] += p_t(y), uhes[y] += p_t(y)(1 - p_t(y)) over the active positions,
// minus one at the true label of each; with values v, ugrd[y] += v p_t(y),
// uhes[y] += v^2 p_t(y)(1 - p_t(y)), minus v at the true label.
void bcd_unigradhes(const mdl_t *mdl, bcd_t *bcd, const seq_t *seq) {
	const uint32_t Y = mdl->nlbl;
	const grd_st_t *st = bcd->grd_st;
	for (uint32_t n = 0; n < bcd->actcnt; n++) {
		const uint32_t t = bcd->actpos[n];
		const double *alpha = st->alpha + (uint64_t)t * Y;
		const double *beta = st->beta + (uint64_t)t * Y;
		const double v = bcd->actval[n];
		if (seq->pos[t].uval != nullptr || v != 1.0) {
			for (uint32_t y = 0; y < Y; y++) {
				const double e = alpha[y] * beta[y] * st->unorm[t];
				bcd->ugrd[y] += v * e;
				bcd->uhes[y] += v * v * (e * (1.0 - e));
			}
			bcd->ugrd[seq->pos[t].lbl] -= v;
			continue;
		}
		for (uint32_t y = 0; y < Y; y++) {
			const double e = alpha[y] * beta[y] * st->unorm[t];
			bcd->ugrd[y] += e;
			bcd->uhes[y] += e * (1.0 - e);
		}
		bcd->ugrd[seq->pos[t].lbl] -= 1.0;
	}
}

// Bigram block from a filled table of pair marginals of position t.
void bcd_bigradhes(const mdl_t *mdl, bcd_t *bcd, const seq_t *seq, uint32_t t, const double *e) {
	const uint32_t Y = mdl->nlbl;
	const uint64_t YY = (uint64_t)Y * Y;
	for (uint64_t d = 0; d < YY; d++) {
		bcd->bgrd[d] += e[d];
		bcd->bhes[d] += e[d] * (1.0 - e[d]);
	}
	bcd->bgrd[(uint64_t)seq->pos[t - 1].lbl * Y + seq->pos[t].lbl] -= 1.0;
}

void bcd_flgradhes(const mdl_t *mdl, bcd_t *bcd, const seq_t *seq, uint64_t o) {
	const uint32_t Y = mdl->nlbl;
	const uint64_t YY = (uint64_t)Y * Y;
	const grd_st_t *st = bcd->grd_st;
	if (mdl->kind[o] & 1)
		bcd_unigradhes(mdl, bcd, seq);
	if (!(mdl->kind[o] & 2))
		return;
	for (uint32_t n = 0; n < bcd->actcnt; n++) {
		const uint32_t t = bcd->actpos[n];
		if (t == 0)
			continue;
		// p_t(yp, y) = alpha[t-1][yp] beta[t][y] psi[t][yp][y] bnorm[t]
		const double *alpha = st->alpha + (uint64_t)(t - 1) * Y;
		const double *beta = st->beta + (uint64_t)t * Y;
		const double *psi = st->psi + (uint64_t)t * YY;
		double *e = bcd->pair;
		for (uint32_t yp = 0; yp < Y; yp++)
			for (uint32_t y = 0; y < Y; y++) {
				const uint64_t d = (uint64_t)yp * Y + y;
				e[d] = alpha[yp] * beta[y] * psi[d] * st->bnorm[t];
			}
		bcd_bigradhes(mdl, bcd, seq, t, e);
	}
}

void bcd_spgradhes(const mdl_t *mdl, bcd_t *bcd, const seq_t *seq, uint64_t o) {
	const uint32_t Y = mdl->nlbl;
	const grd_st_t *st = bcd->grd_st;
	if (mdl->kind[o] & 1)
		bcd_unigradhes(mdl, bcd, seq);
	if (!(mdl->kind[o] & 2))
		return;
	for (uint32_t n = 0; n < bcd->actcnt; n++) {
		const uint32_t t = bcd->actpos[n];
		if (t == 0)
			continue;
		// Unlisted transitions have psi = psiuni; a listed one with value v has
		// psiuni * (1 + v), applied as e += e * v.
		const double *alpha = st->alpha + (uint64_t)(t - 1) * Y;
		const double *beta = st->beta + (uint64_t)t * Y;
		const double *psiuni = st->psiuni + (uint64_t)t * Y;
		double *e = bcd->pair;
		for (uint32_t yp = 0; yp < Y; yp++)
			for (uint32_t y = 0; y < Y; y++)
				e[(uint64_t)yp * Y + y] =
				    alpha[yp] * beta[y] * psiuni[y] * st->bnorm[t];
		const uint32_t *idx = st->psiidx + (uint64_t)t * Y;
		const uint32_t off = st->psioff[t];
		uint32_t k = 0, y = 0;
		while (k < idx[Y - 1]) {
			while (idx[y] <= k)
				y++;
			for (; k < idx[y]; k++) {
				const uint32_t yp = st->psiyp[off + k];
				const double v = st->psi[off + k];
				double *p = &e[(uint64_t)yp * Y + y];
				*p = *p + *p * v;
			}
		}
		bcd_bigradhes(mdl, bcd, seq, t, e);
	}
}

// New weights of one block from its gradient g and curvature h. The curvature is scaled so
// that no unpenalised coordinate step exceeds 1/kappa. A coordinate without curvature
// (h + rho2 = 0, e.g. an observation absent from the data with rho2 = 0) keeps its weight,
// and quotients that are not finite do not take part in the scale, so no NaN is written.
void bcd_update(const mdl_t *mdl, double *w, double *g, double *h, uint64_t N) {
	const double rho1 = mdl->opt->rho1, rho2 = mdl->opt->rho2, kappa = mdl->opt->bcd.kappa;
	double a = 1.0;
	for (uint64_t j = 0; j < N; j++) {
		const double r = fabs(g[j] / h[j]);
		if (isfinite(r) && r > a)
			a = r;
	}
	xvm_scale(h, h, a * kappa, N);
	for (uint64_t j = 0; j < N; j++) {
		const double den = h[j] + rho2;
		if (den == 0.0)
			continue;
		const double z = h[j] * w[j] - g[j];
		w[j] = bcd_soft(z, rho1) / den;
	}
}

} // namespace

extern "C" {

void trn_bcd(mdl_t *mdl, uit_run_t *run) {
	const opt_t *opt = mdl->opt;
	const uint32_t Y = mdl->nlbl;
	const uint64_t YY = (uint64_t)Y * Y;
	const uint64_t O = mdl->nobs;
	const uint32_t K = opt->maxiter;
	const dat_t *dat = run->train;

	bcd_index index;
	bcd_buildidx(mdl, dat, index);

	bcd_owner own;
	bcd_t *bcd = &own.b;
	bcd->ugrd = xvm_new(Y);
	bcd->uhes = xvm_new(Y);
	bcd->bgrd = xvm_new(YY);
	bcd->bhes = xvm_new(YY);
	bcd->pair = xvm_new(YY);
	bcd->actpos = (uint32_t *)xmalloc(xmul(dat->mlen ? dat->mlen : 1, sizeof(uint32_t)));
	bcd->actval = (double *)xmalloc(xmul(dat->mlen ? dat->mlen : 1, sizeof(double)));
	bcd->actcnt = 0;
	bcd->grd_st = grd_stnew(mdl, nullptr);

	for (uint32_t i = 1; i <= K && !run->stop; i++) {
		for (uint64_t o = 0; o < O; o++) {
			for (uint32_t y = 0; y < Y; y++)
				bcd->ugrd[y] = bcd->uhes[y] = 0.0;
			for (uint64_t d = 0; d < YY; d++)
				bcd->bgrd[d] = bcd->bhes[d] = 0.0;
			const uint32_t *lst = index.idx_lst[o];
			for (uint32_t n = 0; n < index.idx_cnt[o]; n++) {
				const seq_t *seq = dat->seq[lst[n]];
				bcd_actpos(mdl, bcd, seq, o);
				if (bcd->actcnt == 0)
					continue;
				grd_stcheck(bcd->grd_st, seq->len);
				if (opt->sparse) {
					grd_spdopsi(bcd->grd_st, seq);
					grd_spfwdbwd(bcd->grd_st, seq);
					bcd_spgradhes(mdl, bcd, seq, o);
				} else {
					grd_fldopsi(bcd->grd_st, seq);
					grd_flfwdbwd(bcd->grd_st, seq);
					bcd_flgradhes(mdl, bcd, seq, o);
				}
			}
			// A feature that is not kept has neither gradient nor curvature: its
			// weight stays 0 and takes no part in the block's scale.
			if (mdl->space != nullptr) {
				if (mdl->kind[o] & 1) {
					spc_zeroblock(mdl->space, o, false, bcd->ugrd, Y);
					spc_zeroblock(mdl->space, o, false, bcd->uhes, Y);
				}
				if (mdl->kind[o] & 2) {
					spc_zeroblock(mdl->space, o, true, bcd->bgrd, YY);
					spc_zeroblock(mdl->space, o, true, bcd->bhes, YY);
				}
			}
			if (mdl->kind[o] & 1)
				bcd_update(mdl, mdl->theta + mdl->uoff[o], bcd->ugrd, bcd->uhes, Y);
			if (mdl->kind[o] & 2)
				bcd_update(mdl, mdl->theta + mdl->boff[o], bcd->bgrd, bcd->bhes,
				           YY);
		}
		if (!uit_progress(mdl, run, i, -1.0))
			break;
	}
}

} // extern "C"
