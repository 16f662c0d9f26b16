// Data-parallel training over MPI: every process (rank) reads its own part of the training
// file, the vocabularies are merged so that identifiers are those of a single process, and
// each rank runs the optimizer over its own part of the weight vector: the gradients of the
// ranks' data are summed into the owners' parts, and the parts gathered into the whole
// point where the gradient needs it.
// Without --mpi, or in a build without MPI, every hook below is the single-process path.
#pragma once

#include <stdio.h>

#include "decoder.h"
#include "gradient.h"
#include "ioline.h"
#include "model.h"
#include "progress.h"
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

// Prepares the sums of a spread run: the stop request of `run` on this rank goes with each
// sum of dst_gradient, and once any rank's is raised, `agreed`'s is raised on every rank at
// the same evaluation; the trainer watches `agreed`. Nothing in one process.
TARVIK_API void dst_setup(const uit_run_t *run, uit_run_t *agreed);
TARVIK_API void dst_cleanup(void);
// The optimizer's vectors of n elements cut into one contiguous part per rank, each
// holding about n / R: rank r owns [cut[r], cut[r + 1]). cut has R + 1 entries. Every cut
// but the last is a multiple of 4, so that a part of a vector made by xvm_new can be
// worked on by the four-wide kernels in place.
TARVIK_API void dst_cuts(uint64_t n, uint64_t *cut);
// The whole vector `all` made the same on every rank from the parts the ranks own: each
// rank's part, in place in its own copy, is sent to the others.
TARVIK_API void dst_allgather(double *all, const uint64_t *cut);
// grd_gradient at grd->x over this rank's data, summed over the ranks into `mine`, this
// rank's part of the gradient (see dst_sumscatter); the objectives and ev's counts are
// summed as well, the penalty counted once. -1 when training is to stop. ev, when not
// NULL, holds the counts this rank's hook made during the gradient and receives those of
// every rank.
TARVIK_API double dst_shardgrad(grd_t *grd, eval_t *ev, const uint64_t *cut, double *mine);
// v summed over the ranks as dst_sum does, with the stop requests: true, and `agreed`'s
// request raised on every rank, when some rank's was raised.
TARVIK_API bool dst_sumstop(double *v, uint64_t n);
// uit_progress with the evaluation counted over the data of every rank.
TARVIK_API bool dst_progress(mdl_t *mdl, uit_run_t *run, uint32_t it, double obj);
// After training: stops with an error when the weights of some rank differ from rank 0's by
// a bit, then tells how many sums training made over this rank's part train and the time
// they took.
TARVIK_API void dst_verify(const mdl_t *mdl, const dat_t *train);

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
// mine = the sum over the ranks q of their all[cut[r] .. cut[r + 1]), r being this rank,
// added as a0 + (a1 + (a2 + ...)) like dst_sum.
void dst_sumscatter(const double *all, double *mine, const uint64_t *cut);
// Rank 0 gets every rank's bytes in rank order (its own first); the others get nothing.
void dst_gather(const std::string &mine, std::vector<std::string> &all);
// Rank 0's bytes to every rank.
void dst_bcast(std::string &bytes);
// Bytes to rank 0, and their reception there: a stream of pieces ended by an empty one.
void dst_sendpiece(const char *bytes, uint64_t n);
// The next piece from rank `from` into bytes; false at the end of its stream.
bool dst_recvpiece(std::string &bytes, uint32_t from);
// Waits until every rank is here.
void dst_barrier(void);
// Seconds spent in dst_allgather.
extern double dst_gsecs;
