// Vector kernels against plain scalar renderings of the same steps, bit for bit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <math.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/platform/x86.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <functional>
#include <string>
#include <limits>
#include <random>
#include <vector>

#include "vmath.h"

namespace {

uint64_t bits(double d) {
	uint64_t u;
	memcpy(&u, &d, sizeof(u));
	return u;
}

double from_bits(uint64_t u) {
	double d;
	memcpy(&d, &u, sizeof(d));
	return d;
}

// The exponential as the steps state it, one element at a time.
double ref_expma(double x, double a) {
	const double ehi = from_bits(0x4086232bdd7abcd2), elo = from_bits(0xc086232bdd7abcd2);
	const double l2e = from_bits(0x3ff71547652b82fe), hal = 0.5;
	const double c1 = from_bits(0x3fe62e4000000000), c2 = from_bits(0x3eb7f7d1cf79abca);
	const uint64_t p[12] = {
	    0x3feffffffffffffe, 0x3ff000000000000b, 0x3fe0000000000256, 0x3fc5555555553a2a,
	    0x3fa55555554e57d3, 0x3f81111111362f4f, 0x3f56c16c25f3bae1, 0x3f2a019fc9310c33,
	    0x3efa01825f3cb28b, 0x3ec71e2bd880fdd8, 0x3e9299068168ac8f, 0x3e5ac52350b60b19,
	};
	const bool over = x > ehi;
	const bool isnan = x != x;
	x = (x > elo) ? x : elo; // a NaN takes elo, as the two-lane maximum does
	const double t = x * l2e + hal;
	// Truncation toward zero; out of range gives the integer-indefinite value.
	const int32_t k =
	    (t > -2147483649.0 && t < 2147483648.0) ? static_cast<int32_t>(t) : INT32_MIN;
	const double d = k;
	double v = x - d * c1;
	v = v - d * c2;
	double w = v * from_bits(p[11]);
	for (int j = 10; j >= 1; j--)
		w = (w + from_bits(p[j])) * v;
	w = w + from_bits(p[0]);
	const uint32_t hi = 0x3ff00000u + (static_cast<uint32_t>(k) << 20);
	double r = w * from_bits(static_cast<uint64_t>(hi) << 32) - a;
	if (over)
		r = from_bits(0x7ff0000000000000);
	if (isnan)
		r = from_bits(0xfff8000000000000);
	return r;
}

// sum x[i]*y[i] in the kernels' order: two pairs of lanes over whole blocks of
// four, combined as (s0.0 + s1.0) + (s0.1 + s1.1), then the tail one by one.
double ref_dot(const double *x, const double *y, uint64_t N) {
	double s[4] = {0, 0, 0, 0};
	const uint64_t M = N - N % 4;
	for (uint64_t n = 0; n < M; n += 4)
		for (int l = 0; l < 4; l++)
			s[l] += x[n + l] * y[n + l];
	double sum = (s[0] + s[2]) + (s[1] + s[3]);
	for (uint64_t n = M; n < N; n++)
		sum += x[n] * y[n];
	return sum;
}

struct Vec {
	double *p;
	explicit Vec(uint64_t n) : p(xvm_new(n)) {}
	~Vec() {
		xvm_free(p);
	}
	double &operator[](size_t i) {
		return p[i];
	}
};

void fill(Vec &v, uint64_t cap, std::mt19937_64 &rng) {
	std::uniform_real_distribution<double> dist(-3.0, 3.0);
	for (uint64_t i = 0; i < cap; i++)
		v[i] = dist(rng);
}

TEST(Vectors, ModeAndCapacity) {
	EXPECT_STREQ(xvm_mode(), "sse2");
	for (uint64_t n : {0, 1, 4, 5, 8, 9}) {
		double *v = xvm_new(n);
		ASSERT_NE(v, nullptr);
		EXPECT_EQ(reinterpret_cast<uintptr_t>(v) % 16, 0u);
		// The whole rounded capacity is usable (the sanitizer checks the bounds).
		for (uint64_t i = 0; i < (n + 3) / 4 * 4; i++)
			v[i] = 1.0;
		xvm_free(v);
	}
	xvm_free(nullptr);
}

TEST(Vectors, ElementwiseKernelsWriteWholeBlocks) {
	std::mt19937_64 rng(1);
	Vec x(5), y(5), r(5);
	fill(x, 8, rng);
	fill(y, 8, rng);
	const double a = 0.3;
	for (int i = 0; i < 8; i++)
		r[i] = -99;
	xvm_neg(r.p, x.p, 5);
	for (int i = 0; i < 8; i++)
		EXPECT_EQ(bits(r[i]), bits(0.0 - x[i])) << i;
	xvm_sub(r.p, x.p, y.p, 5);
	for (int i = 0; i < 8; i++)
		EXPECT_EQ(bits(r[i]), bits(x[i] - y[i])) << i;
	xvm_axpy(r.p, a, x.p, y.p, 5);
	for (int i = 0; i < 8; i++)
		EXPECT_EQ(bits(r[i]), bits(x[i] * a + y[i])) << i;
	xvm_expma(r.p, x.p, a, 5);
	for (int i = 0; i < 8; i++)
		EXPECT_EQ(bits(r[i]), bits(ref_expma(x[i], a))) << i;
	// In place.
	Vec z(5);
	for (int i = 0; i < 8; i++)
		z[i] = x[i];
	xvm_expma(z.p, z.p, a, 5);
	xvm_axpy(x.p, 2.0, x.p, x.p, 5);
	for (int i = 0; i < 8; i++)
		EXPECT_EQ(bits(z[i]), bits(r[i])) << i;

	Vec zero(4);
	zero[0] = 0.0;
	zero[1] = -0.0;
	zero[2] = zero[3] = 1.0;
	xvm_neg(zero.p, zero.p, 1);
	EXPECT_EQ(bits(zero[0]), bits(0.0));
	EXPECT_EQ(bits(zero[1]), bits(0.0));
}

TEST(Vectors, ScalarKernelsStopAtN) {
	Vec x(5), r(5);
	for (int i = 0; i < 8; i++) {
		x[i] = i < 5 ? i + 1 : std::numeric_limits<double>::quiet_NaN();
		r[i] = -1;
	}
	xvm_scale(r.p, x.p, 0.5, 5);
	for (int i = 0; i < 5; i++)
		EXPECT_EQ(r[i], (i + 1) * 0.5);
	for (int i = 5; i < 8; i++)
		EXPECT_EQ(r[i], -1);
	EXPECT_EQ(xvm_dot(x.p, x.p, 5), 55.0);
	EXPECT_EQ(xvm_norm(x.p, 5), sqrt(55.0));

	Vec u(2);
	u[0] = 1;
	u[1] = 3;
	u[2] = u[3] = std::numeric_limits<double>::quiet_NaN();
	EXPECT_EQ(xvm_unit(u.p, u.p, 2), 0.25);
	EXPECT_EQ(u[0], 0.25);
	EXPECT_EQ(u[1], 0.75);
	EXPECT_TRUE(std::isnan(u[2]));
}

TEST(Vectors, ReductionOrder) {
	std::mt19937_64 rng(2);
	for (uint64_t n = 0; n <= 37; n++) {
		Vec x(n), y(n);
		fill(x, (n + 3) / 4 * 4, rng);
		fill(y, (n + 3) / 4 * 4, rng);
		EXPECT_EQ(bits(xvm_dot(x.p, y.p, n)), bits(ref_dot(x.p, y.p, n))) << n;
		EXPECT_EQ(bits(xvm_norm(x.p, n)), bits(sqrt(ref_dot(x.p, x.p, n)))) << n;
		double s = 0;
		for (uint64_t i = 0; i < n; i++)
			s += x[i];
		Vec r(n);
		const double k = xvm_unit(r.p, x.p, n);
		EXPECT_EQ(bits(k), bits(1.0 / s)) << n;
		for (uint64_t i = 0; i < n; i++)
			EXPECT_EQ(bits(r[i]), bits(x[i] * k));
	}
	// Values where a plain left-to-right sum gives another result.
	Vec x(5), one(5);
	const double v[5] = {1e16, 1.0, -1e16, 1.0, 1.0};
	for (int i = 0; i < 5; i++) {
		x[i] = v[i];
		one[i] = 1.0;
	}
	EXPECT_EQ(xvm_dot(x.p, one.p, 5), 3.0);
}

// The optimizers' range kernels against their scalar twins, bit for bit, on
// values that reach every case (signed zeros, ties with the l1 weight, NaN,
// infinities), over ranges on blocks of four or ending at the vector's end;
// elements outside the range stay as they were.
struct RangeState {
	static constexpr uint64_t N = 37;
	std::vector<double> v[5];
	xvm_dotacc acc;
	explicit RangeState(uint64_t seed) {
		std::mt19937_64 rng(seed);
		std::uniform_real_distribution<double> dist(-2.0, 2.0);
		const double inf = std::numeric_limits<double>::infinity();
		const double special[] = {0.0, -0.0, 0.5, -0.5, 1.0, -1.0, inf, -inf, NAN};
		for (auto &x : v) {
			x.resize(N);
			for (double &e : x)
				e = rng() % 3 == 0 ? special[rng() % 9] : dist(rng);
		}
		for (double &s : acc.s)
			s = dist(rng);
	}
	double *operator[](int i) {
		return v[i].data();
	}
};

// "" when a and b have the same bits or are both NaN: the sign of a NaN made from
// two others depends on the order of their operands, which the compiler may swap.
std::string same(double a, double b) {
	if (bits(a) == bits(b) || (std::isnan(a) && std::isnan(b)))
		return "";
	return std::to_string(a) + " != " + std::to_string(b);
}

struct RangeCase {
	const char *name;
	// Runs the kernel (ref false) or its twin on [lo, hi); what it returns is compared too.
	std::function<double(RangeState &, bool ref, uint64_t lo, uint64_t hi)> run;
};

TEST(Vectors, RangeKernelsMatchTheirScalarTwins) {
	const uint64_t N = RangeState::N;
	const RangeCase cases[] = {
	    {"axpy", [](RangeState &s, bool ref, uint64_t lo, uint64_t hi) {
		     (ref ? xvm_ref::axpy_at : xvm_axpy_at)(s[0], 0.75, s[1], s[2], lo, hi);
		     (ref ? xvm_ref::axpy_at : xvm_axpy_at)(s[3], -1.5, s[4], s[3], lo, hi);
		     return 0.0;
	     }},
	    {"sub", [](RangeState &s, bool ref, uint64_t lo, uint64_t hi) {
		     (ref ? xvm_ref::sub_at : xvm_sub_at)(s[0], s[1], s[2], lo, hi);
		     return 0.0;
	     }},
	    {"neg", [](RangeState &s, bool ref, uint64_t lo, uint64_t hi) {
		     (ref ? xvm_ref::neg_at : xvm_neg_at)(s[0], s[1], lo, hi);
		     return 0.0;
	     }},
	    {"scale", [](RangeState &s, bool ref, uint64_t lo, uint64_t hi) {
		     (ref ? xvm_ref::scale_at : xvm_scale_at)(s[0], -0.25, lo, hi);
		     return 0.0;
	     }},
	    {"orthant", [](RangeState &s, bool ref, uint64_t lo, uint64_t hi) {
		     return (double)(ref ? xvm_ref::orthant_at : xvm_orthant_at)(s[0], s[1], lo, hi);
	     }},
	    {"step", [](RangeState &s, bool ref, uint64_t lo, uint64_t hi) {
		     (ref ? xvm_ref::step_at : xvm_step_at)(s[0], s[1], 0.5, s[2], nullptr, lo, hi);
		     (ref ? xvm_ref::step_at : xvm_step_at)(s[3], s[1], 0.5, s[2], s[4], lo, hi);
		     return 0.0;
	     }},
	    {"nonzero", [](RangeState &s, bool ref, uint64_t lo, uint64_t hi) {
		     return (double)(ref ? xvm_ref::nonzero_at : xvm_nonzero_at)(s[0], lo, hi);
	     }},
	    {"pseudo", [](RangeState &s, bool ref, uint64_t lo, uint64_t hi) {
		     (ref ? xvm_ref::pseudo_at : xvm_pseudo_at)(s[0], s[1], s[2], s[3], 0.5, lo, hi);
		     (ref ? xvm_ref::pseudo_at : xvm_pseudo_at)(s[4], s[1], s[2], s[3], 0.0, lo, hi);
		     return 0.0;
	     }},
	    {"axpy_dot", [](RangeState &s, bool ref, uint64_t lo, uint64_t hi) {
		     (ref ? xvm_ref::axpy_dot_at : xvm_axpy_dot_at)(s[0], 0.75, s[1], false, 0.0, s.acc,
		                                                    s[2], lo, hi, RangeState::N);
		     (ref ? xvm_ref::axpy_dot_at : xvm_axpy_dot_at)(s[3], -0.5, s[1], true, 1.25, s.acc,
		                                                    s[4], lo, hi, RangeState::N);
		     return 0.0;
	     }},
	    {"diffdot", [](RangeState &s, bool ref, uint64_t lo, uint64_t hi) {
		     (ref ? xvm_ref::diffdot_at : xvm_diffdot_at)(s.acc, s[0], s[1], s[2], lo, hi,
		                                                  RangeState::N);
		     return xvm_diffsum(s.acc, s[0], s[1], s[2], RangeState::N);
	     }},
	};
	const uint64_t ranges[][2] = {{0, N}, {0, 0}, {0, 4}, {8, 20}, {12, 36}, {32, N}, {36, N}};
	for (const RangeCase &c : cases) {
		for (uint64_t seed = 1; seed <= 8; seed++) {
			for (const auto &r : ranges) {
				SCOPED_TRACE(std::string(c.name) + " seed " + std::to_string(seed) + " [" +
				             std::to_string(r[0]) + ", " + std::to_string(r[1]) + ")");
				RangeState got(seed), want(seed);
				EXPECT_EQ(same(c.run(got, false, r[0], r[1]), c.run(want, true, r[0], r[1])), "");
				for (int i = 0; i < 5; i++)
					for (uint64_t f = 0; f < N; f++)
						ASSERT_EQ(same(got[i][f], want[i][f]), "") << "vector " << i << " [" << f << "]";
				for (int l = 0; l < 4; l++)
					EXPECT_EQ(same(got.acc.s[l], want.acc.s[l]), "") << "lane " << l;
			}
		}
	}
}

// The row sums of the score tables: every lane summed over the rows in their order from +0,
// rows of nullptr left out, with and without factors, for widths around the lanes' blocks
// and row counts around the chunks the rows are looked up in; bit for bit the scalar sum,
// on every vector width this processor runs.
TEST(Vectors, RowSumsMatchTheScalarSum) {
	struct Case {
		uint64_t n;
		uint32_t m;
	};
	const Case cases[] = {{1, 0}, {22, 0}, {1, 3}, {3, 5}, {22, 19}, {37, 64},
	                      {22, 65}, {16, 130}, {45, 200}, {8, 1}};
	std::mt19937 rng(7);
	std::uniform_real_distribution<double> w(-3.0, 3.0);
	for (const Case &c : cases) {
		std::vector<std::vector<double>> rows(c.m, std::vector<double>(c.n));
		std::vector<double> vals(c.m);
		for (uint32_t j = 0; j < c.m; j++) {
			vals[j] = w(rng);
			for (double &x : rows[j])
				x = w(rng);
		}
		auto row = [&](uint32_t j) -> const double * {
			return j % 7 == 3 ? nullptr : rows[j].data();
		};
		for (bool withval : {false, true}) {
			SCOPED_TRACE("n " + std::to_string(c.n) + " m " + std::to_string(c.m) +
			             (withval ? " values" : ""));
			std::vector<double> want(c.n);
			for (uint64_t i = 0; i < c.n; i++) {
				double a = 0.0;
				for (uint32_t j = 0; j < c.m; j++)
					if (row(j) != nullptr)
						a = a + (withval ? vals[j] * row(j)[i] : row(j)[i]);
				want[i] = a;
			}
			for (int width : {2, 4, 8}) {
				if (width > xvm_width())
					continue;
				std::vector<double> got(c.n, NAN);
				auto run = [&]<int N>() {
					if (withval)
						xvm_row_accumv<N>(got.data(), c.n, c.m, row,
						                  [&](uint32_t j) { return vals[j]; });
					else
						xvm_row_accum<N>(got.data(), c.n, c.m, row);
				};
				if (width == 2)
					xvm_run2(run);
				else if (width == 4)
					xvm_run4(run);
				else
					xvm_run8(run);
				for (uint64_t i = 0; i < c.n; i++)
					ASSERT_EQ(same(got[i], want[i]), "") << "width " << width << " lane " << i;
			}
		}
	}
}

TEST(Expma, SpecialInputs) {
	const double inf = std::numeric_limits<double>::infinity();
	const double nan = std::numeric_limits<double>::quiet_NaN();
	struct Case {
		double x, a;
		uint64_t want;
	};
	const Case cases[] = {
	    {0.0, 0.0, 0x3feffffffffffffe},               // 0.9999999999999998
	    {0.0, 1.0, 0xbcb0000000000000},               // -2^-52
	    {708.3964185322641, 0.0, 0x7fcfffffffffff07}, // just below 2^1022
	    {709.0, 0.0, 0x7ff0000000000000},
	    {709.0, 1e300, 0x7ff0000000000000},
	    {inf, 0.0, 0x7ff0000000000000},
	    {-708.3964185322641, 0.0, 0x000fffffffffa1ea}, // 2.2250738584953013e-308
	    {-709.0, 0.0, 0x000fffffffffa1ea},
	    {-1000.0, 0.0, 0x000fffffffffa1ea},
	    {-inf, 0.0, 0x000fffffffffa1ea},
	    {nan, 0.0, 0xfff8000000000000},
	    {-nan, 2.5, 0xfff8000000000000},
	    {nan, inf, 0xfff8000000000000},
	    {-1.0, 0.0, 0x3fd78b56356123f8},
	};
	Vec x(4), r(4);
	for (const Case &c : cases) {
		x[0] = x[1] = x[2] = x[3] = c.x;
		xvm_expma(r.p, x.p, c.a, 4);
		for (int i = 0; i < 4; i++)
			EXPECT_EQ(bits(r[i]), c.want) << c.x << " a=" << c.a << " lane " << i;
	}
	EXPECT_EQ(from_bits(0x000fffffffffa1ea), 2.2250738584953013e-308);
	EXPECT_LT(from_bits(0x7fcfffffffffff07), ldexp(1.0, 1022));
	// exp(-1) comes out about 2e-9 (relative) low.
	const double rel = (exp(-1.0) - from_bits(0x3fd78b56356123f8)) / exp(-1.0);
	EXPECT_GT(rel, 1.5e-9);
	EXPECT_LT(rel, 2.5e-9);
}

// A million inputs over [-745, 710]: bit for bit as the scalar steps, and close
// to the library exponential wherever the result is neither clamped nor infinite.
TEST(Expma, SweepMatchesScalarAndStdExp) {
	const uint64_t N = 1000003;
	Vec x(N), r(N);
	std::mt19937_64 rng(3);
	std::uniform_real_distribution<double> dist(-745.0, 710.0);
	for (uint64_t i = 0; i < N; i++)
		x[i] = i % 2 ? dist(rng) : -745.0 + 1455.0 * static_cast<double>(i) / N;
	for (uint64_t i = N; i < (N + 3) / 4 * 4; i++)
		x[i] = 0;
	xvm_expma(r.p, x.p, 0.0, N);
	const double ehi = 708.3964185322641, elo = -708.3964185322641;
	uint64_t mismatches = 0, checked = 0;
	double worst_neg = 0, worst_pos = 0;
	for (uint64_t i = 0; i < N; i++) {
		if (bits(r[i]) != bits(ref_expma(x[i], 0.0)))
			mismatches++;
		if (x[i] <= elo || x[i] > ehi)
			continue;
		checked++;
		const double e = std::exp(x[i]);
		const double rel = std::fabs(r[i] - e) / e;
		if (x[i] >= 0)
			worst_pos = std::max(worst_pos, rel);
		else
			worst_neg = std::max(worst_neg, rel);
	}
	EXPECT_EQ(mismatches, 0u);
	EXPECT_GT(checked, 900000u);
	EXPECT_LT(worst_neg, 4e-9);
	EXPECT_LT(worst_pos, 5e-16);
}

// Vectors whose capacity ends right before an unmapped page: a kernel that
// reads or writes past the capacity rule faults.
struct Fenced {
	char *base;
	size_t len;
	double *p;
	explicit Fenced(uint64_t cap) {
		const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
		const size_t bytes = (cap * sizeof(double) + page - 1) / page * page;
		len = bytes + page;
		base = static_cast<char *>(
		    mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
		mprotect(base + bytes, page, PROT_NONE);
		p = reinterpret_cast<double *>(base + bytes) - cap;
	}
	~Fenced() {
		munmap(base, len);
	}
};

TEST(Expma, EveryLengthStaysWithinCapacity) {
	std::mt19937_64 rng(4);
	std::uniform_real_distribution<double> dist(-30.0, 30.0);
	for (uint64_t n = 1; n <= 80; n++) {
		const uint64_t cap = (n + 3) / 4 * 4;
		Fenced x(cap), r(cap);
		for (uint64_t i = 0; i < cap; i++) {
			x.p[i] = dist(rng);
			r.p[i] = -1.0;
		}
		xvm_expma(r.p, x.p, 0.5, n);
		for (uint64_t i = 0; i < cap; i++)
			ASSERT_EQ(bits(r.p[i]), bits(ref_expma(x.p[i], 0.5))) << n << " " << i;
		xvm_expma(x.p, x.p, 0.5, n);
		for (uint64_t i = 0; i < cap; i++)
			ASSERT_EQ(bits(x.p[i]), bits(r.p[i])) << "in place " << n << " " << i;
	}
}

// The narrower paths of xvm_expma: this binary's kernel tests run again with
// the wider instruction sets hidden from glibc's view of the processor, which
// is what the kernel consults.
TEST(Expma, NarrowerPathsGiveTheSameBits) {
	const char *tunables = getenv("GLIBC_TUNABLES");
	if (tunables != nullptr) {
		if (strstr(tunables, "-AVX2")) {
			EXPECT_FALSE(CPU_FEATURE_ACTIVE(AVX2));
		}
		EXPECT_FALSE(CPU_FEATURE_ACTIVE(AVX512F));
		return;
	}
	char exe[4096];
	const ssize_t len = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
	ASSERT_GT(len, 0);
	exe[len] = '\0';
	for (const char *mask : {"glibc.cpu.hwcaps=-AVX512F", "glibc.cpu.hwcaps=-AVX2,-AVX512F"}) {
		const pid_t pid = fork();
		if (pid == 0) {
			setenv("GLIBC_TUNABLES", mask, 1);
			const int null = open("/dev/null", O_WRONLY);
			dup2(null, STDOUT_FILENO);
			execl(exe, exe, "--gtest_filter=Vectors.*:Expma.*",
			      static_cast<char *>(nullptr));
			_exit(127);
		}
		int status = 0;
		waitpid(pid, &status, 0);
		EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << mask;
	}
}

TEST(Alignment, MisalignedOperandsAbort) {
	Vec a(8), b(8), c(8);
	for (int i = 0; i < 8; i++)
		a[i] = b[i] = c[i] = 1.0;
	double *r = a.p, *x = b.p, *y = c.p;
	double *odd = a.p + 1;
	const char *rmsg = "r != NULL && \\(\\(uintptr_t\\)r % 16\\) == 0";
	const char *xmsg = "x != NULL && \\(\\(uintptr_t\\)x % 16\\) == 0";
	const char *ymsg = "y != NULL && \\(\\(uintptr_t\\)y % 16\\) == 0";
	EXPECT_DEATH(xvm_neg(odd, x, 4), rmsg);
	EXPECT_DEATH(xvm_neg(r, odd, 4), xmsg);
	EXPECT_DEATH(xvm_sub(r, x, odd, 4), ymsg);
	EXPECT_DEATH(xvm_sub(nullptr, x, y, 4), rmsg);
	EXPECT_DEATH(xvm_norm(odd, 4), xmsg);
	EXPECT_DEATH(xvm_dot(x, nullptr, 4), ymsg);
	EXPECT_DEATH(xvm_axpy(r, 1.0, x, odd, 4), ymsg);
	EXPECT_DEATH(xvm_expma(odd, x, 0.0, 4), rmsg);
	EXPECT_DEATH(xvm_expma(r, odd, 0.0, 4), xmsg);
	// The scalar kernels check nothing and accept any address.
	xvm_scale(odd, odd, 2.0, 3);
	EXPECT_EQ(xvm_unit(odd, odd, 2), 0.25);
}

} // namespace
