// Transport of data-parallel training in a build without MPI: a single process, and --mpi
// refused.
#include <string.h>

#include "dist.h"

extern "C" {

// Any --mpi run stops here, so the hooks below only ever serve a single process of rank 0 among 1.
void dst_start(void) {
	fatal("--mpi: this build has no MPI support");
}

void dst_finish(void) {}

uint32_t dst_rank(void) {
	return 0;
}

uint32_t dst_size(void) {
	return 1;
}

} // extern "C"

bool dst_joined(void) {
	return false;
}

void dst_sum(double *buf, uint64_t n) {
	(void)buf;
	(void)n;
}

void dst_gather(const std::string &mine, std::vector<std::string> &all) {
	// A single rank is rank 0, so the result holds just its own bytes.
	all.assign(1, mine);
}

void dst_bcast(std::string &bytes) {
	(void)bytes;
}

void dst_barrier(void) {}

void dst_allgather(double *all, const uint64_t *cut) {
	(void)all;
	(void)cut;
}

void dst_sumscatter(const double *all, double *mine, const uint64_t *cut) {
	// The single part runs from cut[0] to cut[1]. The copy is skipped when mine already is that
	// part of all.
	if (mine != all + cut[0])
		memcpy(mine, all + cut[0], (cut[1] - cut[0]) * sizeof(double));
}

void dst_sendpiece(const char *bytes, uint64_t n) {
	(void)bytes;
	(void)n;
}

bool dst_recvpiece(std::string &bytes, uint32_t from) {
	(void)from;
	// An empty piece, as at the end of a stream, since no other rank sends any.
	bytes.clear();
	return false;
}

double dst_gsecs = 0.0;
