// Aligned double vectors and their kernels, written over the lanes of xvm_lanes
// and run at this processor's width with identical results; xvm_expma keeps
// hand-scheduled paths for each width, measured faster than its lanes form.
#include "vmath.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include <immintrin.h>

// The alignment checks guard against misuse from other modules and the JNI
// side, so they stay in optimised builds too.
#undef NDEBUG
#include <cassert>

#if !defined(__SSE2__)
#error "the vector kernels need SSE2"
#endif

#define CHECK_R() assert(r != NULL && ((uintptr_t)r % 16) == 0)
#define CHECK_X() assert(x != NULL && ((uintptr_t)x % 16) == 0)
#define CHECK_Y() assert(y != NULL && ((uintptr_t)y % 16) == 0)

namespace {
// N rounded up to a whole block of four, within the capacity.
inline uint64_t blocks4(uint64_t N) {
	return (N + 3) & ~UINT64_C(3);
}
} // namespace

const char *xvm_mode(void) {
	return "sse2";
}

double *xvm_new(uint64_t N) {
	// Capacity N rounded up to a multiple of 4 (at least one block, so that
	// an empty request still gets a real block that xvm_free accepts).
	uint64_t cap = xadd(N, 3) & ~UINT64_C(3);
	if (cap == 0)
		cap = 4;
	void *ptr = nullptr;
	const uint64_t size = xmul(cap, sizeof(double));
	if (posix_memalign(&ptr, 16, size) != 0 || ptr == nullptr)
		fatal("out of memory");
	// Weight and gradient vectors are swept in full or hit at random every
	// iteration: huge pages cut the cost of faulting them in and the TLB misses.
	const uintptr_t huge = UINT64_C(2) << 20;
	if (size >= 2 * huge) {
		const uintptr_t lo = ((uintptr_t)ptr + huge - 1) & ~(huge - 1);
		const uintptr_t hi = ((uintptr_t)ptr + size) & ~(huge - 1);
		if (hi > lo)
			madvise((void *)lo, hi - lo, MADV_HUGEPAGE);
	}
	return static_cast<double *>(ptr);
}

void xvm_free(double *x) {
	free(x);
}

// The elementwise kernels run over whole blocks of four, the capacity's spare
// elements included.
void xvm_neg(double *r, const double *x, uint64_t N) {
	CHECK_R();
	CHECK_X();
	const uint64_t n4 = blocks4(N);
	xvm_dispatch([&]<int W>() XVM_INLINE_LAMBDA {
		xvm_each<W>(0, n4, [&]<int K>(uint64_t n) XVM_INLINE_LAMBDA {
			using L = xvm_lanes<K>;
			L::store(r + n, L::set(0.0) - L::load(x + n));
		});
	});
}

void xvm_sub(double *r, const double *x, const double *y, uint64_t N) {
	CHECK_R();
	CHECK_X();
	CHECK_Y();
	const uint64_t n4 = blocks4(N);
	xvm_dispatch([&]<int W>() XVM_INLINE_LAMBDA {
		xvm_each<W>(0, n4, [&]<int K>(uint64_t n) XVM_INLINE_LAMBDA {
			using L = xvm_lanes<K>;
			L::store(r + n, L::load(x + n) - L::load(y + n));
		});
	});
}

void xvm_scale(double *r, const double *x, double a, uint64_t N) {
	for (uint64_t n = 0; n < N; n++)
		r[n] = x[n] * a;
}

// s = x[0] + ... + x[N-1] in index order, then r = x / s as x * (1 / s).
double xvm_unit(double *r, const double *x, uint64_t N) {
	double sum = 0.0;
	for (uint64_t n = 0; n < N; n++)
		sum += x[n];
	const double scale = 1.0 / sum;
	xvm_scale(r, x, scale, N);
	return scale;
}

static double xvm_dotp(const double *x, const double *y, uint64_t N) {
	xvm_dotacc acc;
	acc.add(x, y, 0, N, N);
	return acc.sum(x, y, N);
}

double xvm_norm(const double *x, uint64_t N) {
	CHECK_X();
	return sqrt(xvm_dotp(x, x, N));
}

double xvm_dot(const double *x, const double *y, uint64_t N) {
	CHECK_X();
	CHECK_Y();
	return xvm_dotp(x, y, N);
}

