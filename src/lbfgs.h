// L-BFGS, and its orthant-wise variant (OWL-QN) when an l1 penalty is set, over the
// objective contract.
#pragma once

#include <stdio.h>

#include "objective.h"
#include "thread.h"

extern "C" {

typedef struct lbfgs_opt_s {
	uint32_t maxiter; // K, iterations at most
	uint32_t objwin;  // C, width of the objective window
	uint32_t histsz;  // M, correction pairs kept
	uint32_t maxls;   // trials of one line search at most
	uint32_t nthread; // workers of the vector passes
	double rho1;      // l1 penalty: f holds rho1 |x|_1, g does not
	double stopeps;   // the objective window's relative change
	uint32_t search;  // the line search without l1: its place in lbfgs_searches
} lbfgs_opt_t;

// The names of the line searches: the default (backtracking under the Wolfe conditions),
// More and Thuente's, backtracking on sufficient decrease alone, and backtracking under the
// strong Wolfe conditions. With l1 the search is always the default's projected one.
TARVIK_API extern const char *const lbfgs_searches[4];

// Bytes of the vectors lbfgs_run allocates for n weights.
TARVIK_API uint64_t lbfgs_workbytes(const lbfgs_opt_t *opt, uint64_t n);

// Minimises obj from x, in place: on return x is the last accepted point. mon->step is
// called once per accepted iteration, at the point of the last evaluation. rstate, when
// not NULL, is a state file (named rname in errors) restoring the history; sstate, when
// not NULL, receives the state at the end. False when writing sstate failed (errno set).
TARVIK_API bool lbfgs_run(const obj_t *obj, const mon_t *mon, const lbfgs_opt_t *opt, double *x,
                          FILE *rstate, const char *rname, FILE *sstate);

}  // extern "C"
