// Worker pool: batching of the shared counter, the single-worker path, joining.
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "thread.h"
#include "vmath.h"

namespace {

struct Worker {
	std::vector<std::pair<uint32_t, uint32_t>> batches; // (pos, cnt)
	bool nojob = false;
	uint32_t id = 99, cnt = 99;
	pthread_t self{};
	std::atomic<int> *finished = nullptr;
};

void consume(job_t *job, uint32_t id, uint32_t cnt, void *ud) {
	Worker *w = static_cast<Worker *>(ud);
	w->id = id;
	w->cnt = cnt;
	w->self = pthread_self();
	w->nojob = job == nullptr;
	uint32_t n = 0, pos = 0;
	while (mth_getjob(job, &n, &pos))
		w->batches.emplace_back(pos, n);
	if (w->finished)
		++*w->finished;
}

std::vector<Worker> spawn(uint32_t W, uint32_t size, uint32_t batch,
                          std::atomic<int> *fin = nullptr) {
	std::vector<Worker> ws(W);
	std::vector<void *> ud(W);
	for (uint32_t i = 0; i < W; i++) {
		ws[i].finished = fin;
		ud[i] = &ws[i];
	}
	mth_spawn(consume, W, ud.data(), size, batch);
	return ws;
}

TEST(Thread, SingleWorkerRunsOnCallerInBatches) {
	auto ws = spawn(1, 10, 4);
	EXPECT_TRUE(pthread_equal(ws[0].self, pthread_self()));
	EXPECT_EQ(ws[0].id, 0u);
	EXPECT_EQ(ws[0].cnt, 1u);
	const std::vector<std::pair<uint32_t, uint32_t>> want = {{0, 4}, {4, 4}, {8, 2}};
	EXPECT_EQ(ws[0].batches, want);
}

TEST(Thread, BatchLargerThanSizeGivesEverythingAtOnce) {
	auto ws = spawn(1, 5, 100);
	const std::vector<std::pair<uint32_t, uint32_t>> want = {{0, 5}};
	EXPECT_EQ(ws[0].batches, want);
}

TEST(Thread, SizeZeroGivesNoJob) {
	for (uint32_t W : {1u, 3u}) {
		auto ws = spawn(W, 0, 4);
		for (auto &w : ws) {
			EXPECT_TRUE(w.nojob);
			EXPECT_TRUE(w.batches.empty());
		}
	}
	uint32_t cnt = 7, pos = 8;
	EXPECT_FALSE(mth_getjob(nullptr, &cnt, &pos));
	EXPECT_EQ(cnt, 7u);
	EXPECT_EQ(pos, 8u);
}

TEST(Thread, MoreWorkersThanItemsAllJoined) {
	std::atomic<int> fin{0};
	auto ws = spawn(3, 2, 1, &fin);
	EXPECT_EQ(fin.load(), 3); // every worker returned before the spawn did
	std::vector<int> seen(2, 0);
	int idle = 0;
	for (uint32_t i = 0; i < 3; i++) {
		EXPECT_EQ(ws[i].id, i);
		EXPECT_EQ(ws[i].cnt, 3u);
		EXPECT_FALSE(pthread_equal(ws[i].self, pthread_self()));
		idle += ws[i].batches.empty();
		for (auto [pos, n] : ws[i].batches) {
			EXPECT_EQ(n, 1u);
			seen[pos]++;
		}
	}
	EXPECT_GE(idle, 1);
	EXPECT_EQ(seen, std::vector<int>({1, 1}));
}

TEST(Thread, EveryItemExactlyOnceInContiguousBatches) {
	const uint32_t size = 1003, batch = 7;
	auto ws = spawn(4, size, batch);
	std::vector<int> seen(size, 0);
	for (auto &w : ws) {
		uint32_t last = 0;
		for (auto [pos, n] : w.batches) {
			EXPECT_GE(n, 1u);
			EXPECT_LE(n, batch);
			EXPECT_EQ(pos % batch, 0u); // batches are cut from one increasing counter
			EXPECT_GE(pos, last); // one worker sees its batches in increasing order
			last = pos;
			for (uint32_t i = pos; i < pos + n; i++)
				seen[i]++;
		}
	}
	for (uint32_t i = 0; i < size; i++)
		ASSERT_EQ(seen[i], 1) << "item " << i;
}

// Fixed shares: each boundary where the running weight comes nearest to its fraction of the
// total, the earlier item on a tie; shares may be empty.
TEST(ThreadSplit, CutsWhereTheWeightSplitsEvenly) {
	struct Case {
		const char *name;
		std::vector<uint64_t> wgt;
		uint32_t W;
		std::vector<uint32_t> bnd;
	};
	const Case cases[] = {
	    {"even", {1, 1, 1, 1}, 2, {0, 2, 4}},
	    {"by weight, not count", {5, 1, 1, 1, 1, 1}, 2, {0, 1, 6}},
	    {"nearer after the item", {1, 3, 2}, 2, {0, 2, 3}},
	    {"nearer before the item", {2, 3, 1}, 2, {0, 1, 3}},
	    {"tie takes the earlier", {1, 2, 1}, 2, {0, 1, 3}},
	    {"three ways", {1, 3, 8, 12, 1, 3, 8, 12, 1, 3, 8, 12}, 3, {0, 4, 8, 12}},
	    {"one worker", {4, 9, 2}, 1, {0, 3}},
	    {"more workers than items", {3}, 3, {0, 0, 1, 1}},
	    {"no items", {}, 2, {0, 0, 0}},
	    {"zero weights stay with the share before", {2, 0, 0, 2, 0}, 2, {0, 3, 5}},
	};
	for (const Case &c : cases) {
		std::vector<uint32_t> bnd(c.W + 1, 99);
		mth_split(c.wgt.data(), (uint32_t)c.wgt.size(), c.W, bnd.data());
		EXPECT_EQ(bnd, c.bnd) << c.name;
	}
}

// Any weights: bounds in order, and every share within the heaviest item of its fair part.
TEST(ThreadSplit, SharesWithinOneItemOfEven) {
	std::mt19937 rng(3);
	for (uint32_t W : {2u, 3u, 7u}) {
		for (uint32_t size : {1u, 10u, 997u}) {
			std::vector<uint64_t> wgt(size);
			uint64_t total = 0, top = 0;
			for (auto &v : wgt) {
				v = rng() % 50;
				total += v;
				top = std::max(top, v);
			}
			std::vector<uint32_t> bnd(W + 1);
			mth_split(wgt.data(), size, W, bnd.data());
			ASSERT_EQ(bnd[0], 0u);
			ASSERT_EQ(bnd[W], size);
			for (uint32_t w = 0; w < W; w++) {
				ASSERT_LE(bnd[w], bnd[w + 1]);
				uint64_t share = 0;
				for (uint32_t i = bnd[w]; i < bnd[w + 1]; i++)
					share += wgt[i];
				const double fair = (double)total / W;
				EXPECT_LE(std::abs((double)share - fair), (double)top) << W << " " << size << " " << w;
			}
		}
	}
}

// Each worker is handed its own share only, in batches in increasing order; a worker with an
// empty share gets nothing; one worker runs on the caller's thread.
TEST(ThreadSplit, SpawnHandsEachWorkerItsShare) {
	const uint32_t bnd3[] = {0, 4, 4, 11};
	std::vector<Worker> ws(3);
	std::vector<void *> ud = {&ws[0], &ws[1], &ws[2]};
	mth_spawnsplit(consume, 3, ud.data(), bnd3, 3);
	using B = std::vector<std::pair<uint32_t, uint32_t>>;
	EXPECT_EQ(ws[0].batches, (B{{0, 3}, {3, 1}}));
	EXPECT_TRUE(ws[1].batches.empty());
	EXPECT_FALSE(ws[1].nojob);
	EXPECT_EQ(ws[2].batches, (B{{4, 3}, {7, 3}, {10, 1}}));
	for (uint32_t i = 0; i < 3; i++) {
		EXPECT_EQ(ws[i].id, i);
		EXPECT_EQ(ws[i].cnt, 3u);
		EXPECT_FALSE(pthread_equal(ws[i].self, pthread_self()));
	}
	const uint32_t bnd1[] = {0, 5};
	Worker one;
	void *ud1[] = {&one};
	mth_spawnsplit(consume, 1, ud1, bnd1, 2);
	EXPECT_TRUE(pthread_equal(one.self, pthread_self()));
	EXPECT_EQ(one.batches, (B{{0, 2}, {2, 2}, {4, 1}}));
}

} // namespace

