// The training run: the batch trainers on the objective contract, fed with the gradient
// of the training set, and watched by the progress module.
#pragma once

#include "model.h"

extern "C" {

// The trainers of the algorithm list: theta trained in place over mdl->train.
TARVIK_API void trn_lbfgs(mdl_t *mdl);
TARVIK_API void trn_rprop(mdl_t *mdl);

// The bytes that training mdl with the algorithm of its options holds in vectors of the
// weights' size: the weights, the private gradients of the workers and the optimizer's.
TARVIK_API uint64_t trn_workbytes(const mdl_t *mdl);

}  // extern "C"
