// Potentials and scaled forward-backward over a sequence's score table: the per-sequence
// state that the gradient, the posterior scores and coordinate descent share.
#pragma once

#include <atomic>

#include "model.h"
#include "sequence.h"

extern "C" {

// Called by a gradient worker for each sequence, on the worker's thread, once the sequence's
// terms are in: wid is the worker's index (below nthread), psi the sequence's table of plain
// scores (sct_fill's) when the objective formed one, else NULL.
typedef void (*grd_hook_t)(void *ud, uint32_t wid, const seq_t *seq, const double *psi);

typedef struct grd_st_s {
	mdl_t *mdl;
	uint32_t len;     // sequence length the buffers are sized for; 0 when none held
	double *g;        // gradient to add into; NULL for pure inference
	double lloss;     // running negative log-likelihood
	double *psi;      // dense [t][yp][y]; sparse: listed transition values
	double *psiuni;   // sparse: [t][y]
	uint32_t *psiyp;  // sparse: previous label of each listed transition
	uint32_t *psiidx; // sparse: [t][y] cumulative counts
	uint32_t *psioff; // sparse: first listed transition of t
	double *alpha;    // [t][y]
	double *beta;     // [t][y]
	double *scale;    // [t]
	double *unorm;    // [t]
	double *bnorm;    // [t]
	uint32_t first;
	uint32_t last;
	double *scr;   // Y*Y + Y scratch: transition table and one row, held with the buffers
	uint64_t gclr; // entries of g a gradient worker clears before its first sequence, else 0
	uint32_t wid;  // index of the gradient worker owning this state
	grd_hook_t hook; // grd_gradient's per-sequence hook, NULL for none
	void *hookud;
	uint32_t hookpend; // the hook is still to be called for the current sequence
	void (*side)(void *ud); // the penalty norms, for the first worker to finish its share
	void *sideud;
	uint32_t *sidetk;       // shared by the workers: set once one of them has taken side
	const std::atomic<bool> *stop; // raised: take no further sequence
	const dat_t *dat;              // the sequences a gradient worker takes
	// Bit o set when the unigram row of observation o holds a weight other than +0;
	// rows of +0 add nothing to a score and are not read. NULL: read every row.
	const uint64_t *urow;
	// Kept features (spc_t, space.h) when g holds only those, in their order; NULL when g
	// holds every feature.
	const struct spc_s *space;
	// exp of the bigram block of observation sxobs, for the factored potentials of
	// grd_sxfwdbwd; NULL when they are not in use.
	const double *sxbig;
	uint64_t sxobs;
	double sxlo, sxhi; // the least and the greatest bigram sum of that block
	double *sxu;       // [t][y] unigram sums, held with the buffers when option splitexp is set
} grd_st_t;

TARVIK_API grd_st_t *grd_stnew(mdl_t *mdl, double *g);
TARVIK_API void grd_stfree(grd_st_t *grd_st);
TARVIK_API void grd_stcheck(grd_st_t *grd_st, uint32_t len);

TARVIK_API void grd_fldopsi(grd_st_t *grd_st, const seq_t *seq);
TARVIK_API void grd_spdopsi(grd_st_t *grd_st, const seq_t *seq);
TARVIK_API void grd_flfwdbwd(grd_st_t *grd_st, const seq_t *seq);
TARVIK_API void grd_spfwdbwd(grd_st_t *grd_st, const seq_t *seq);
// Forward-backward over factored potentials psi[t][yp][y] = exp(u[t][y]) * sxbig[yp][y], with
// u in sxu and exp(u) in psi, both as [t][y]: Y exponentials per position instead of Y*Y, at the price of a
// different rounding than exp(u + b). Only for sequences whose every position after the first
// has the single bigram observation sxobs; false, with the results unset, for any other, or
// when a u or a u + b lies outside the range where the vectorised exponential is not clamped
// (there exp(u) * exp(b) and exp(u + b) differ by more than rounding).
bool grd_sxfwdbwd(grd_st_t *grd_st, const seq_t *seq);

} // extern "C"

using grd_st_ptr = std::unique_ptr<grd_st_t, free_with<grd_stfree>>;
