// MPI transport of data-parallel training.
// The C interface only, from C++.
#define OMPI_SKIP_MPICXX 1
#define MPICH_SKIP_MPICXX 1
#include <mpi.h>
#include <stdlib.h>
#include <string.h>

#include "dist.h"

namespace {

bool joined = false;
bool finished = false;
int rank = 0;
int size = 1;

// Counts of one MPI call are ints: long buffers go in pieces of at most 2^27 elements.
constexpr uint64_t kPiece = UINT64_C(1) << 27;

// inout[i] = in[i] + inout[i], in coming from the lower ranks. Declared non-commutative, so
// that MPI applies it in rank order.
void dst_addop(void *in, void *inout, int *len, MPI_Datatype *type) {
	(void)type;
	const double *a = static_cast<const double *>(in);
	double *b = static_cast<double *>(inout);
	for (int i = 0; i < *len; i++)
		b[i] = a[i] + b[i];
}

MPI_Op addop;

void dst_check(int rc) {
	if (rc != MPI_SUCCESS)
		fatal("MPI communication failed");
}

// A rank that ends before dst_finish is failing: its error is printed by now, and
// the other ranks may wait for it in a collective, so the whole run is ended.
void dst_atexit() {
	if (joined && !finished)
		MPI_Abort(MPI_COMM_WORLD, 1);
}

} // namespace

extern "C" {

void dst_start(void) {
	if (joined)
		return;
	// A process started without mpirun would become a run of its own.
	if (getenv("OMPI_COMM_WORLD_SIZE") == nullptr && getenv("PMIX_RANK") == nullptr)
		fatal("--mpi: the command must be launched by mpirun");
	int provided;
	if (MPI_Init_thread(nullptr, nullptr, MPI_THREAD_FUNNELED, &provided) != MPI_SUCCESS)
		fatal("--mpi: cannot join the MPI run");
	joined = true;
	atexit(dst_atexit);
	// Errors are handled here: a failing call ends the run through fatal.
	MPI_Comm_set_errhandler(MPI_COMM_WORLD, MPI_ERRORS_RETURN);
	MPI_Comm_rank(MPI_COMM_WORLD, &rank);
	MPI_Comm_size(MPI_COMM_WORLD, &size);
	MPI_Op_create(dst_addop, 0, &addop);
	if (rank != 0)
		diag_quiet = true;
}

void dst_finish(void) {
	if (!joined || finished)
		return;
	MPI_Op_free(&addop);
	finished = true;
	MPI_Finalize();
}

uint32_t dst_rank(void) {
	return (uint32_t)rank;
}

uint32_t dst_size(void) {
	return (uint32_t)size;
}

} // extern "C"

bool dst_joined(void) {
	return joined && !finished;
}

void dst_sum(double *buf, uint64_t n) {
	if (!dst_joined())
		return;
	for (uint64_t at = 0; at < n; at += kPiece) {
		const int cnt = (int)(n - at < kPiece ? n - at : kPiece);
		void *send = rank == 0 ? MPI_IN_PLACE : buf + at;
		// Reduced to rank 0, then sent from there: every rank ends with rank 0's bits,
		// which an all-reduce does not promise.
		dst_check(MPI_Reduce(send, buf + at, cnt, MPI_DOUBLE, addop, 0, MPI_COMM_WORLD));
		dst_check(MPI_Bcast(buf + at, cnt, MPI_DOUBLE, 0, MPI_COMM_WORLD));
	}
}

namespace {

void dst_sendbytes(const std::string &b, int to) {
	uint64_t n = b.size();
	dst_check(MPI_Send(&n, 1, MPI_UINT64_T, to, 0, MPI_COMM_WORLD));
	for (uint64_t at = 0; at < n; at += kPiece) {
		const int cnt = (int)(n - at < kPiece ? n - at : kPiece);
		dst_check(MPI_Send(b.data() + at, cnt, MPI_CHAR, to, 0, MPI_COMM_WORLD));
	}
}

void dst_recvbytes(std::string &b, int from) {
	uint64_t n;
	dst_check(MPI_Recv(&n, 1, MPI_UINT64_T, from, 0, MPI_COMM_WORLD, MPI_STATUS_IGNORE));
	b.resize(n);
	for (uint64_t at = 0; at < n; at += kPiece) {
		const int cnt = (int)(n - at < kPiece ? n - at : kPiece);
		dst_check(MPI_Recv(b.data() + at, cnt, MPI_CHAR, from, 0, MPI_COMM_WORLD,
		                   MPI_STATUS_IGNORE));
	}
}

} // namespace

void dst_gather(const std::string &mine, std::vector<std::string> &all) {
	all.clear();
	if (!dst_joined()) {
		all.push_back(mine);
		return;
	}
	if (rank != 0) {
		dst_sendbytes(mine, 0);
		return;
	}
	all.resize(size);
	all[0] = mine;
	for (int r = 1; r < size; r++)
		dst_recvbytes(all[r], r);
}

void dst_bcast(std::string &bytes) {
	if (!dst_joined())
		return;
	uint64_t n = bytes.size();
	dst_check(MPI_Bcast(&n, 1, MPI_UINT64_T, 0, MPI_COMM_WORLD));
	bytes.resize(n);
	for (uint64_t at = 0; at < n; at += kPiece) {
		const int cnt = (int)(n - at < kPiece ? n - at : kPiece);
		dst_check(MPI_Bcast(bytes.data() + at, cnt, MPI_CHAR, 0, MPI_COMM_WORLD));
	}
}
