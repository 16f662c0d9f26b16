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
	if (W == 1) {
		f(pjob, 0, 1, ud[0]);
	} else {
		std::vector<mth_t> mth(W);
		std::vector<pthread_t> th(W);
		for (uint32_t w = 0; w < W; w++)
			mth[w] = mth_t{pjob, w, W, f, ud[w]};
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
	// The lock lives only as long as this call.
	if (pjob != NULL)
		pthread_mutex_destroy(&job.lock);
}

} // extern "C"