// Passes: every element updated exactly once whatever the split, and the ordered
// sums see the blocks in index order after their update, so they give the bits
// of the same sum over the finished vector.
TEST(ThreadPass, UpdatesOnceAndSumsInOrder) {
	for (uint32_t W : {1u, 2u, 3u, 5u}) {
		for (uint64_t n : {0ull, 5ull, 65535ull, 65543ull, 200003ull}) {
			SCOPED_TRACE("W " + std::to_string(W) + " n " + std::to_string(n));
			double *x = xvm_new(n), *y = xvm_new(n);
			std::vector<double> want(n);
			for (uint64_t i = 0; i < n; i++) {
				x[i] = 1.0 / (double)(i + 3);
				y[i] = (double)(i % 17) - 8.25;
				want[i] = x[i] * 3.0 + y[i];
			}
			std::vector<std::atomic<int>> hits(n);
			for (auto &h : hits)
				h = 0;
			xvm_dotacc acc;
			double seq = 0.0;
			uint64_t next = 0;
			bool ordered = true;
			mth_pass(
			    W, n,
			    [&](uint64_t lo, uint64_t hi) {
				    for (uint64_t i = lo; i < hi; i++) {
					    x[i] = x[i] * 3.0 + y[i];
					    hits[i]++;
				    }
			    },
			    [&](uint64_t lo, uint64_t hi) {
				    ordered = ordered && lo == next && lo % 4 == 0;
				    next = hi;
				    acc.add(x, y, lo, hi, n);
				    for (uint64_t i = lo; i < hi; i++)
					    seq += x[i];
			    });
			EXPECT_TRUE(ordered);
			EXPECT_EQ(next, n);
			double plain = 0.0;
			for (uint64_t i = 0; i < n; i++) {
				ASSERT_EQ(hits[i].load(), 1) << i;
				ASSERT_EQ(x[i], want[i]) << i;
				plain += want[i];
			}
			EXPECT_EQ(acc.sum(x, y, n), xvm_dot(x, y, n));
			EXPECT_EQ(seq, plain);
			std::atomic<uint64_t> each{0};
			mth_each(W, n, [&](uint64_t lo, uint64_t hi) { each += hi - lo; });
			EXPECT_EQ(each.load(), n);
			xvm_free(x);
			xvm_free(y);
		}
	}
}

