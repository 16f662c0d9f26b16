// Stochastic gradient descent with cumulative l1 penalty.
#pragma once

#include "model.h"
#include "progress.h"

extern "C" {

// Trains theta in place over run->train, stopping at the run's request.
TARVIK_API void trn_sgdl1(mdl_t *mdl, uit_run_t *run);

}  // extern "C"
