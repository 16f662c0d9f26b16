// Aligned double vectors and the kernels that run over them.
#pragma once

#include <emmintrin.h>
#include <string.h>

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

#include <memory>

using xvm_ptr = std::unique_ptr<double[], free_with<xvm_free>>;

// Asks for the cache line of p. Written out: the compiler drops a loop of prefetch
// builtins whose results are unused.
inline void xvm_prefetch(const void *p) {
	asm volatile("prefetcht0 (%0)" : : "r"(p));
}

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

	// The blocks of four combined, once every block is in.
	double lanes() const {
		const __m128d lo = _mm_add_pd(s0, s1);
		const __m128d hi = _mm_unpackhi_pd(lo, lo);
		return _mm_cvtsd_f64(_mm_add_sd(lo, hi));
	}

	// Then the tail, one by one.
	double sum(const double *x, const double *y, uint64_t N) const {
		double r = lanes();
		for (uint64_t n = N - N % 4; n < N; n++)
			r += x[n] * y[n];
		return r;
	}
};

// N doubles as one value, for kernels written once for every vector width. A
// kernel is a template over N, always inlined into a function compiled for the
// width (target attribute) that xvm_width() picks; every lane gets exactly the
// scalar operation, so all widths give the same bits.
#define XVM_INLINE inline __attribute__((always_inline))
#define XVM_INLINE_LAMBDA __attribute__((always_inline))

template <int N> struct xvm_lanes {
	typedef double vd __attribute__((vector_size(8 * N)));
	typedef int64_t vi __attribute__((vector_size(8 * N)));
	static XVM_INLINE vd load(const double *p) {
		vd v;
		memcpy(&v, p, sizeof(v));
		return v;
	}
	static XVM_INLINE void store(double *p, vd v) {
		memcpy(p, &v, sizeof(v));
	}
	// Copies of a, -0 included. Written through memory, which compilers turn into
	// one broadcast; a vector expression of a came out as one masked broadcast
	// per lane.
	template <class V, class T> static XVM_INLINE V splat(T a) {
		T t[N];
		for (int i = 0; i < N; i++)
			t[i] = a;
		V v;
		memcpy(&v, t, sizeof(v));
		return v;
	}
	static XVM_INLINE vd set(double a) {
		return splat<vd>(a);
	}
	static XVM_INLINE vi seti(int64_t a) {
		return splat<vi>(a);
	}
	// m ? a : b lane by lane, m being all ones or all zeros in each lane; V is
	// vd or vi.
	template <class V> static XVM_INLINE V select(vi m, V a, V b) {
		vi ai, bi;
		memcpy(&ai, &a, sizeof(ai));
		memcpy(&bi, &b, sizeof(bi));
		const vi r = (m & ai) | (~m & bi);
		V out;
		memcpy(&out, &r, sizeof(out));
		return out;
	}
};

// Lanes per vector of the widest kernels this processor runs: 8 with AVX-512,
// 4 with AVX2, else 2; the same choice as xvm_expma's.
int xvm_width(void);

// Calls f.template operator()<N>() for the width of this processor, each inside
// a function compiled for it.
template <class F> __attribute__((target("avx512f"))) void xvm_run8(F &f) {
	f.template operator()<8>();
}
template <class F> __attribute__((target("avx2"))) void xvm_run4(F &f) {
	f.template operator()<4>();
}
template <class F> void xvm_run2(F &f) {
	f.template operator()<2>();
}
template <class F> inline void xvm_dispatch(F &&f) {
	static const int w = xvm_width();
	if (w == 8)
		xvm_run8(f);
	else if (w == 4)
		xvm_run4(f);
	else
		xvm_run2(f);
}

// Runs the braced body with N bound to this processor's vector width, inside a
// function compiled for it.
#define XVM_LANES(...) xvm_dispatch([&]<int N>() XVM_INLINE_LAMBDA __VA_ARGS__)

// Runs op.template operator()<K>(i) over [i, n): blocks of N lanes, then the
// rest with N/2, N/4, ... down to single lanes.
template <int N, class Op> XVM_INLINE void xvm_each(uint64_t i, uint64_t n, Op &&op) {
	for (; i + N <= n; i += N)
		op.template operator()<N>(i);
	if constexpr (N > 1)
		xvm_each<N / 2>(i, n, op);
}

// Row kernels of the sequence models, element by element as written.

// r[i] += x[i]
template <int N> XVM_INLINE void xvm_row_add(double *r, const double *x, uint64_t n) {
	xvm_each<N>(0, n, [&]<int K>(uint64_t i) XVM_INLINE_LAMBDA {
		using L = xvm_lanes<K>;
		L::store(r + i, L::load(r + i) + L::load(x + i));
	});
}

// r[i] = +0 + row(0)[i] + row(1)[i] + ... + row(m-1)[i], in that order, each run
// of lanes summed in registers; a row that is nullptr is left out.
template <int N, class Row>
XVM_INLINE void xvm_row_accum(double *r, uint64_t n, uint32_t m, Row &&row) {
	xvm_each<N>(0, n, [&]<int K>(uint64_t i) XVM_INLINE_LAMBDA {
		using L = xvm_lanes<K>;
		typename L::vd a = L::set(0.0);
		for (uint32_t j = 0; j < m; j++) {
			const double *x = row(j);
			if (x != nullptr)
				a = a + L::load(x + i);
		}
		L::store(r + i, a);
	});
}

// r[i] = x[i] + y[i]
template <int N>
XVM_INLINE void xvm_row_sum(double *r, const double *x, const double *y, uint64_t n) {
	xvm_each<N>(0, n, [&]<int K>(uint64_t i) XVM_INLINE_LAMBDA {
		using L = xvm_lanes<K>;
		L::store(r + i, L::load(x + i) + L::load(y + i));
	});
}

// r[i] = c * (x[i] * y[i])
template <int N>
XVM_INLINE void xvm_row_mul(double *r, double c, const double *x, const double *y, uint64_t n) {
	xvm_each<N>(0, n, [&]<int K>(uint64_t i) XVM_INLINE_LAMBDA {
		using L = xvm_lanes<K>;
		L::store(r + i, L::set(c) * (L::load(x + i) * L::load(y + i)));
	});
}

// r[i] = c * ((a * x[i]) * y[i])
template <int N>
XVM_INLINE void xvm_row_post(double *r, double c, double a, const double *x, const double *y,
                             uint64_t n) {
	xvm_each<N>(0, n, [&]<int K>(uint64_t i) XVM_INLINE_LAMBDA {
		using L = xvm_lanes<K>;
		L::store(r + i, L::set(c) * ((L::set(a) * L::load(x + i)) * L::load(y + i)));
	});
}

// r[i] += c * ((a * x[i]) * y[i]), xvm_row_post added into r without a row between.
template <int N>
XVM_INLINE void xvm_row_addpost(double *r, double c, double a, const double *x, const double *y,
                                uint64_t n) {
	xvm_each<N>(0, n, [&]<int K>(uint64_t i) XVM_INLINE_LAMBDA {
		using L = xvm_lanes<K>;
		const typename L::vd e = L::set(c) * ((L::set(a) * L::load(x + i)) * L::load(y + i));
		L::store(r + i, L::load(r + i) + e);
	});
}
