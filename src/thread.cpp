// Worker pool: every spawn creates its threads, waits for them and returns.
#include "thread.h"

#include <vector>

extern "C" {

bool mth_getjob(job_t *job, uint32_t *cnt, uint32_t *pos) {
	if (job == NULL)
		return false;
	pthread_mutex_lock(&job->lock);
	if (job->send == job->size) {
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
	mth_t *mth = (mth_t *)ud;
	mth->f(mth->job, mth->id, mth->cnt, mth->ud);
	return NULL;
}

// Runs f on W workers, worker w with jobs[w].
static void mth_run(func_t *f, uint32_t W, void *ud[], job_t *const jobs[]) {
	if (W == 1) {
		f(jobs[0], 0, 1, ud[0]);
		return;
	}
	std::vector<mth_t> mth(W);
	std::vector<pthread_t> th(W);
	for (uint32_t w = 0; w < W; w++)
		mth[w] = mth_t{jobs[w], w, W, f, ud[w]};
	pthread_attr_t attr;
	pthread_attr_init(&attr);
	pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_JOINABLE);
	pthread_attr_setscope(&attr, PTHREAD_SCOPE_SYSTEM);
	for (uint32_t w = 0; w < W; w++)
		if (pthread_create(&th[w], &attr, mth_stub, &mth[w]) != 0)
			fatal("failed to create thread");
	for (uint32_t w = 0; w < W; w++)
		if (pthread_join(th[w], NULL) != 0)
			fatal("failed to join thread");
	pthread_attr_destroy(&attr);
}

void mth_spawn(func_t *f, uint32_t W, void *ud[], uint32_t size, uint32_t batch) {
	job_t job;
	job_t *pjob = NULL;
	if (size > 0) {
		job.size = size;
		job.send = 0;
		job.batch = batch;
		if (pthread_mutex_init(&job.lock, NULL) != 0)
			fatal("failed to create mutex");
		pjob = &job;
	}
	std::vector<job_t *> jobs(W, pjob);
	mth_run(f, W, ud, jobs.data());
	// The lock lives only as long as this call.
	if (pjob != NULL)
		pthread_mutex_destroy(&job.lock);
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
	for (uint32_t w = 0; w < W; w++) {
		job[w].size = bnd[w + 1];
		job[w].send = bnd[w];
		job[w].batch = batch;
		if (pthread_mutex_init(&job[w].lock, NULL) != 0) {
			for (uint32_t v = 0; v < w; v++)
				pthread_mutex_destroy(&job[v].lock);
			fatal("failed to create mutex");
		}
		jobs[w] = &job[w];
	}
	mth_run(f, W, ud, jobs.data());
	for (uint32_t w = 0; w < W; w++)
		pthread_mutex_destroy(&job[w].lock);
}

} // extern "C"
