// The training run: the batch trainers on the objective contract, fed with the gradient
// of the training set, and watched by the progress module.
#pragma once

#include "model.h"
#include "progress.h"

extern "C" {

// The trainers of the algorithm list: theta trained in place over run->train, until the
// run's stop request at the latest.
TARVIK_API void trn_lbfgs(mdl_t *mdl, uit_run_t *run);
TARVIK_API void trn_rprop(mdl_t *mdl, uit_run_t *run);

// The bytes of the vectors of n weights that the batch trainer named by mdl's options
// allocates with its gradient workers (0 for the others): the optimizer's and the private
// gradients of all workers but the first.
TARVIK_API uint64_t trn_workbytes(const mdl_t *mdl, uint64_t n);

}  // extern "C"
