// Transport of data-parallel training in a build without MPI: a single process, and --mpi
// refused.
#include "dist.h"

extern "C" {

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
	all.assign(1, mine);
}

void dst_bcast(std::string &bytes) {
	(void)bytes;
}
