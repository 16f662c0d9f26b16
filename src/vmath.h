// Aligned double vectors and the kernels that run over them.
#pragma once

#include <emmintrin.h>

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

// The summation order of xvm_dot and xvm_norm, usable piece by piece so that a
// pass can fold a product into work it does anyway and give the same bits: two
// two-lane sums over whole blocks of four, combined, then the tail one by one.
struct xvm_dotacc {
	__m128d s0 = _mm_setzero_pd(), s1 = _mm_setzero_pd();

	// Blocks of four from lo up to hi or N - N % 4, whichever comes first; lo
	// is a multiple of 4 and the pieces come in index order.
	void add(const double *x, const double *y, uint64_t lo, uint64_t hi, uint64_t N) {
		const uint64_t M = N - N % 4;
		if (hi > M)
			hi = M;
		// In locals: the sums could otherwise alias the operands.
		__m128d a0 = s0, a1 = s1;
		for (uint64_t n = lo; n < hi; n += 4) {
			const __m128d x0 = _mm_loadu_pd(x + n), x1 = _mm_loadu_pd(x + n + 2);
			const __m128d y0 = _mm_loadu_pd(y + n), y1 = _mm_loadu_pd(y + n + 2);
			a0 = _mm_add_pd(a0, _mm_mul_pd(x0, y0));
			a1 = _mm_add_pd(a1, _mm_mul_pd(x1, y1));
		}
		s0 = a0;
		s1 = a1;
	}

	// Once every block is in.
	double sum(const double *x, const double *y, uint64_t N) const {
		const __m128d lo = _mm_add_pd(s0, s1);
		const __m128d hi = _mm_unpackhi_pd(lo, lo);
		double r = _mm_cvtsd_f64(_mm_add_sd(lo, hi));
		for (uint64_t n = N - N % 4; n < N; n++)
			r += x[n] * y[n];
		return r;
	}
};
