// Potentials, forward-backward, per-sequence objective and the parallel gradient.
#pragma once

#include "decoder.h"
#include "model.h"
#include "sequence.h"
#include "thread.h"

extern "C" {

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
	uint32_t evl;  // gradient workers also decode each sequence as tag_eval would
	uint32_t evpend; // the current sequence is still to be decoded
	eval_t ev;       // what that decoding counted
	void (*side)(void *ud); // work for one gradient worker, the first to finish its share
	void *sideud;
	uint32_t *sidetk;       // shared by the workers: set once one of them has taken side
	// Bit o set when the unigram row of observation o holds a weight other than +0;
	// rows of +0 add nothing to a score and are not read. NULL: read every row.
	const uint64_t *urow;
} grd_st_t;

typedef struct grd_s {
	mdl_t *mdl;
	grd_st_t **grd_st;
	uint32_t evl; // grd_gradient also evaluates the training set at the same weights, into ev
	eval_t ev;
	void (*side)(void *ud); // caller's work for one worker to run beside the sequences
	void *sideud;
	uint64_t *urow; // the workers' grd_st_t urow, found again for every gradient
	uint32_t *bnd;  // [W + 1] fixed shares of the training sequences, one per worker
	uint32_t sidetk;
} grd_t;

TARVIK_API grd_st_t *grd_stnew(mdl_t *mdl, double *g);
TARVIK_API void grd_stfree(grd_st_t *grd_st);
TARVIK_API void grd_stcheck(grd_st_t *grd_st, uint32_t len);

TARVIK_API void grd_fldopsi(grd_st_t *grd_st, const seq_t *seq);
TARVIK_API void grd_spdopsi(grd_st_t *grd_st, const seq_t *seq);
TARVIK_API void grd_flfwdbwd(grd_st_t *grd_st, const seq_t *seq);
TARVIK_API void grd_spfwdbwd(grd_st_t *grd_st, const seq_t *seq);

TARVIK_API void grd_flupgrad(grd_st_t *grd_st, const seq_t *seq);
TARVIK_API void grd_spupgrad(grd_st_t *grd_st, const seq_t *seq);
TARVIK_API void grd_subemp(grd_st_t *grd_st, const seq_t *seq);
TARVIK_API void grd_logloss(grd_st_t *grd_st, const seq_t *seq);
TARVIK_API void grd_docrf(grd_st_t *grd_st, const seq_t *seq);
TARVIK_API void grd_domaxent(grd_st_t *grd_st, const seq_t *seq);
TARVIK_API void grd_domemm(grd_st_t *grd_st, const seq_t *seq);
TARVIK_API void grd_dospl(grd_st_t *grd_st, const seq_t *seq);
TARVIK_API void atm_inc(double *value, double inc);

TARVIK_API grd_t *grd_new(mdl_t *mdl, double *g);
TARVIK_API void grd_free(grd_t *grd);
TARVIK_API double grd_gradient(grd_t *grd);

} // extern "C"

using grd_ptr = std::unique_ptr<grd_t, free_with<grd_free>>;
using grd_st_ptr = std::unique_ptr<grd_st_t, free_with<grd_stfree>>;
