// Blockwise coordinate descent.
#pragma once

#include "model.h"
#include "progress.h"

extern "C" {

// Trains theta in place over run->train; a stop request of the run is seen between passes.
TARVIK_API void trn_bcd(mdl_t *mdl, uit_run_t *run);

}  // extern "C"
