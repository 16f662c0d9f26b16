// The per-sequence objectives and the parallel gradient: the objective of every trainer.
#pragma once

#include <atomic>

#include "lattice.h"
#include "model.h"
#include "sequence.h"
#include "thread.h"

extern "C" {

// The objective of a trainer: f(x) and its gradient over the training set, x being the
// model's weights and the gradient written into the vector given to grd_new.
typedef struct grd_s {
	mdl_t *mdl;
	const dat_t *dat; // the training sequences
	grd_st_t **grd_st;
	grd_hook_t hook; // called for every training sequence, NULL for none
	void *hookud;
	// When it is raised the workers stop taking sequences and grd_gradient returns -1, its
	// gradient a partial sum. NULL: never.
	const std::atomic<bool> *stop;
	uint64_t *urow; // the workers' grd_st_t urow, found again for every gradient
	uint32_t *bnd;  // [W + 1] fixed shares of the training sequences, one per worker
	uint32_t sidetk; // the workers' grd_st_t sidetk
	uint64_t nact;   // nonzero weights at the last complete gradient
	// The point and the length of g: the model's weights and its feature count, or with a
	// feature space (mdl->space) the kept weights, which are put into the model's first.
	const double *x;
	uint64_t n;
	// With option splitexp: the bigram observation shared by the training sequences' positions
	// and the exponentials of its block, refreshed per gradient; NULL when there is none.
	uint64_t sxobs;
	double *sxbig;
} grd_t;

TARVIK_API void grd_flupgrad(grd_st_t *grd_st, const seq_t *seq);
TARVIK_API void grd_spupgrad(grd_st_t *grd_st, const seq_t *seq);
TARVIK_API void grd_subemp(grd_st_t *grd_st, const seq_t *seq);
TARVIK_API void grd_logloss(grd_st_t *grd_st, const seq_t *seq);
TARVIK_API void grd_docrf(grd_st_t *grd_st, const seq_t *seq);
TARVIK_API void grd_domaxent(grd_st_t *grd_st, const seq_t *seq);
TARVIK_API void grd_domemm(grd_st_t *grd_st, const seq_t *seq);
TARVIK_API void grd_dospl(grd_st_t *grd_st, const seq_t *seq);
TARVIK_API void atm_inc(double *value, double inc);

// The objective over the sequences of dat, which must outlive it.
TARVIK_API grd_t *grd_new(mdl_t *mdl, const dat_t *dat, double *g);
TARVIK_API void grd_free(grd_t *grd);
// f(x) = sum over the training sequences of their negative log-likelihood
//        + rho1 * |x|_1 + rho2 / 2 * |x|^2, returned, with the gradient of all but the l1
// term in the vector given to grd_new; x is grd->x.
TARVIK_API double grd_gradient(grd_t *grd);

} // extern "C"

using grd_ptr = std::unique_ptr<grd_t, free_with<grd_free>>;
