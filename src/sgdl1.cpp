// Stochastic gradient descent with cumulative l1 penalty: one sequence per step, lazy
// updates restricted to the observations of that sequence.
#include "sgdl1.h"

#include <math.h>

#include <memory>
#include <random>
#include <vector>

#include "gradient.h"
#include "progress.h"
#include "space.h"
#include "vmath.h"

namespace {

constexpr uint64_t SGD_END = UINT64_MAX;

// Distinct unigram and bigram observations of one sequence, in order of first occurrence,
// each list ended by SGD_END.
typedef struct sgd_idx_s {
	uint64_t *uobs;
	uint64_t *bobs;
} sgd_idx_t;

using vec_t = xvm_ptr;

// Owns the per-sequence index so that every exit path releases it.
struct sgd_index {
	std::vector<sgd_idx_t> idx;
	~sgd_index() {
		for (sgd_idx_t &e : idx) {
			free(e.uobs);
			free(e.bobs);
		}
	}
};

uint64_t *sgd_copylist(const std::vector<uint64_t> &lst) {
	const uint64_t n = lst.size() + 1;
	uint64_t *res = (uint64_t *)xmalloc(xmul(n, sizeof(uint64_t)));
	for (uint64_t i = 0; i + 1 < n; i++)
		res[i] = lst[i];
	res[n - 1] = SGD_END;
	return res;
}

// The lists follow the positions' own counts, so raw features of any number fit. A mark per
// observation (last sequence that listed it) replaces the linear search of the list built so
// far; the resulting order is the same.
void sgd_buildidx(const mdl_t *mdl, const dat_t *dat, sgd_index &index) {
	const uint64_t O = mdl->nobs;
	std::vector<uint32_t> umark(O, UINT32_MAX), bmark(O, UINT32_MAX);
	std::vector<uint64_t> ulst, blst;
	index.idx.assign(dat->nseq, sgd_idx_t{nullptr, nullptr});
	for (uint32_t s = 0; s < dat->nseq; s++) {
		const seq_t *seq = dat->seq[s];
		ulst.clear();
		blst.clear();
		for (uint32_t t = 0; t < seq->len; t++) {
			const pos_t *pos = &seq->pos[t];
			for (uint32_t n = 0; n < pos->ucnt; n++) {
				const uint64_t o = pos->uobs[n];
				if (umark[o] != s) {
					umark[o] = s;
					ulst.push_back(o);
				}
			}
			for (uint32_t n = 0; n < pos->bcnt; n++) {
				const uint64_t o = pos->bobs[n];
				if (bmark[o] != s) {
					bmark[o] = s;
					blst.push_back(o);
				}
			}
		}
		index.idx[s].uobs = sgd_copylist(ulst);
		index.idx[s].bobs = sgd_copylist(blst);
	}
}

// Gradient step on w[f], then the pull toward zero by the penalty still owed (u - q[f] in
// absolute terms), which stops at zero instead of crossing it.
inline void sgd_update(double *w, double *g, double *q, uint64_t f, double nk, double u) {
	w[f] = w[f] - nk * g[f];
	const double z = w[f];
	if (z > 0.0) {
		const double v = z - (u + q[f]);
		w[f] = v > 0.0 ? v : 0.0;
	} else if (z < 0.0) {
		const double v = z + (u - q[f]);
		w[f] = v > 0.0 ? 0.0 : v;
	}
	q[f] = q[f] + (w[f] - z);
	g[f] = 0.0;
}

// sgd_update over the kept features of o's block (bigram when bi) of width places from
// base; the others keep their weight of 0 and only have their gradient cleared.
void sgd_kept(const spc_t *spc, uint64_t o, bool bi, double *w, double *g, double *q,
              uint64_t base, uint64_t width, double nk, double u) {
	uint64_t j = spc->first[2 * o + bi];
	const uint64_t hi = spc->first[2 * o + bi + 1];
	for (uint64_t d = 0; d < width; d++) {
		if (j < hi && spc->at[j] == d) {
			sgd_update(w, g, q, base + d, nk, u);
			j++;
		} else {
			g[base + d] = 0.0;
		}
	}
}

} // namespace

extern "C" {

void trn_sgdl1(mdl_t *mdl, uit_run_t *run) {
	const opt_t *opt = mdl->opt;
	const uint32_t Y = mdl->nlbl;
	const uint64_t YY = (uint64_t)Y * Y;
	const uint64_t F = mdl->nftr;
	const dat_t *dat = run->train;
	const uint32_t S = dat->nseq;
	const uint32_t K = opt->maxiter;
	const double eta0 = opt->sgdl1.eta0, alpha = opt->sgdl1.alpha, rho1 = opt->rho1;
	double *w = mdl->theta;
	const spc_t *spc = mdl->space;

	info("    - Build the index\n");
	sgd_index index;
	sgd_buildidx(mdl, dat, index);
	info("      Done\n");

	std::vector<uint32_t> perm(S);
	for (uint32_t s = 0; s < S; s++)
		perm[s] = s;
	vec_t gv(xvm_new(F)), qv(xvm_new(F));
	double *g = gv.get(), *q = qv.get();
	for (uint64_t f = 0; f < F; f++)
		g[f] = q[f] = 0.0;
	double u = 0.0;
	grd_st_ptr grd_st(grd_stnew(mdl, g));
	// Fixed seed and raw 32-bit draws: the same visiting order on every platform and run.
	std::mt19937 rng;
	uint32_t i = 0;

	for (uint32_t k = 0; k < K && !run->stop; k++) {
		// S random transpositions of the previous order, not a uniform shuffle.
		for (uint32_t n = 0; n < S; n++) {
			const uint32_t a = (uint32_t)rng() % S;
			const uint32_t b = (uint32_t)rng() % S;
			const uint32_t tmp = perm[a];
			perm[a] = perm[b];
			perm[b] = tmp;
		}
		for (uint32_t sp = 0; sp < S && !run->stop; sp++, i++) {
			const uint32_t s = perm[sp];
			grd_dospl(grd_st.get(), dat->seq[s]);
			// nk = eta0 * alpha^(i/S): one factor alpha per epoch's worth of steps.
			const double nk = eta0 * pow(alpha, (double)i / (double)S);
			u = u + nk * rho1 / S;
			const sgd_idx_t *idx = &index.idx[s];
			if (spc != nullptr) {
				for (const uint64_t *o = idx->uobs; *o != SGD_END; o++)
					sgd_kept(spc, *o, false, w, g, q, mdl->uoff[*o], Y, nk, u);
				for (const uint64_t *o = idx->bobs; *o != SGD_END; o++)
					sgd_kept(spc, *o, true, w, g, q, mdl->boff[*o], YY, nk, u);
				continue;
			}
			for (const uint64_t *o = idx->uobs; *o != SGD_END; o++)
				for (uint32_t y = 0; y < Y; y++)
					sgd_update(w, g, q, mdl->uoff[*o] + y, nk, u);
			for (const uint64_t *o = idx->bobs; *o != SGD_END; o++)
				for (uint64_t d = 0; d < YY; d++)
					sgd_update(w, g, q, mdl->boff[*o] + d, nk, u);
		}
		if (run->stop)
			break;
		if (!uit_progress(mdl, run, k + 1, -1.0))
			break;
	}
}

} // extern "C"
