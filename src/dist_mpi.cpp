// MPI transport of data-parallel training.
// The C interface only, from C++.
#define OMPI_SKIP_MPICXX 1
#define MPICH_SKIP_MPICXX 1
#include <mpi.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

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

void dst_barrier(void) {
	if (dst_joined())
		dst_check(MPI_Barrier(MPI_COMM_WORLD));
}

namespace {

// Requests for a part sent or received in pieces of at most kPiece elements.
void dst_postparts(std::vector<MPI_Request> &req, double *buf, uint64_t n, int peer, bool send) {
	for (uint64_t at = 0; at < n; at += kPiece) {
		const int cnt = (int)(n - at < kPiece ? n - at : kPiece);
		MPI_Request r;
		if (send)
			dst_check(MPI_Isend(buf + at, cnt, MPI_DOUBLE, peer, 1, MPI_COMM_WORLD, &r));
		else
			dst_check(MPI_Irecv(buf + at, cnt, MPI_DOUBLE, peer, 1, MPI_COMM_WORLD, &r));
		req.push_back(r);
	}
}

void dst_waitall(std::vector<MPI_Request> &req) {
	if (!req.empty())
		dst_check(MPI_Waitall((int)req.size(), req.data(), MPI_STATUSES_IGNORE));
	req.clear();
}

} // namespace

double dst_gsecs = 0.0;

void dst_allgather(double *all, const uint64_t *cut) {
	if (!dst_joined() || size == 1)
		return;
	const double t0 = MPI_Wtime();
	std::vector<MPI_Request> req;
	for (int q = 0; q < size; q++) {
		if (q == rank)
			continue;
		dst_postparts(req, all + cut[q], cut[q + 1] - cut[q], q, false);
		dst_postparts(req, all + cut[rank], cut[rank + 1] - cut[rank], q, true);
	}
	dst_waitall(req);
	dst_gsecs += MPI_Wtime() - t0;
}

// Parts are summed as they arrive in pieces of this many elements, two pieces in flight.
constexpr uint64_t kFold = UINT64_C(1) << 20;

void dst_sumscatter(const double *all, double *mine, const uint64_t *cut) {
	const uint64_t lo = cut[rank], n = cut[rank + 1] - lo;
	if (!dst_joined() || size == 1) {
		if (mine != all + lo)
			memcpy(mine, all + lo, n * sizeof(double));
		return;
	}
	// Every part goes to its owner at once, in pieces; the owner takes them from the last
	// rank down, so that the sum is grouped the same way whatever the timing.
	std::vector<MPI_Request> sends;
	for (int q = 0; q < size; q++)
		for (uint64_t at = cut[q]; q != rank && at < cut[q + 1]; at += kFold) {
			const int cnt = (int)std::min(kFold, cut[q + 1] - at);
			MPI_Request r;
			dst_check(MPI_Isend(all + at, cnt, MPI_DOUBLE, q, 2, MPI_COMM_WORLD, &r));
			sends.push_back(r);
		}
	// Steps i = 0, 1, ...: piece i % np of the part of rank size - 1 - i / np.
	const uint64_t np = (n + kFold - 1) / kFold, steps = np * (uint64_t)size;
	const uint64_t stride = std::min(n, kFold);
	std::vector<double> buf(2 * stride);
	MPI_Request pend[2] = {MPI_REQUEST_NULL, MPI_REQUEST_NULL};
	auto post = [&](uint64_t i) {
		const int q = size - 1 - (int)(i / np);
		const uint64_t at = i % np * kFold;
		if (q == rank)
			return;
		const int cnt = (int)std::min(kFold, n - at);
		dst_check(MPI_Irecv(buf.data() + i % 2 * stride, cnt, MPI_DOUBLE, q, 2, MPI_COMM_WORLD,
		                    &pend[i % 2]));
	};
	if (steps > 0)
		post(0);
	for (uint64_t i = 0; i < steps; i++) {
		if (i + 1 < steps)
			post(i + 1);
		const int q = size - 1 - (int)(i / np);
		const uint64_t at = i % np * kFold, cnt = std::min(kFold, n - at);
		const double *part = all + lo + at;
		if (q != rank) {
			dst_check(MPI_Wait(&pend[i % 2], MPI_STATUS_IGNORE));
			part = buf.data() + i % 2 * stride;
		}
		double *acc = mine + at;
		if (q == size - 1)
			memcpy(acc, part, cnt * sizeof(double));
		else
			for (uint64_t j = 0; j < cnt; j++)
				acc[j] = part[j] + acc[j];
	}
	if (!sends.empty())
		dst_check(MPI_Waitall((int)sends.size(), sends.data(), MPI_STATUSES_IGNORE));
}

void dst_sendpiece(const char *bytes, uint64_t n) {
	dst_sendbytes(std::string(bytes, n), 0);
}

bool dst_recvpiece(std::string &bytes, uint32_t from) {
	dst_recvbytes(bytes, (int)from);
	return !bytes.empty();
}
