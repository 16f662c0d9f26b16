// Aligned double vectors and the kernels that run over them.
#pragma once

#include <string.h>
// glibc writes this header for C: clang's C++ has no _Bool.
#if defined(__clang__) && !defined(_Bool)
#define _Bool bool
#include <sys/platform/x86.h>
#undef _Bool
#else
#include <sys/platform/x86.h>
#endif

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
#include <type_traits>

using xvm_ptr = std::unique_ptr<double[], free_with<xvm_free>>;

// xvm_expma's bounds: above this its result is +inf, below its negation it is that of the
// negation (1022 ln 2 rounded to double).
constexpr double kXvmExpHi = 708.3964185322641;

// Asks for the cache line of p. Written out: the compiler drops a loop of prefetch
// builtins whose results are unused.
inline void xvm_prefetch(const void *p) {
	asm volatile("prefetcht0 (%0)" : : "r"(p));
}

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

// The summation order of xvm_dot and xvm_norm, usable piece by piece so that a
// pass can fold a product into work it does anyway and give the same bits: four
// lane sums over whole blocks of four, s[l] over the elements n with n % 4 = l,
// combined as (s[0] + s[2]) + (s[1] + s[3]), then the tail one by one.
struct xvm_dotacc {
	double s[4] = {0.0, 0.0, 0.0, 0.0};

	// Blocks of four from lo up to hi or N - N % 4, whichever comes first; lo
	// is a multiple of 4 and the pieces come in index order.
	void add(const double *x, const double *y, uint64_t lo, uint64_t hi, uint64_t N) {
		using L = xvm_lanes<2>;
		const uint64_t M = N - N % 4;
		if (hi > M)
			hi = M;
		// In locals: the sums could otherwise alias the operands.
		L::vd a0 = L::load(s), a1 = L::load(s + 2);
		for (uint64_t n = lo; n < hi; n += 4) {
			a0 = a0 + L::load(x + n) * L::load(y + n);
			a1 = a1 + L::load(x + n + 2) * L::load(y + n + 2);
		}
		L::store(s, a0);
		L::store(s + 2, a1);
	}

	// The blocks of four combined, once every block is in.
	double lanes() const {
		return (s[0] + s[2]) + (s[1] + s[3]);
	}

	// Then the tail, one by one.
	double sum(const double *x, const double *y, uint64_t N) const {
		double r = lanes();
		for (uint64_t n = N - N % 4; n < N; n++)
			r += x[n] * y[n];
		return r;
	}
};

// Lanes per vector of the widest kernels this processor runs: 8 with AVX-512,
// 4 with AVX2, else 2, as glibc sees the processor (its tunables can hide the
// wider sets).
inline int xvm_width(void) {
	if (CPU_FEATURE_ACTIVE(AVX512F))
		return 8;
	if (CPU_FEATURE_ACTIVE(AVX2))
		return 4;
	return 2;
}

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

// r[i] = +0 + v(0) * row(0)[i] + ... + v(m-1) * row(m-1)[i], in that order, each run of
// lanes summed in registers; a row that is nullptr is left out. val nullptr: no factor at
// all, r[i] = +0 + row(0)[i] + row(1)[i] + ...
// The rows are looked up once, a chunk of them at a time, then summed four vectors of lanes
// at a time; a later chunk goes on from the partial sums in r, which changes no bit.
template <int N, class Row, class Val>
XVM_INLINE void xvm_row_accumv(double *r, uint64_t n, uint32_t m, Row &&row, Val &&val) {
	constexpr bool plain = std::is_null_pointer_v<std::remove_cvref_t<Val>>;
	constexpr uint32_t kChunk = 64;
	const double *ptr[kChunk];
	double vals[kChunk];
	for (uint32_t j0 = 0;; j0 += kChunk) {
		uint32_t c = 0;
		for (uint32_t j = j0; j < m && j < j0 + kChunk; j++) {
			const double *x = row(j);
			if (x == nullptr)
				continue;
			ptr[c] = x;
			if constexpr (!plain)
				vals[c] = val(j);
			c++;
		}
		const bool first = j0 == 0;
		auto term = [&]<int K>(uint32_t k, uint64_t i) XVM_INLINE_LAMBDA {
			using L = xvm_lanes<K>;
			if constexpr (plain)
				return L::load(ptr[k] + i);
			else
				return L::set(vals[k]) * L::load(ptr[k] + i);
		};
		using L = xvm_lanes<N>;
		uint64_t i = 0;
		for (; i + 4 * N <= n; i += 4 * N) {
			typename L::vd a0 = first ? L::set(0.0) : L::load(r + i);
			typename L::vd a1 = first ? L::set(0.0) : L::load(r + i + N);
			typename L::vd a2 = first ? L::set(0.0) : L::load(r + i + 2 * N);
			typename L::vd a3 = first ? L::set(0.0) : L::load(r + i + 3 * N);
			for (uint32_t k = 0; k < c; k++) {
				a0 = a0 + term.template operator()<N>(k, i);
				a1 = a1 + term.template operator()<N>(k, i + N);
				a2 = a2 + term.template operator()<N>(k, i + 2 * N);
				a3 = a3 + term.template operator()<N>(k, i + 3 * N);
			}
			L::store(r + i, a0);
			L::store(r + i + N, a1);
			L::store(r + i + 2 * N, a2);
			L::store(r + i + 3 * N, a3);
		}
		xvm_each<N>(i, n, [&]<int K>(uint64_t i) XVM_INLINE_LAMBDA {
			using M = xvm_lanes<K>;
			typename M::vd a = first ? M::set(0.0) : M::load(r + i);
			for (uint32_t k = 0; k < c; k++)
				a = a + term.template operator()<K>(k, i);
			M::store(r + i, a);
		});
		if (j0 + kChunk >= m)
			break;
	}
}

