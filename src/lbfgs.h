// L-BFGS / OWL-QN trainer.
#pragma once

#include "model.h"

extern "C" {

TARVIK_API void trn_lbfgs(mdl_t *mdl);

}  // extern "C"
