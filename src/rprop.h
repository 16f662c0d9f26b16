// Resilient propagation (rprop, rprop+, rprop-).
#pragma once

#include "model.h"
#include "thread.h"

extern "C" {

TARVIK_API void trn_rprop(mdl_t *mdl);
// Per-weight update of one worker over its slice of the features.
TARVIK_API void trn_rpropsub(job_t *job, uint32_t id, uint32_t cnt, void *st);

}  // extern "C"
