// Data-parallel training over MPI: every process (rank) reads its own part of the training
// file, the vocabularies are merged so that identifiers are those of a single process, and
// each gradient is summed over the ranks, which then take the same optimizer steps.
// Without --mpi, or in a build without MPI, every hook below is the single-process path.
#pragma once

#include <stdio.h>

#include "decoder.h"
#include "gradient.h"
#include "ioline.h"
#include "model.h"
#include "reader.h"

extern "C" {

// Joins the run that mpirun started; stops with a message in a build without MPI or when the
// process was not launched by mpirun. Ranks other than 0 print only errors from then on, and
// an error on any rank ends every rank.
TARVIK_API void dst_start(void);
// Leaves the run at a normal end; nothing when none was joined.
TARVIK_API void dst_finish(void);
// This process's rank and the number of ranks: 0 and 1 unless a run was joined.
TARVIK_API uint32_t dst_rank(void);
TARVIK_API uint32_t dst_size(void);

// A line channel over the lines of `file` that belong to the sequences starting in the byte
// range [lo, hi): a sequence starts on a non-blank line that follows a blank line or the
// start of the file (any non-blank line with autouni). Consecutive ranges give every
// sequence of the file exactly once, in order. Released with dst_shardfree, which leaves
// the file open.
TARVIK_API iol_t *dst_shardiol(FILE *file, uint64_t lo, uint64_t hi, bool autouni);
TARVIK_API void dst_shardfree(iol_t *iol);

// Reads this rank's part of the file named `path` (already open as `file`) into a dataset,
// empty when the part holds no sequence. With `merge`, the vocabularies that reading grew
// are then merged over the ranks in rank order and the sequences renumbered, which gives
// every rank the identifiers of one process reading the whole file.
TARVIK_API dat_t *dst_readdat(rdr_t *rdr, FILE *file, const char *path, bool lbl, bool merge);
// The sum of n over the ranks.
TARVIK_API uint64_t dst_total(uint64_t n);

// Installs the interrupt handling of a spread run (after uit_setup): an interrupt or a
// termination request on any rank stops every rank at the same evaluation.
TARVIK_API void dst_setup(void);
TARVIK_API void dst_cleanup(void);
// grd_gradient over the data of every rank: the gradients, objectives and evaluation
// counts summed in a fixed order, the penalty counted once; -1 when training is to stop.
// ev, when not NULL, holds the counts this rank's hook made during the gradient and
// receives those of every rank.
TARVIK_API double dst_gradient(grd_t *grd, eval_t *ev);
// uit_progress with the evaluation counted over the data of every rank.
TARVIK_API bool dst_progress(mdl_t *mdl, uint32_t it, double obj);
// After training: stops with an error when the weights of some rank differ from rank 0's by
// a bit, then tells how many sums training made and the time they took.
TARVIK_API void dst_verify(const mdl_t *mdl);

}  // extern "C"

using shard_ptr = std::unique_ptr<iol_t, free_with<dst_shardfree>>;

// The transport under the functions above, with dst_start, dst_finish, dst_rank and
// dst_size: MPI in dist_mpi.cpp, or dist_none.cpp in a build without MPI.
#include <string>
#include <vector>

// Whether a run was joined.
bool dst_joined(void);
// buf[i] summed over the ranks into every rank's buf, in rank order from rank 0, with the
// same bits on every rank.
void dst_sum(double *buf, uint64_t n);
// Rank 0 gets every rank's bytes in rank order (its own first); the others get nothing.
void dst_gather(const std::string &mine, std::vector<std::string> &all);
// Rank 0's bytes to every rank.
void dst_bcast(std::string &bytes);
