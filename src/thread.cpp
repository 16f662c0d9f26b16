// Worker pool: every spawn creates its threads, waits for them and returns.
#include "thread.h"

#include <exception>
#include <mutex>
#include <vector>

namespace {

// One spawn's workers: their jobs, and the first error thrown by any of them.
struct mth_errors {
	std::mutex lock;
	std::exception_ptr first;
	job_t *const *jobs; // [W], the same job repeated when the workers share one
	uint32_t W;
};

struct mth_worker {
	mth_t mth;
	mth_errors *errs;
};

// An item-less job cannot be stopped; its functions end by themselves.
void mth_stop(job_t *job) {
	if (job == NULL)
		return;
	pthread_mutex_lock(&job->lock);
	job->stop = true;
	pthread_mutex_unlock(&job->lock);
}

void mth_stopall(const mth_errors *errs) {
	for (uint32_t w = 0; w < errs->W; w++)
		mth_stop(errs->jobs[w]);
}

} // namespace

extern "C" {

bool mth_getjob(job_t *job, uint32_t *cnt, uint32_t *pos) {
	if (job == NULL)
		return false;
	pthread_mutex_lock(&job->lock);
	if (job->stop || job->send == job->size) {
		pthread_mutex_unlock(&job->lock);
		return false;
	}
	const uint32_t left = job->size - job->send;
	*cnt = job->batch < left ? job->batch : left;
	*pos = job->send;
	job->send += *cnt;
	pthread_mutex_unlock(&job->lock);
	return true;
}

static void *mth_stub(void *ud) {
	mth_worker *wk = (mth_worker *)ud;
	mth_t *mth = &wk->mth;
	try {
		mth->f(mth->job, mth->id, mth->cnt, mth->ud);
	} catch (...) {
		{
			std::lock_guard<std::mutex> hold(wk->errs->lock);
			if (!wk->errs->first)
				wk->errs->first = std::current_exception();
		}
		mth_stopall(wk->errs);
	}
	return NULL;
}

// Runs f on W workers, worker w with jobs[w]; the caller owns the jobs.
static void mth_run(func_t *f, uint32_t W, void *ud[], job_t *const jobs[]) {
	if (W == 1) {
		f(jobs[0], 0, 1, ud[0]);
		return;
	}
	mth_errors errs;
	errs.jobs = jobs;
	errs.W = W;
	std::vector<mth_worker> mth(W);
	std::vector<pthread_t> th(W);
	for (uint32_t w = 0; w < W; w++)
		mth[w] = mth_worker{mth_t{jobs[w], w, W, f, ud[w]}, &errs};
	pthread_attr_t attr;
	pthread_attr_init(&attr);
	pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_JOINABLE);
	pthread_attr_setscope(&attr, PTHREAD_SCOPE_SYSTEM);
	// Threads already started use this frame: they are joined before any
	// error leaves it. Worker 0 starts last, so that if a start fails no
	// worker is left waiting for one that never ran.
	uint32_t from = W;
	while (from > 0 && pthread_create(&th[from - 1], &attr, mth_stub, &mth[from - 1]) == 0)
		from--;
	const bool create_failed = from > 0;
	if (create_failed)
		mth_stopall(&errs);
	pthread_attr_destroy(&attr);
	bool join_failed = false;
	for (uint32_t w = from; w < W; w++)
		if (pthread_join(th[w], NULL) != 0)
			join_failed = true;
	if (errs.first)
		std::rethrow_exception(errs.first);
	if (create_failed)
		fatal("failed to create thread");
	if (join_failed)
		fatal("failed to join thread");
}

// Owns the locks of the jobs set up so far; they live only as long as the spawn, however it
// ends.
struct mth_locks {
	std::vector<job_t *> held;
	~mth_locks() {
		for (job_t *job : held)
			pthread_mutex_destroy(&job->lock);
	}
	void init(job_t *job) {
		job->stop = false;
		if (pthread_mutex_init(&job->lock, NULL) != 0)
			fatal("failed to create mutex");
		held.push_back(job);
	}
};

void mth_spawn(func_t *f, uint32_t W, void *ud[], uint32_t size, uint32_t batch) {
	job_t job;
	job_t *pjob = NULL;
	mth_locks locks;
	if (size > 0) {
		job.size = size;
		job.send = 0;
		job.batch = batch;
		locks.init(&job);
		pjob = &job;
	}
	std::vector<job_t *> jobs(W, pjob);
	mth_run(f, W, ud, jobs.data());
}

// Boundary w is the item where the running weight comes nearest to w/W of the total, the
// earlier one on a tie; products in 128 bits, so that no ratio is rounded.
void mth_split(const uint64_t *wgt, uint32_t size, uint32_t W, uint32_t *bnd) {
	uint64_t total = 0;
	for (uint32_t i = 0; i < size; i++)
		total = xadd(total, wgt[i]);
	typedef unsigned __int128 u128;
	uint32_t i = 0;
	uint64_t run = 0; // weight of items 0..i-1
	bnd[0] = 0;
	for (uint32_t w = 1; w < W; w++) {
		const u128 want = (u128)total * w;
		while (i < size && (u128)(run + wgt[i]) * W <= want)
			run += wgt[i++];
		// run*W <= want here; one more item may land nearer.
		if (i < size && (u128)(run + wgt[i]) * W - want < want - (u128)run * W)
			run += wgt[i++];
		bnd[w] = i;
	}
	bnd[W] = size;
}

void mth_spawnsplit(func_t *f, uint32_t W, void *ud[], const uint32_t *bnd, uint32_t batch) {
	// A job per share: its counter starts at the share's first item and ends after its last.
	std::vector<job_t> job(W);
	std::vector<job_t *> jobs(W);
	mth_locks locks;
	for (uint32_t w = 0; w < W; w++) {
		job[w].size = bnd[w + 1];
		job[w].send = bnd[w];
		job[w].batch = batch;
		locks.init(&job[w]);
		jobs[w] = &job[w];
	}
	mth_run(f, W, ud, jobs.data());
}

} // extern "C"
