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

#include <functional>

// The data sets of a training run, encoded by the reader once the run has set it up (the
// previous model and the patterns read): each gives its set, NULL when it is empty.
struct trn_sets {
	std::function<dat_t *(rdr_t *)> train;
	std::function<dat_t *(rdr_t *)> devel; // none: no development set
	// Pattern text read in place of the file of -p when that is not given; NULL for none.
	const char *patterns = nullptr;
	size_t patlen = 0;
};

// Trains mdl in place with its options: the previous model of -m is read from its
// reader's channel, the data come from sets, and the run stops at `run`'s request (NULL: a
// run nobody stops). The model is neither compacted nor saved.
void trn_train(mdl_t *mdl, const trn_sets &sets, uit_run_t *run);
// The data sets of the options: the training data read from iol (each process its part in
// a spread run), the development data from the file of -d.
trn_sets trn_filesets(const opt_t *opt, iol_t *iol);
// The development data of the file of -d (each process its part in a spread run).
dat_t *trn_readdevel(rdr_t *rdr, const opt_t *opt);
