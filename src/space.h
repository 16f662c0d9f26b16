// The feature space of a training run: the observations the frequency cut-off keeps, and the
// features the trainers may make non-zero when only seen pairs are features.
#pragma once

#include "model.h"
#include "reader.h"
#include "sequence.h"

extern "C" {

// The kept features of a model, a subset of its index in increasing index order, numbered
// 0 .. n-1 (the indices of the trainers' vectors). Those of observation o's unigram block are
// first[2o] .. first[2o+1]-1, those of its bigram block first[2o+1] .. first[2o+2]-1; at[j]
// is feature j's place in its block: y in a unigram block, yp * Y + y in a bigram one, so
// its weight is theta[uoff[o] + at[j]] or theta[boff[o] + at[j]].
typedef struct spc_s {
	uint64_t nobs;   // O
	uint64_t n;      // number of kept features
	uint64_t *first; // [2 O + 1]
	uint32_t *at;    // [n]
} spc_t;

// v[i] summed over the parts of a training set spread over several processes, the same
// on each; NULL for a training set held whole.
typedef void (*spc_sum_t)(double *v, uint64_t n);

// Drops every observation from identifier `keep` on that occurs at fewer than minfreq
// positions of dat (counted over every part, through sum): a new observation database
// without them replaces the reader's, identifiers stay in the same order, and the
// sequences of dat forget them. Returns how many were dropped.
TARVIK_API uint64_t spc_cutoff(rdr_t *rdr, dat_t *dat, uint64_t keep, uint32_t minfreq,
                               spc_sum_t sum);

// The features of a synchronised model that occur in its training data dat (in any part,
// through sum): (o, y) for each unigram observation o at a position labelled y, and
// (o, yp, y) for each bigram observation at a position labelled y after one labelled yp.
TARVIK_API spc_t *spc_seen(const mdl_t *mdl, const dat_t *dat, spc_sum_t sum);
// spc_seen, keeping besides every unigram feature when allu is set and every bigram feature
// when allb is set.
TARVIK_API spc_t *spc_select(const mdl_t *mdl, const dat_t *dat, spc_sum_t sum, bool allu,
                             bool allb);
TARVIK_API void spc_free(spc_t *spc);

// Sets every weight of the model that is not kept to 0.
TARVIK_API void spc_clear(const spc_t *spc, mdl_t *mdl);
// theta[kept j] = x[j]; the other weights are left as they are.
TARVIK_API void spc_scatter(const spc_t *spc, mdl_t *mdl, const double *x);
// x[j] = theta[kept j].
TARVIK_API void spc_gather(const spc_t *spc, const mdl_t *mdl, double *x);

} // extern "C"

using spc_ptr = std::unique_ptr<spc_t, free_with<spc_free>>;

// The kept feature of place `at` in the block of observation o (bigram block when bi), or
// UINT64_MAX when that feature is not kept.
inline uint64_t spc_find(const spc_t *spc, uint64_t o, bool bi, uint32_t at) {
	const uint64_t lo = spc->first[2 * o + bi], hi = spc->first[2 * o + bi + 1];
	if (lo == hi)
		return UINT64_MAX;
	// A block that keeps every place up to `at` holds it at its own place.
	if (at < hi - lo && spc->at[lo + at] == at)
		return lo + at;
	// The last place not after `at` lies in [b, b + n): halving without a branch to
	// mispredict, since the kept labels of an observation follow no pattern.
	uint64_t b = lo;
	for (uint64_t n = hi - lo; n > 1; n -= n / 2)
		b = spc->at[b + n / 2] <= at ? b + n / 2 : b;
	return spc->at[b] == at ? b : UINT64_MAX;
}

// The dense index of kept feature j of observation o's block (bigram when bi).
inline uint64_t spc_dense(const spc_t *spc, const mdl_t *mdl, uint64_t o, bool bi, uint64_t j) {
	return (bi ? mdl->boff[o] : mdl->uoff[o]) + spc->at[j];
}

// Sets v[d] to 0 for every place d of o's block (bigram when bi, of width places) whose
// feature is not kept.
inline void spc_zeroblock(const spc_t *spc, uint64_t o, bool bi, double *v, uint64_t width) {
	uint64_t j = spc->first[2 * o + bi];
	const uint64_t hi = spc->first[2 * o + bi + 1];
	for (uint64_t d = 0; d < width; d++) {
		if (j < hi && spc->at[j] == d)
			j++;
		else
			v[d] = 0.0;
	}
}
