// Worker pool: runs one function on W threads, handing out items in batches.
#pragma once

#include <pthread.h>

#include "tools.h"

extern "C" {

typedef struct job_s {
	uint32_t size;   // items 0..size-1
	uint32_t send;   // items handed out so far
	uint32_t batch;  // largest batch per request
	pthread_mutex_t lock;
	bool stop;       // a worker failed: no more items are handed out
} job_t;

typedef void(func_t)(job_t *job, uint32_t id, uint32_t cnt, void *ud);

typedef struct mth_s {
	job_t *job;
	uint32_t id;
	uint32_t cnt;
	func_t *f;
	void *ud;
} mth_t;

// Runs f on W threads (on the caller's when W is 1) and waits for them. The
// first error a worker throws stops the others at their next mth_getjob and
// is thrown again here, once, after every thread has been joined.
TARVIK_API void mth_spawn(func_t *f, uint32_t W, void *ud[], uint32_t size, uint32_t batch);
// The next batch of items: false when all are handed out or a worker failed.
TARVIK_API bool mth_getjob(job_t *job, uint32_t *cnt, uint32_t *pos);

// Fixed shares of the items 0..size-1: bnd[0] = 0 <= bnd[1] <= ... <= bnd[W] = size, share w
// being bnd[w]..bnd[w+1]-1, each within one item's weight of a W-th of the total weight
// (wgt[i] for item i). The same weights and W always give the same bounds.
TARVIK_API void mth_split(const uint64_t *wgt, uint32_t size, uint32_t W, uint32_t *bnd);
// As mth_spawn, but worker w is handed only the items of share w, in batches in increasing
// order: which worker takes an item no longer depends on timing, so per-worker sums folded
// in worker order come out the same on every run.
TARVIK_API void mth_spawnsplit(func_t *f, uint32_t W, void *ud[], const uint32_t *bnd,
                               uint32_t batch);

}  // extern "C"

// Passes over the elements 0..n-1 of a few long vectors, spread over W threads.
// upd(lo, hi) changes elements independently of each other, so any split of
// the range gives the same bits; red(lo, hi) folds them into sums that must
// see the elements in index order, so it runs on one thread, block after block,
// each block once its update is done. Short ranges and W = 1 stay on the
// calling thread and do both for a block while it is in cache.
#include <sched.h>

#include <atomic>
#include <type_traits>
#include <vector>

namespace mth_pass_detail {

// Elements per block, a multiple of 4 so that reductions in blocks of four
// line up with it; and the range below which threads cost more than they save.
constexpr uint64_t kBlock = 2048;
constexpr uint64_t kSerial = 1 << 16;

inline uint64_t blocks(uint64_t n) {
	return n / kBlock + (n % kBlock != 0);
}

// First block of part i of parts, in proportion.
inline uint64_t split(uint64_t nb, uint64_t i, uint64_t parts) {
	return (uint64_t)((unsigned __int128)nb * i / parts);
}

template <class U, class R, class B> struct Pass {
	U *upd;
	R *red;
	B *both;
	uint64_t n, nb, lead;
	uint32_t W;
	std::atomic<uint64_t> *done; // per helper, blocks finished
	std::atomic<bool> failed;    // a helper threw: the summing thread stops waiting
	void block(uint64_t b, uint64_t &lo, uint64_t &hi) const {
		lo = b * kBlock;
		hi = n - lo < kBlock ? n : lo + kBlock;
	}
	// Helper w owns blocks lead + [split(w-1), split(w)) of the rest.
	uint64_t first(uint32_t w) const {
		return lead + split(nb - lead, w - 1, W - 1);
	}
};

template <class U, class R, class B>
void pass_run(job_t *, uint32_t id, uint32_t, void *ud) {
	Pass<U, R, B> *p = static_cast<Pass<U, R, B> *>(ud);
	uint64_t lo, hi;
	if (id != 0) {
		try {
			const uint64_t end = p->first(id + 1);
			for (uint64_t b = p->first(id); b < end; b++) {
				p->block(b, lo, hi);
				(*p->upd)(lo, hi);
				p->done[id].store(b + 1, std::memory_order_release);
			}
		} catch (...) {
			p->failed.store(true, std::memory_order_release);
			throw;
		}
		return;
	}
	for (uint64_t b = 0; b < p->lead; b++) {
		p->block(b, lo, hi);
		if (p->both != nullptr) {
			(*p->both)(lo, hi);
			continue;
		}
		(*p->upd)(lo, hi);
		if (p->red != nullptr)
			(*p->red)(lo, hi);
	}
	if (p->red == nullptr)
		return;
	for (uint32_t w = 1; w < p->W; w++) {
		const uint64_t end = p->first(w + 1);
		for (uint64_t b = p->first(w); b < end; b++) {
			for (uint32_t spin = 0; p->done[w].load(std::memory_order_acquire) <= b; spin++) {
				if (p->failed.load(std::memory_order_acquire))
					return;
				if (spin < 256)
					__builtin_ia32_pause();
				else
					sched_yield();
			}
			p->block(b, lo, hi);
			(*p->red)(lo, hi);
		}
	}
}

template <class U, class R, class B> void pass(uint32_t W, uint64_t n, U &upd, R *red, B *both) {
	if (W <= 1 || n < kSerial) {
		for (uint64_t lo = 0; lo < n; lo += kBlock) {
			const uint64_t hi = n - lo < kBlock ? n : lo + kBlock;
			if (both != nullptr) {
				(*both)(lo, hi);
				continue;
			}
			upd(lo, hi);
			if (red != nullptr)
				(*red)(lo, hi);
		}
		return;
	}
	const uint64_t nb = blocks(n);
	// The reducing thread also updates a share; about a third for two threads
	// balances updates that move three or four vectors against sums that read two.
	const uint64_t lead = red == nullptr ? split(nb, 1, W) : split(nb, 1, W + 1);
	std::vector<std::atomic<uint64_t>> done(W);
	for (auto &d : done)
		d.store(0, std::memory_order_relaxed);
	Pass<U, R, B> p{&upd, red, both, n, nb, lead, W, done.data(), {false}};
	std::vector<void *> ud(W, &p);
	mth_spawn(pass_run<U, R, B>, W, ud.data(), 0, 1);
}

} // namespace mth_pass_detail

// Elementwise work only.
template <class U> void mth_each(uint32_t W, uint64_t n, U &&upd) {
	auto none = [](uint64_t, uint64_t) {};
	mth_pass_detail::pass<std::remove_reference_t<U>, decltype(none), decltype(none)>(
	    W, n, upd, nullptr, nullptr);
}

// Elementwise work, then ordered sums over the updated elements.
template <class U, class R> void mth_pass(uint32_t W, uint64_t n, U &&upd, R &&red) {
	auto none = [](uint64_t, uint64_t) {};
	mth_pass_detail::pass<std::remove_reference_t<U>, std::remove_reference_t<R>, decltype(none)>(
	    W, n, upd, &red, nullptr);
}

// The same with both(lo, hi) doing upd and red of a block in one sweep, which
// the thread that sums uses on the blocks it also updates.
template <class U, class R, class B>
void mth_pass(uint32_t W, uint64_t n, U &&upd, R &&red, B &&both) {
	mth_pass_detail::pass<std::remove_reference_t<U>, std::remove_reference_t<R>,
	                      std::remove_reference_t<B>>(W, n, upd, &red, &both);
}
