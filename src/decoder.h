// Score tables, Viterbi and n-best decoding, and evaluation.
#pragma once

#include "constrain.h"
#include "model.h"
#include "sequence.h"
#include "thread.h"

extern "C" {

typedef struct eval_s {
	mdl_t *mdl;
	const dat_t *dat;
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

// Decoding under constraints: forbidden starts, transitions and ends are excluded exactly,
// in the log domain (the logs of the entries for the multiplicative scorings); sc and psc
// are reported in the scoring's own terms. tag_cviterbi is tag_viterbi with cst NULL and
// returns false when no labelling keeps the constraints (out is then meaningless).
TARVIK_API bool tag_cviterbi(mdl_t *mdl, const cst_t *cst, const seq_t *seq, uint32_t *out,
                             double *sc, double *psc);
// The best labellings that keep the constraints (all of them with cst NULL), at most N:
// returns how many were written into paths 0.. of out, sc and psc (laid out as
// tag_nbviterbi's), 0 when none; no path of filler slots is given.
TARVIK_API uint32_t tag_cnbviterbi(mdl_t *mdl, const cst_t *cst, const seq_t *seq, uint32_t N,
                                   uint32_t *out, double *sc, double *psc);
// marg[t][y]: the posterior probability of label y at t among the labellings that keep the
// constraints (all with cst NULL), under the model's distribution of labellings (crf and
// maxent: exp of the plain scores; memm: product of the local probabilities); false when
// no labelling keeps them.
TARVIK_API bool tag_cmarginals(mdl_t *mdl, const cst_t *cst, const seq_t *seq, double *marg);
// log Z, the log of the sum over the labellings that keep the constraints (all with cst
// NULL) of their unnormalised probabilities; -inf when there is none. With out, prob[n]
// receives the probability of labelling n of the N in out (entry [t][n] at t * N + n), 0
// for one the constraints forbid.
TARVIK_API double tag_logz(mdl_t *mdl, const cst_t *cst, const seq_t *seq, const uint32_t *out,
                           uint32_t N, double *prob);
// One observation's part in the score of a label at a position: its weight for the label
// (after the previous label, for a bigram observation) times its value.
typedef struct tag_contrib_s {
	uint64_t obs;
	uint32_t bigram; // 1 for a bigram observation
	double w;
} tag_contrib_t;
// The parts of the score of label y after yp (not read at t = 0) at position t of seq that
// are not zero, into res (room for the position's ucnt + bcnt entries); returns their
// count: up to K unigram observations by decreasing magnitude (the earlier in the list
// first among equals), then every bigram observation in list order. With K at least the
// count of unigram observations they add up to the entry of the plain scores, summed in
// list order, the unigram ones first.
TARVIK_API uint32_t tag_explain(const mdl_t *mdl, const seq_t *seq, uint32_t t, uint32_t yp,
                                uint32_t y, uint32_t K, tag_contrib_t *res);
// Decodes every sequence of dat with the model's weights and gives the token and sequence
// error rates, in percent.
TARVIK_API void tag_eval(mdl_t *mdl, const dat_t *dat, double *te, double *se);
TARVIK_API void tag_evalsub(job_t *job, uint32_t id, uint32_t cnt, void *eval);
// One sequence of tag_eval: decodes it as tag_eval does, from psi when not NULL (its table
// of plain scores, sct_fill's, already formed by the caller; left aside for the models and
// options that decode other scores), and adds its counts to ev.
TARVIK_API void tag_evalseq(mdl_t *mdl, const seq_t *seq, const double *psi, eval_t *ev);
// Bytes of working memory tag_viterbi (N = 1) or tag_nbviterbi needs for T positions, Y
// labels and N paths, at most.
uint64_t tag_workbytes(uint64_t T, uint64_t Y, uint64_t N);
// tag_eval's counts, before they become rates.
void tag_evalcount(mdl_t *mdl, const dat_t *dat, eval_t *all);
// Adds the counts of part to ev.
void tag_evaladd(eval_t *ev, const eval_t *part);
// The token and sequence error rates of the counts, in percent.
void tag_evalrates(const eval_t *ev, double *te, double *se);

}  // extern "C"

