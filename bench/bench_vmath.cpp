// Vector kernels over 1,000,000 elements; the library exponential as the yardstick.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>

#include "vmath.h"

namespace {

// Every kernel runs over kN doubles, 8,000,000 bytes per vector, so the items-per-second rates
// compare directly across benchmarks.
constexpr uint64_t kN = 1000000;

// Inputs in the range the potentials take: mostly moderate negative scores.
double *inputs(double lo, double hi) {
	double *x = xvm_new(kN);
	// A fixed seed gives each benchmark the same inputs from run to run.
	std::mt19937_64 rng(42);
	std::uniform_real_distribution<double> dist(lo, hi);
	for (uint64_t i = 0; i < kN; i++)
		x[i] = dist(rng);
	return x;
}

void BM_expma(benchmark::State &state) {
	double *x = inputs(-50.0, 10.0), *r = xvm_new(kN);
	for (auto _ : state) {
		xvm_expma(r, x, 0.0, kN);
		benchmark::DoNotOptimize(r);
		// Makes the stores into r count as observed, so the timed loop cannot be dropped as dead.
		benchmark::ClobberMemory();
	}
	// Items are iterations times kN, so 10 iterations count 10,000,000 elements, reported as a
	// rate.
	state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kN));
	xvm_free(x);
	xvm_free(r);
}
BENCHMARK(BM_expma)->Unit(benchmark::kMillisecond);

void BM_std_exp(benchmark::State &state) {
	double *x = inputs(-50.0, 10.0), *r = xvm_new(kN);
	for (auto _ : state) {
		// Same inputs in [-50, 10) as BM_expma, one library call per element.
		for (uint64_t i = 0; i < kN; i++)
			r[i] = std::exp(x[i]);
		benchmark::DoNotOptimize(r);
		benchmark::ClobberMemory();
	}
	state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kN));
	xvm_free(x);
	xvm_free(r);
}
BENCHMARK(BM_std_exp)->Unit(benchmark::kMillisecond);

void BM_dot(benchmark::State &state) {
	double *x = inputs(-1.0, 1.0), *y = inputs(-2.0, 2.0);
	for (auto _ : state)
		benchmark::DoNotOptimize(xvm_dot(x, y, kN));
	state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kN));
	xvm_free(x);
	xvm_free(y);
}
BENCHMARK(BM_dot)->Unit(benchmark::kMicrosecond);

void BM_axpy(benchmark::State &state) {
	double *x = inputs(-1.0, 1.0), *y = inputs(-2.0, 2.0), *r = xvm_new(kN);
	for (auto _ : state) {
		xvm_axpy(r, 0.5, x, y, kN);
		benchmark::DoNotOptimize(r);
		benchmark::ClobberMemory();
	}
	state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kN));
	xvm_free(x);
	xvm_free(y);
	xvm_free(r);
}
BENCHMARK(BM_axpy)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
