// Blockwise coordinate descent.
#pragma once

#include "model.h"

extern "C" {

TARVIK_API void trn_bcd(mdl_t *mdl);

}  // extern "C"
