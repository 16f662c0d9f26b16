// Resilient propagation (rprop, rprop+, rprop-) over the objective contract.
#pragma once

#include <stdio.h>

#include "objective.h"
#include "thread.h"

extern "C" {

typedef struct rprop_opt_s {
	uint32_t maxiter; // iterations at most
	uint32_t nthread; // workers of the update, 0 taken as 1
	bool backtrack;   // rprop and rprop+: a step whose gradient flips sign is taken back
	bool cutoff;      // with rho1: the alternate projection onto zero
	double rho1;      // l1 penalty: f holds rho1 |x|_1, g does not
	double stpmin, stpmax, stpinc, stpdec;
} rprop_opt_t;

// Bytes of the vectors rprop_run allocates for n weights.
TARVIK_API uint64_t rprop_workbytes(const rprop_opt_t *opt, uint64_t n);

// Minimises obj from x, in place. mon->step is called after each update, at the new x
// (which was not evaluated) with the objective of the point before it. rstate, when not
// NULL, is a state file (named rname in errors) restoring the steps; sstate, when not
// NULL, receives the state at the end. False when writing sstate failed (errno set).
TARVIK_API bool rprop_run(const obj_t *obj, const mon_t *mon, const rprop_opt_t *opt, double *x,
                          FILE *rstate, const char *rname, FILE *sstate);

// Per-weight update of one worker over its slice of the weights; st is the run's state.
TARVIK_API void trn_rpropsub(job_t *job, uint32_t id, uint32_t cnt, void *st);

}  // extern "C"
