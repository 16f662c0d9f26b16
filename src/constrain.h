// Transition constraints: which labels may start a sequence, follow one another and end
// it, from a chunk tagging scheme or from a file of allowed pairs.
#pragma once

#include <memory>

#include "tools.h"

extern "C" {

// Each table holds 0 where allowed and -inf where forbidden, so that adding it to a
// log-domain score excludes the forbidden ones exactly.
typedef struct cst_s {
	uint32_t nlbl;  // Y
	double *trans;  // [yp][y]
	double *start;  // [y]
	double *end;    // [y]
} cst_t;

// The constraints `source` names for the Y labels lbls: a scheme (bio, iob2, iob1, iobes,
// bilou) or else the path of a file of allowed pairs "FROM TO", ^ standing for the start
// and $ for the end of a sequence.
TARVIK_API cst_t *cst_new(const char *source, const char *const *lbls, uint32_t Y);
TARVIK_API void cst_free(cst_t *cst);
// Whether the labelling y[0..T) (y[t * stride]) keeps the constraints.
TARVIK_API bool cst_allows(const cst_t *cst, const uint32_t *y, uint32_t T, uint32_t stride);

} // extern "C"

using cst_ptr = std::unique_ptr<cst_t, free_with<cst_free>>;