void xvm_axpy(double *r, double a, const double *x, const double *y, uint64_t N) {
	CHECK_R();
	CHECK_X();
	CHECK_Y();
	const uint64_t n4 = blocks4(N);
	xvm_dispatch([&]<int W>() XVM_INLINE_LAMBDA {
		xvm_each<W>(0, n4, [&]<int K>(uint64_t n) XVM_INLINE_LAMBDA {
			using L = xvm_lanes<K>;
			L::store(r + n, L::load(x + n) * L::set(a) + L::load(y + n));
		});
	});
}

namespace {

const uint64_t expma_poly[12] = {
    0x3feffffffffffffe, 0x3ff000000000000b, 0x3fe0000000000256, 0x3fc5555555553a2a,
    0x3fa55555554e57d3, 0x3f81111111362f4f, 0x3f56c16c25f3bae1, 0x3f2a019fc9310c33,
    0x3efa01825f3cb28b, 0x3ec71e2bd880fdd8, 0x3e9299068168ac8f, 0x3e5ac52350b60b19,
};

inline double from_bits(uint64_t b) {
	double d;
	memcpy(&d, &b, sizeof(d));
	return d;
}

inline __m128d bits(uint64_t b) {
	return _mm_castsi128_pd(_mm_set1_epi64x(static_cast<long long>(b)));
}

// exp(x) - a for two lanes, with no branch: x = k ln2 + v where k is
// trunc(x log2e + 1/2), exp(v) by a degree-11 polynomial, 2^k built in the
// exponent field; overflow and NaN lanes are patched through masks at the end.
struct expma_consts {
	__m128d ehi = bits(0x4086232bdd7abcd2), elo = bits(0xc086232bdd7abcd2);
	__m128d l2e = bits(0x3ff71547652b82fe), hal = bits(0x3fe0000000000000);
	__m128d c1 = bits(0x3fe62e4000000000), c2 = bits(0x3eb7f7d1cf79abca);
	__m128d inf = bits(0x7ff0000000000000), nan = bits(0xfff8000000000000);
	__m128i vl = _mm_set1_epi64x(0x3ff0000000000000);
	__m128d p[12];
	expma_consts() {
		for (int j = 0; j < 12; j++)
			p[j] = bits(expma_poly[j]);
	}
};

inline __m128d expma2(const expma_consts &c, __m128d x, __m128d a) {
	const __m128d mo = _mm_cmpgt_pd(x, c.ehi);
	const __m128d mn = _mm_cmpneq_pd(x, x);
	x = _mm_max_pd(x, c.elo); // NaN lanes take elo
	const __m128d t = _mm_add_pd(_mm_mul_pd(x, c.l2e), c.hal);
	const __m128i k = _mm_cvttpd_epi32(t);
	const __m128d d = _mm_cvtepi32_pd(k);
	__m128d v = _mm_sub_pd(x, _mm_mul_pd(d, c.c1));
	v = _mm_sub_pd(v, _mm_mul_pd(d, c.c2));
	__m128d w = _mm_mul_pd(v, c.p[11]);
#pragma GCC unroll 10
	for (int j = 10; j >= 1; j--)
		w = _mm_mul_pd(_mm_add_pd(w, c.p[j]), v);
	w = _mm_add_pd(w, c.p[0]);
	// (k << 20) into the high half of each 64-bit lane, added to the bits of 1.0.
	const __m128i e = _mm_unpacklo_epi32(_mm_setzero_si128(), _mm_slli_epi32(k, 20));
	const __m128d p2k = _mm_castsi128_pd(_mm_add_epi32(e, c.vl));
	__m128d res = _mm_sub_pd(_mm_mul_pd(w, p2k), a);
	res = _mm_or_pd(_mm_andnot_pd(mo, res), _mm_and_pd(mo, c.inf));
	res = _mm_or_pd(_mm_andnot_pd(mn, res), _mm_and_pd(mn, c.nan));
	return res;
}

// Wider registers, chosen at run time, compute the same steps lane by lane
// with the same IEEE operations (no fused multiply-add), so every path gives
// identical bits.
//
// B blocks of four side by side: their polynomial chains are independent, so
// interleaving them keeps the floating-point units busy. All loads of the
// group precede its stores, so in-place use stays exact.
template <int B>
__attribute__((target("avx2"), always_inline)) inline void
expma_avx2_group(double *r, const double *x, __m256d va) {
	const __m256d elo = _mm256_set1_pd(from_bits(0xc086232bdd7abcd2));
	const __m256d l2e = _mm256_set1_pd(from_bits(0x3ff71547652b82fe));
	const __m256d hal = _mm256_set1_pd(from_bits(0x3fe0000000000000));
	const __m256d c1 = _mm256_set1_pd(from_bits(0x3fe62e4000000000));
	const __m256d c2 = _mm256_set1_pd(from_bits(0x3eb7f7d1cf79abca));
	const __m256i vl = _mm256_set1_epi64x(0x3ff0000000000000);
	__m256d v[B], w[B], p2k[B];
#pragma GCC unroll 4
	for (int b = 0; b < B; b++) {
		const __m256d xv = _mm256_max_pd(_mm256_loadu_pd(x + 4 * b), elo);
		const __m256d t = _mm256_add_pd(_mm256_mul_pd(xv, l2e), hal);
		const __m128i k = _mm256_cvttpd_epi32(t);
		const __m256d d = _mm256_cvtepi32_pd(k);
		v[b] = _mm256_sub_pd(xv, _mm256_mul_pd(d, c1));
		v[b] = _mm256_sub_pd(v[b], _mm256_mul_pd(d, c2));
		// (k << 20) into the high half of each 64-bit lane, added to the bits of 1.0.
		const __m256i e =
		    _mm256_slli_epi64(_mm256_cvtepu32_epi64(_mm_slli_epi32(k, 20)), 32);
		p2k[b] = _mm256_castsi256_pd(_mm256_add_epi32(e, vl));
		w[b] = _mm256_mul_pd(v[b], _mm256_set1_pd(from_bits(expma_poly[11])));
	}
#pragma GCC unroll 10
	for (int j = 10; j >= 1; j--) {
		const __m256d pj = _mm256_set1_pd(from_bits(expma_poly[j]));
#pragma GCC unroll 4
		for (int b = 0; b < B; b++)
			w[b] = _mm256_mul_pd(_mm256_add_pd(w[b], pj), v[b]);
	}
	const __m256d p0 = _mm256_set1_pd(from_bits(expma_poly[0]));
	const __m256d ehi = _mm256_set1_pd(from_bits(0x4086232bdd7abcd2));
	const __m256d inf = _mm256_set1_pd(from_bits(0x7ff0000000000000));
	const __m256d nan = _mm256_set1_pd(from_bits(0xfff8000000000000));
	__m256d res[B];
#pragma GCC unroll 4
	for (int b = 0; b < B; b++) {
		const __m256d xv = _mm256_loadu_pd(x + 4 * b);
		const __m256d mo = _mm256_cmp_pd(xv, ehi, _CMP_GT_OQ);
		const __m256d mn = _mm256_cmp_pd(xv, xv, _CMP_NEQ_UQ);
		res[b] = _mm256_sub_pd(_mm256_mul_pd(_mm256_add_pd(w[b], p0), p2k[b]), va);
		res[b] = _mm256_blendv_pd(res[b], inf, mo);
		res[b] = _mm256_blendv_pd(res[b], nan, mn);
	}
#pragma GCC unroll 4
	for (int b = 0; b < B; b++)
		_mm256_storeu_pd(r + 4 * b, res[b]);
}

// A group of four blocks whenever its last block starts before N.
__attribute__((target("avx2"))) void expma_avx2(double *r, const double *x, double a, uint64_t N) {
	const __m256d va = _mm256_set1_pd(a);
	uint64_t n = 0;
	for (; n < N && N - n > 12; n += 16)
		expma_avx2_group<4>(r + n, x + n, va);
	for (; n < N; n += 4)
		expma_avx2_group<1>(r + n, x + n, va);
}

// GCC 12 warns about the undefined pass-through operand inside its own
// AVX-512 intrinsics; nothing here reads an uninitialised value.
#pragma GCC diagnostic push
#ifndef __clang__
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// The same steps on eight lanes. The last block may hold only four elements
// of the capacity, so its loads and stores are masked.
template <int B>
__attribute__((target("avx512f"), always_inline)) inline void
expma_avx512_group(double *r, const double *x, __m512d va, __mmask8 m) {
	const __m512d elo = _mm512_set1_pd(from_bits(0xc086232bdd7abcd2));
	const __m512d l2e = _mm512_set1_pd(from_bits(0x3ff71547652b82fe));
	const __m512d hal = _mm512_set1_pd(from_bits(0x3fe0000000000000));
	const __m512d c1 = _mm512_set1_pd(from_bits(0x3fe62e4000000000));
	const __m512d c2 = _mm512_set1_pd(from_bits(0x3eb7f7d1cf79abca));
	const __m512i vl = _mm512_set1_epi64(0x3ff0000000000000);
	__m512d xs[B], v[B], w[B], p2k[B];
#pragma GCC unroll 4
	for (int b = 0; b < B; b++) {
		xs[b] = _mm512_maskz_loadu_pd(m, x + 8 * b);
		const __m512d xv = _mm512_max_pd(xs[b], elo);
		const __m512d t = _mm512_add_pd(_mm512_mul_pd(xv, l2e), hal);
		const __m256i k = _mm512_cvttpd_epi32(t);
		const __m512d d = _mm512_cvtepi32_pd(k);
		v[b] = _mm512_sub_pd(xv, _mm512_mul_pd(d, c1));
		v[b] = _mm512_sub_pd(v[b], _mm512_mul_pd(d, c2));
		const __m512i e =
		    _mm512_slli_epi64(_mm512_cvtepu32_epi64(_mm256_slli_epi32(k, 20)), 32);
		p2k[b] = _mm512_castsi512_pd(_mm512_add_epi32(e, vl));
		w[b] = _mm512_mul_pd(v[b], _mm512_set1_pd(from_bits(expma_poly[11])));
	}
#pragma GCC unroll 10
	for (int j = 10; j >= 1; j--) {
		const __m512d pj = _mm512_set1_pd(from_bits(expma_poly[j]));
#pragma GCC unroll 4
		for (int b = 0; b < B; b++)
			w[b] = _mm512_mul_pd(_mm512_add_pd(w[b], pj), v[b]);
	}
	const __m512d p0 = _mm512_set1_pd(from_bits(expma_poly[0]));
	const __m512d ehi = _mm512_set1_pd(from_bits(0x4086232bdd7abcd2));
	const __m512d inf = _mm512_set1_pd(from_bits(0x7ff0000000000000));
	const __m512d nan = _mm512_set1_pd(from_bits(0xfff8000000000000));
#pragma GCC unroll 4
	for (int b = 0; b < B; b++) {
		const __mmask8 mo = _mm512_cmp_pd_mask(xs[b], ehi, _CMP_GT_OQ);
		const __mmask8 mn = _mm512_cmp_pd_mask(xs[b], xs[b], _CMP_UNORD_Q);
		__m512d res = _mm512_sub_pd(_mm512_mul_pd(_mm512_add_pd(w[b], p0), p2k[b]), va);
		res = _mm512_mask_blend_pd(mo, res, inf);
		w[b] = _mm512_mask_blend_pd(mn, res, nan);
	}
#pragma GCC unroll 4
	for (int b = 0; b < B; b++)
		_mm512_mask_storeu_pd(r + 8 * b, m, w[b]);
}

__attribute__((target("avx512f"))) void expma_avx512(double *r, const double *x, double a,
                                                     uint64_t N) {
	const __m512d va = _mm512_set1_pd(a);
	uint64_t n = 0;
	// A group of four blocks needs 29 elements or more: the capacity then
	// reaches its last lane.
	for (; n < N && N - n > 28; n += 32)
		expma_avx512_group<4>(r + n, x + n, va, 0xff);
	for (; n < N; n += 8)
		expma_avx512_group<1>(r + n, x + n, va, N - n > 4 ? 0xff : 0x0f);
}
#pragma GCC diagnostic pop

} // namespace


void xvm_expma(double *r, const double *x, double a, uint64_t N) {
	CHECK_R();
	CHECK_X();
	static const int width = xvm_width();
	if (width == 8) {
		expma_avx512(r, x, a, N);
		return;
	}
	if (width == 4) {
		expma_avx2(r, x, a, N);
		return;
	}
	const expma_consts c;
	const __m128d va = _mm_set1_pd(a);
	for (uint64_t n = 0; n < N; n += 4) {
		const __m128d x0 = _mm_load_pd(x + n), x1 = _mm_load_pd(x + n + 2);
		const __m128d r0 = expma2(c, x0, va), r1 = expma2(c, x1, va);
		_mm_store_pd(r + n, r0);
		_mm_store_pd(r + n + 2, r1);
	}
}