template <int N, class Row>
XVM_INLINE void xvm_row_accum(double *r, uint64_t n, uint32_t m, Row &&row) {
	xvm_row_accumv<N>(r, n, m, row, nullptr);
}

// r[i] += a * x[i]
template <int N>
XVM_INLINE void xvm_row_addmul(double *r, double a, const double *x, uint64_t n) {
	xvm_each<N>(0, n, [&]<int K>(uint64_t i) XVM_INLINE_LAMBDA {
		using L = xvm_lanes<K>;
		L::store(r + i, L::load(r + i) + L::set(a) * L::load(x + i));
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

// Kernels of the optimizers' passes over the elements [lo, hi) of whole vectors,
// so that a pass can split a vector between threads: lo and hi are multiples of
// 4, or hi is the vector's length. Each runs at this processor's width and has a plain scalar twin
// in xvm_ref, the same operations element by element, which the tests hold it to.
// Sums go into an xvm_dotacc in its order; the elements past the last whole block
// of four are left to its sum.

namespace xvm_detail {
// Whether any lane of m is set.
template <class V> XVM_INLINE bool any(V m) {
	int64_t t[sizeof(V) / 8];
	memcpy(t, &m, sizeof(m));
	int64_t r = 0;
	for (int64_t v : t)
		r |= v;
	return r != 0;
}
} // namespace xvm_detail

// r[f] = x[f] * a + y[f]
inline void xvm_axpy_at(double *r, double a, const double *x, const double *y, uint64_t lo,
                        uint64_t hi) {
	XVM_LANES({
		xvm_each<N>(lo, hi, [&]<int K>(uint64_t f) XVM_INLINE_LAMBDA {
			using L = xvm_lanes<K>;
			L::store(r + f, L::load(x + f) * L::set(a) + L::load(y + f));
		});
	});
}

// r[f] = x[f] - y[f]
inline void xvm_sub_at(double *r, const double *x, const double *y, uint64_t lo, uint64_t hi) {
	XVM_LANES({
		xvm_each<N>(lo, hi, [&]<int K>(uint64_t f) XVM_INLINE_LAMBDA {
			using L = xvm_lanes<K>;
			L::store(r + f, L::load(x + f) - L::load(y + f));
		});
	});
}

// r[f] = 0 - x[f]
inline void xvm_neg_at(double *r, const double *x, uint64_t lo, uint64_t hi) {
	XVM_LANES({
		xvm_each<N>(lo, hi, [&]<int K>(uint64_t f) XVM_INLINE_LAMBDA {
			using L = xvm_lanes<K>;
			L::store(r + f, L::set(0.0) - L::load(x + f));
		});
	});
}

// r[f] = r[f] * a
inline void xvm_scale_at(double *r, double a, uint64_t lo, uint64_t hi) {
	XVM_LANES({
		xvm_each<N>(lo, hi, [&]<int K>(uint64_t f) XVM_INLINE_LAMBDA {
			using L = xvm_lanes<K>;
			L::store(r + f, L::load(r + f) * L::set(a));
		});
	});
}

// d[f] = 0 where d[f] * pg[f] >= 0; true when some d[f] is kept.
inline bool xvm_orthant_at(double *d, const double *pg, uint64_t lo, uint64_t hi) {
	bool keep = false;
	XVM_LANES({
		xvm_each<N>(lo, hi, [&]<int K>(uint64_t f) XVM_INLINE_LAMBDA {
			using L = xvm_lanes<K>;
			const typename L::vd v = L::load(d + f);
			const typename L::vi drop = v * L::load(pg + f) >= L::set(0.0);
			L::store(d + f, L::select(drop, L::set(0.0), v));
			keep |= xvm_detail::any(~drop);
		});
	});
	return keep;
}

// x[f] = d[f] * stp + xp[f]; then, when pg is not NULL, x[f] = 0 where x[f] * o <= 0 with
// o = xp[f], or -pg[f] where xp[f] is 0: the step stays in the orthant of xp.
inline void xvm_step_at(double *x, const double *d, double stp, const double *xp,
                        const double *pg, uint64_t lo, uint64_t hi) {
	if (pg == nullptr) {
		xvm_axpy_at(x, stp, d, xp, lo, hi);
		return;
	}
	XVM_LANES({
		xvm_each<N>(lo, hi, [&]<int K>(uint64_t f) XVM_INLINE_LAMBDA {
			using L = xvm_lanes<K>;
			const typename L::vd p = L::load(xp + f);
			const typename L::vd v = L::load(d + f) * L::set(stp) + p;
			const typename L::vd o = L::select(p == L::set(0.0), -L::load(pg + f), p);
			L::store(x + f, L::select(v * o <= L::set(0.0), L::set(0.0), v));
		});
	});
}

// The number of x[f] that are not exactly zero (NaN counts).
inline uint64_t xvm_nonzero_at(const double *x, uint64_t lo, uint64_t hi) {
	uint64_t n = 0;
	XVM_LANES({
		xvm_each<N>(lo, hi, [&]<int K>(uint64_t f) XVM_INLINE_LAMBDA {
			using L = xvm_lanes<K>;
			const typename L::vi m = L::load(x + f) != L::set(0.0);
			int64_t t[K];
			memcpy(t, &m, sizeof(m));
			for (int i = 0; i < K; i++)
				n += (uint64_t)-t[i];
		});
	});
	return n;
}

// The pseudo-gradient of x, g and the l1 weight rho1, the first matching case of x < 0
// (g - rho1), x > 0 (g + rho1), g < -rho1 (g + rho1), g > rho1 (g - rho1), else 0, into
// pg; and d = 0 - pg.
inline void xvm_pseudo_at(double *pg, double *d, const double *x, const double *g, double rho1,
                          uint64_t lo, uint64_t hi) {
	XVM_LANES({
		xvm_each<N>(lo, hi, [&]<int K>(uint64_t f) XVM_INLINE_LAMBDA {
			using L = xvm_lanes<K>;
			const typename L::vd xv = L::load(x + f), gv = L::load(g + f);
			const typename L::vd r = L::set(rho1), z = L::set(0.0);
			const typename L::vd gm = gv - r, gp = gv + r;
			typename L::vd v = L::select(gv > r, gm, z);
			v = L::select(gv < L::set(-rho1), gp, v);
			v = L::select(xv > z, gp, v);
			v = L::select(xv < z, gm, v);
			L::store(pg + f, v);
			L::store(d + f, z - v);
		});
	});
}

// d[f] = x[f] * a + d[f], then d[f] = d[f] * v when scale, and acc over nx[f] * d[f]: the
// update runs in the shadow of the sum's chain of additions.
inline void xvm_axpy_dot_at(double *d, double a, const double *x, bool scale, double v,
                            xvm_dotacc &acc, const double *nx, uint64_t lo, uint64_t hi,
                            uint64_t N) {
	const uint64_t M = N - N % 4, h4 = hi < M ? hi : M;
	uint64_t n = lo;
	xvm_dispatch([&]<int>() XVM_INLINE_LAMBDA {
		using L = xvm_lanes<4>;
		typename L::vd s = L::load(acc.s);
		for (; n < h4; n += 4) {
			typename L::vd e = L::load(x + n) * L::set(a) + L::load(d + n);
			if (scale)
				e = e * L::set(v);
			L::store(d + n, e);
			s = s + L::load(nx + n) * e;
		}
		L::store(acc.s, s);
	});
	xvm_axpy_at(d, a, x, d, n, hi);
	if (scale)
		xvm_scale_at(d, v, n, hi);
}

// acc over (x[f] - z[f]) * y[f].
inline void xvm_diffdot_at(xvm_dotacc &acc, const double *x, const double *z, const double *y,
                           uint64_t lo, uint64_t hi, uint64_t N) {
	const uint64_t M = N - N % 4, h4 = hi < M ? hi : M;
	xvm_dispatch([&]<int>() XVM_INLINE_LAMBDA {
		using L = xvm_lanes<4>;
		typename L::vd s = L::load(acc.s);
		for (uint64_t n = lo; n < h4; n += 4)
			s = s + (L::load(x + n) - L::load(z + n)) * L::load(y + n);
		L::store(acc.s, s);
	});
}

// The total of an xvm_diffdot_at acc with the tail.
inline double xvm_diffsum(const xvm_dotacc &acc, const double *x, const double *z,
                          const double *y, uint64_t N) {
	double r = acc.lanes();
	for (uint64_t n = N - N % 4; n < N; n++)
		r += (x[n] - z[n]) * y[n];
	return r;
}

// The scalar twins, element by element.
namespace xvm_ref {

inline void axpy_at(double *r, double a, const double *x, const double *y, uint64_t lo,
                    uint64_t hi) {
	for (uint64_t f = lo; f < hi; f++)
		r[f] = x[f] * a + y[f];
}

inline void sub_at(double *r, const double *x, const double *y, uint64_t lo, uint64_t hi) {
	for (uint64_t f = lo; f < hi; f++)
		r[f] = x[f] - y[f];
}

inline void neg_at(double *r, const double *x, uint64_t lo, uint64_t hi) {
	for (uint64_t f = lo; f < hi; f++)
		r[f] = 0.0 - x[f];
}

inline void scale_at(double *r, double a, uint64_t lo, uint64_t hi) {
	for (uint64_t f = lo; f < hi; f++)
		r[f] = r[f] * a;
}

inline bool orthant_at(double *d, const double *pg, uint64_t lo, uint64_t hi) {
	bool keep = false;
	for (uint64_t f = lo; f < hi; f++) {
		if (d[f] * pg[f] >= 0.0)
			d[f] = 0.0;
		else
			keep = true;
	}
	return keep;
}

inline void step_at(double *x, const double *d, double stp, const double *xp, const double *pg,
                    uint64_t lo, uint64_t hi) {
	for (uint64_t f = lo; f < hi; f++) {
		x[f] = d[f] * stp + xp[f];
		if (pg == nullptr)
			continue;
		const double o = xp[f] == 0.0 ? -pg[f] : xp[f];
		if (x[f] * o <= 0.0)
			x[f] = 0.0;
	}
}

inline uint64_t nonzero_at(const double *x, uint64_t lo, uint64_t hi) {
	uint64_t n = 0;
	for (uint64_t f = lo; f < hi; f++)
		n += !(x[f] == 0.0);
	return n;
}

inline void pseudo_at(double *pg, double *d, const double *x, const double *g, double rho1,
                      uint64_t lo, uint64_t hi) {
	for (uint64_t f = lo; f < hi; f++) {
		double v;
		if (x[f] < 0.0)
			v = g[f] - rho1;
		else if (x[f] > 0.0)
			v = g[f] + rho1;
		else if (g[f] < -rho1)
			v = g[f] + rho1;
		else if (g[f] > rho1)
			v = g[f] - rho1;
		else
			v = 0.0;
		pg[f] = v;
		d[f] = 0.0 - v;
	}
}

// The lane sums of xvm_dotacc, s[f % 4] over whole blocks of four.
inline void axpy_dot_at(double *d, double a, const double *x, bool scale, double v,
                        xvm_dotacc &acc, const double *nx, uint64_t lo, uint64_t hi,
                        uint64_t N) {
	const uint64_t M = N - N % 4;
	for (uint64_t f = lo; f < hi; f++) {
		d[f] = x[f] * a + d[f];
		if (scale)
			d[f] = d[f] * v;
		if (f < M)
			acc.s[f % 4] = acc.s[f % 4] + nx[f] * d[f];
	}
}

inline void diffdot_at(xvm_dotacc &acc, const double *x, const double *z, const double *y,
                       uint64_t lo, uint64_t hi, uint64_t N) {
	const uint64_t M = N - N % 4;
	for (uint64_t f = lo; f < hi && f < M; f++)
		acc.s[f % 4] = acc.s[f % 4] + (x[f] - z[f]) * y[f];
}

} // namespace xvm_ref