namespace {

struct Failing {
	uint32_t fail_at;              // item whose worker throws
	std::atomic<uint32_t> *handed; // items taken by all workers
	std::atomic<int> *throws;
};

bool stopped(job_t *job) {
	pthread_mutex_lock(&job->lock);
	const bool s = job->stop;
	pthread_mutex_unlock(&job->lock);
	return s;
}

void fail_on(job_t *job, uint32_t, uint32_t, void *ud) {
	Failing *f = static_cast<Failing *>(ud);
	uint32_t n = 0, pos = 0;
	bool waited = false;
	while (mth_getjob(job, &n, &pos)) {
		*f->handed += n;
		if (pos <= f->fail_at && f->fail_at < pos + n) {
			++*f->throws;
			fatal("item %u is bad", f->fail_at);
		}
		// Past the bad item, wait once for the stop: the failing worker may be
		// descheduled between taking its item and raising the error. The wait is
		// bounded, so that a missing stop shows as a count, not a hang.
		if (pos > f->fail_at && !waited) {
			for (int i = 0; i < 10000 && !stopped(job); i++)
				usleep(500);
			waited = true;
		}
	}
}

} // namespace

// A worker's error stops the others at their next request for items and
// comes out of the spawn once, whatever the number of workers.
TEST(Thread, WorkerErrorStopsTheOthersAndIsThrownOnce) {
	for (uint32_t W : {1u, 2u, 4u}) {
		std::atomic<uint32_t> handed{0};
		std::atomic<int> throws{0};
		std::vector<Failing> fs(W, Failing{3, &handed, &throws});
		std::vector<void *> ud(W);
		for (uint32_t i = 0; i < W; i++)
			ud[i] = &fs[i];
		std::string text;
		int caught = 0;
		try {
			mth_spawn(fail_on, W, ud.data(), 100000, 1);
		} catch (const tarvik_error &e) {
			text = e.text;
			caught++;
		}
		EXPECT_EQ(caught, 1) << W;
		EXPECT_EQ(text, "item 3 is bad") << W;
		EXPECT_EQ(throws.load(), 1) << W;
		// Each other worker may take at most the batch it asked for meanwhile.
		EXPECT_LE(handed.load(), 4u + W) << W;
	}
}

// With fixed shares each worker has a counter of its own: an error stops every one of them.
// Unstopped, the other workers would go on through a billion items each.
TEST(ThreadSplit, WorkerErrorStopsEveryShare) {
	const uint32_t W = 3, share = 1u << 30;
	const uint32_t bnd[] = {0, share, 2 * share, 3 * share};
	std::atomic<uint32_t> handed{0};
	std::atomic<int> throws{0};
	std::vector<Failing> fs(W, Failing{UINT32_MAX, &handed, &throws});
	fs[0].fail_at = 0;
	std::vector<void *> ud(W);
	for (uint32_t i = 0; i < W; i++)
		ud[i] = &fs[i];
	std::string text;
	try {
		mth_spawnsplit(fail_on, W, ud.data(), bnd, 1);
	} catch (const tarvik_error &e) {
		text = e.text;
	}
	EXPECT_EQ(text, "item 0 is bad");
	EXPECT_EQ(throws.load(), 1);
	EXPECT_LT(handed.load(), share);
}

// A helper's error in a pass does not leave the summing thread waiting.
TEST(ThreadPass, HelperErrorEndsThePass) {
	const uint64_t n = uint64_t(1) << 20;
	std::vector<double> v(n, 1.0);
	double sum = 0;
	bool threw = false;
	try {
		mth_pass(
		    2, n,
		    [&](uint64_t lo, uint64_t hi) {
			    if (hi == n)
				    fatal("last block");
			    for (uint64_t i = lo; i < hi; i++)
				    v[i] *= 2;
		    },
		    [&](uint64_t lo, uint64_t hi) {
			    for (uint64_t i = lo; i < hi; i++)
				    sum += v[i];
		    });
	} catch (const tarvik_error &e) {
		threw = true;
		EXPECT_EQ(e.text, "last block");
	}
	EXPECT_TRUE(threw);
}
