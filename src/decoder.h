// Score tables, Viterbi and n-best decoding, and evaluation.
#pragma once

#include "model.h"
#include "sequence.h"
#include "thread.h"

extern "C" {

typedef struct eval_s {
	mdl_t *mdl;
	dat_t *dat;
	uint64_t tcnt;
	uint64_t terr;
	uint64_t scnt;
	uint64_t serr;
} eval_t;

// Score producers: fill vpsi[t][yp][y] and return the combination mode
// (0: log-domain, sum along a path; 1: probabilities, product).
TARVIK_API int tag_expsc(mdl_t *mdl, const seq_t *seq, double *vpsi);
TARVIK_API int tag_memmsc(mdl_t *mdl, const seq_t *seq, double *vpsi);
TARVIK_API int tag_postsc(mdl_t *mdl, const seq_t *seq, double *vpsi);
TARVIK_API void tag_forced(mdl_t *mdl, const seq_t *seq, double *vpsi, int op);

TARVIK_API void tag_viterbi(mdl_t *mdl, const seq_t *seq, uint32_t *out, double *sc, double *psc);
TARVIK_API void tag_nbviterbi(mdl_t *mdl, const seq_t *seq, uint32_t N, uint32_t *out, double *sc,
                              double *psc);

// marg[t][y], T x Y: the probability of label y at position t. crf: the posterior of the
// forward-backward pass; memm: the local distribution given the previous label of the path
// out; maxent: the local distribution of the unigram weights.
TARVIK_API void tag_marginals(mdl_t *mdl, const seq_t *seq, const uint32_t *out, double *marg);
TARVIK_API void tag_eval(mdl_t *mdl, double *te, double *se);
TARVIK_API void tag_evalsub(job_t *job, uint32_t id, uint32_t cnt, void *eval);
// One sequence of tag_eval: decodes it as tag_eval does, from psi when not NULL (its table
// of plain scores, sct_fill's, already formed by the caller; left aside for the models and
// options that decode other scores), and adds its counts to ev.
TARVIK_API void tag_evalseq(mdl_t *mdl, const seq_t *seq, const double *psi, eval_t *ev);
// Bytes of working memory tag_viterbi (N = 1) or tag_nbviterbi needs for T positions, Y
// labels and N paths, at most.
uint64_t tag_workbytes(uint64_t T, uint64_t Y, uint64_t N);
// tag_eval's counts, before they become rates.
void tag_evalcount(mdl_t *mdl, eval_t *all);
// Adds the counts of part to ev.
void tag_evaladd(eval_t *ev, const eval_t *part);
// The token and sequence error rates of the counts, in percent.
void tag_evalrates(const eval_t *ev, double *te, double *se);

}  // extern "C"
