// Cross-validation of train mode: the data cut into K folds, K models each trained on all
// folds but one and scored on the one left out, and the figures of each and their spread.
#pragma once

#include "ioline.h"
#include "options.h"

extern "C" {

// The fold of the g-th group (0, 1, ... in order of first appearance in the data) among K:
// g mod K. Without a groups file every sequence is a group of its own.
TARVIK_API uint32_t xvl_fold(uint64_t group, uint32_t K);

// train -x K: reads the sequences of iol (and the groups file the options name), trains
// and scores one model per fold with the other switches of the command line, writes the
// fold models into the --fold-models folder when one is named, and prints the figures.
TARVIK_API void xvl_run(const opt_t *opt, iol_t *iol);

} // extern "C"
