// Run by mpirun: the time of the collectives of one spread evaluation over n doubles, without
// any training around them. "reduce+bcast" is the sum of a whole vector in rank order to
// rank 0 and back (what every rank needs when each holds the whole optimizer); "scatter+
// gather" the sum of each part into its owner plus the gather of the parts (what a rank that
// owns one part needs). Medians of several calls after one warm-up call, printed by rank 0.
#define OMPI_SKIP_MPICXX 1
#include <mpi.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <vector>

#include "dist.h"

// The transport built in here quiets its own copy of the flag.
bool diag_quiet = false;

namespace {

void addop(void *in, void *inout, int *len, MPI_Datatype *type) {
	(void)type;
	const double *a = static_cast<const double *>(in);
	double *b = static_cast<double *>(inout);
	for (int i = 0; i < *len; i++)
		b[i] = a[i] + b[i];
}

template <class Fn> double median_ms(int reps, Fn fn) {
	std::vector<double> t;
	fn();
	for (int i = 0; i < reps; i++) {
		MPI_Barrier(MPI_COMM_WORLD);
		const double t0 = MPI_Wtime();
		fn();
		t.push_back((MPI_Wtime() - t0) * 1e3);
	}
	std::sort(t.begin(), t.end());
	return t[t.size() / 2];
}

} // namespace

int main(int argc, char **argv) {
	const uint64_t n = argc > 1 ? strtoull(argv[1], nullptr, 10) : 7448606;
	const int reps = argc > 2 ? atoi(argv[2]) : 9;
	dst_start();
	const uint32_t R = dst_size(), r = dst_rank();
	std::vector<double> all(n, 1.0 + r), mine(n / R + 4);
	std::vector<uint64_t> cut(R + 1);
	// The training run's cut (dst_cuts, not exported).
	for (uint32_t q = 0; q < R; q++)
		cut[q] = n * q / R & ~UINT64_C(3);
	cut[R] = n;
	MPI_Op op;
	MPI_Op_create(addop, 0, &op);
	const double red = median_ms(reps, [&] {
		MPI_Reduce(r == 0 ? MPI_IN_PLACE : all.data(), all.data(), (int)n, MPI_DOUBLE, op, 0,
		           MPI_COMM_WORLD);
		MPI_Bcast(all.data(), (int)n, MPI_DOUBLE, 0, MPI_COMM_WORLD);
	});
	const double sc = median_ms(reps, [&] { dst_sumscatter(all.data(), mine.data(), cut.data()); });
	const double ga = median_ms(reps, [&] { dst_allgather(all.data(), cut.data()); });
	if (r == 0)
		printf("%u ranks, %llu doubles: reduce+bcast %.1f ms; scatter %.1f ms + gather %.1f ms\n", R,
		       (unsigned long long)n, red, sc, ga);
	MPI_Op_free(&op);
	dst_finish();
	return 0;
}
