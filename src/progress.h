// Training progress, convergence window and clean interruption.
#pragma once

#include <atomic>

#include "model.h"

extern "C" {

// Raised by the first SIGINT; trainers and workers poll it.
TARVIK_API extern std::atomic<bool> uit_stop;

TARVIK_API void uit_setup(mdl_t *mdl);
TARVIK_API void uit_cleanup(mdl_t *mdl);
TARVIK_API bool uit_progress(mdl_t *mdl, uint32_t it, double obj);
// uit_progress after its evaluation: te and se are tag_eval's rates for the current weights and
// act their count of nonzero weights, both found by a caller that had them at hand.
bool uit_report(mdl_t *mdl, uint32_t it, double obj, double te, double se, uint64_t act);
// Records why training stops; the first reason of a run wins, and uit_cleanup writes it as
// "* Stopped: <reason>". uit_progress gives its own; without any, uit_cleanup writes
// "interrupted by the user" or "maximum iterations".
TARVIK_API void uit_stopped(const char *reason, ...) __attribute__((format(printf, 1, 2)));

}  // extern "C"
