// Aligned double vectors and the kernels that run over them.
#pragma once

#include "tools.h"

extern "C" {

TARVIK_API const char *xvm_mode(void);
// Capacity is N rounded up to a multiple of 4; start aligned to 16 bytes.
TARVIK_API double *xvm_new(uint64_t N);
TARVIK_API void xvm_free(double *x);

TARVIK_API void xvm_neg(double *r, const double *x, uint64_t N);
TARVIK_API void xvm_sub(double *r, const double *x, const double *y, uint64_t N);
TARVIK_API void xvm_scale(double *r, const double *x, double a, uint64_t N);
TARVIK_API double xvm_unit(double *r, const double *x, uint64_t N);
TARVIK_API double xvm_norm(const double *x, uint64_t N);
TARVIK_API double xvm_dot(const double *x, const double *y, uint64_t N);
TARVIK_API void xvm_axpy(double *r, double a, const double *x, const double *y, uint64_t N);
TARVIK_API void xvm_expma(double *r, const double *x, double a, uint64_t N);

}  // extern "C"
