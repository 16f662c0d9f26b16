// What an optimizer sees of the problem it minimises: a function of n reals with its
// gradient, and a monitor that reports progress and may end the run.
#pragma once

#include <stdbool.h>
#include <stdint.h>

extern "C" {

typedef struct obj_s {
	uint64_t n; // length of x and g, whatever the caller maps them to
	void *ctx;
	// f(x), with its gradient written into g[0..n).
	double (*eval)(void *ctx, const double *x, double *g);
	// v[0..cnt) are values summed over the part of the vectors one caller holds (dot
	// products, squared norms); each becomes its sum over all the parts, in a fixed order.
	// NULL when the caller holds the whole vectors: the values are the sums already.
	void (*sum)(void *ctx, double *v, uint32_t cnt);
	// When the vectors are parts of whole ones: x[0] is element `base` of a whole of
	// `total` elements (0 for n). State files hold the whole vectors: each caller reads the
	// lines of its part, and writes them, the first part with the file's header.
	uint64_t base, total;
} obj_t;

typedef struct mon_s {
	void *ctx;
	// Iteration k (from 1) ended at x with objective f; false ends the run.
	bool (*step)(void *ctx, uint32_t k, double f, const double *x);
	// Whether a stop was requested: the evaluation in progress when it was is cut short,
	// and its f and g are not to be used.
	bool (*stopping)(void *ctx);
	// Why the optimizer ends the run on its own, before its iteration limit.
	void (*why)(void *ctx, const char *reason);
} mon_t;

// v summed over the parts, as obj->sum defines it.
static inline void obj_sum(const obj_t *obj, double *v, uint32_t cnt) {
	if (obj->sum != NULL)
		obj->sum(obj->ctx, v, cnt);
}

// The length of the whole vectors.
static inline uint64_t obj_total(const obj_t *obj) {
	return obj->total != 0 ? obj->total : obj->n;
}

} // extern "C"
