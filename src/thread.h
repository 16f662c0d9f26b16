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
} job_t;

typedef void(func_t)(job_t *job, uint32_t id, uint32_t cnt, void *ud);

typedef struct mth_s {
	job_t *job;
	uint32_t id;
	uint32_t cnt;
	func_t *f;
	void *ud;
} mth_t;

TARVIK_API void mth_spawn(func_t *f, uint32_t W, void *ud[], uint32_t size, uint32_t batch);
TARVIK_API bool mth_getjob(job_t *job, uint32_t *cnt, uint32_t *pos);

}  // extern "C"
