// Online trainers: one update of the weights per training sequence. The averaged perceptron,
// passive-aggressive (PA, PA-I, PA-II) and AROW learn from the Viterbi labelling of the
// sequence under the current weights; SGD with l2 from the gradient of its log-loss, with a
// learning rate calibrated on a sample first.
#pragma once

#include "model.h"
#include "progress.h"

extern "C" {

// Each trains theta in place over run->train, stopping at the run's request; the options'
// online settings (pa, arow, calib) choose the variant.
TARVIK_API void trn_ap(mdl_t *mdl, uit_run_t *run);
TARVIK_API void trn_pa(mdl_t *mdl, uit_run_t *run);
TARVIK_API void trn_arow(mdl_t *mdl, uit_run_t *run);
TARVIK_API void trn_l2sgd(mdl_t *mdl, uit_run_t *run);

// Bytes of the vectors the online trainer `train` allocates for a model of F features.
uint64_t onl_workbytes(void (*train)(mdl_t *, uit_run_t *), uint64_t F);

}  // extern "C"
