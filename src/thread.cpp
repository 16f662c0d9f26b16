// Worker pool: every spawn creates its threads, waits for them and returns.
#include "thread.h"

#include <exception>
#include <mutex>
#include <vector>

namespace {

// One spawn's workers: the first error thrown by any of them.
struct mth_errors {
	std::mutex lock;
	std::exception_ptr first;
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
		mth_stop(mth->job);
	}
	return NULL;
}

void mth_spawn(func_t *f, uint32_t W, void *ud[], uint32_t size, uint32_t batch) {
	job_t job;
	job_t *pjob = NULL;
	if (size > 0) {
		job.size = size;
		job.send = 0;
		job.batch = batch;
		job.stop = false;
		if (pthread_mutex_init(&job.lock, NULL) != 0)
			fatal("failed to create mutex");
		pjob = &job;
	}
	// The lock lives only as long as this call, however it ends.
	struct lock_owner {
		job_t *job;
		~lock_owner() {
			if (job != NULL)
				pthread_mutex_destroy(&job->lock);
		}
	} owner{pjob};
	if (W == 1) {
		f(pjob, 0, 1, ud[0]);
		return;
	}
	mth_errors errs;
	std::vector<mth_worker> mth(W);
	std::vector<pthread_t> th(W);
	for (uint32_t w = 0; w < W; w++)
		mth[w] = mth_worker{mth_t{pjob, w, W, f, ud[w]}, &errs};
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
		mth_stop(pjob);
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

} // extern "C"
