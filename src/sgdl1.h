// Stochastic gradient descent with cumulative l1 penalty.
#pragma once

#include "model.h"

extern "C" {

TARVIK_API void trn_sgdl1(mdl_t *mdl);

}  // extern "C"
