// The training run: train mode from the data to the saved model, and the batch trainers on
// the objective contract, fed with the gradient of the training set and watched by the
// progress module.
#pragma once

#include "ioline.h"
#include "model.h"
#include "progress.h"

extern "C" {

// Train mode: reads the data of iol (and the files the options name) into a run that stops
// at `run`'s request (NULL: a run nobody stops), trains, and writes the model to iol.
TARVIK_API void dotrain(mdl_t *mdl, iol_t *iol, uit_run_t *run);
// Compaction when the options ask for it, with what it removed.
void trn_compact(mdl_t *mdl);
// The common end of train and update modes: optional compaction, then the model written
// to iol.
void trn_save(mdl_t *mdl, iol_t *iol);

// The trainers of the algorithm list: theta trained in place over run->train, until the
// run's stop request at the latest.
TARVIK_API void trn_lbfgs(mdl_t *mdl, uit_run_t *run);
TARVIK_API void trn_rprop(mdl_t *mdl, uit_run_t *run);

// The bytes of the vectors of n weights that the batch trainer named by mdl's options
// allocates with its gradient workers (0 for the others): the optimizer's and the private
// gradients of all workers but the first.
TARVIK_API uint64_t trn_workbytes(const mdl_t *mdl, uint64_t n);

}  // extern "C"
