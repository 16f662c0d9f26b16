// Cost of the L-BFGS / OWL-QN trainer itself, per iteration, at the size of the
// CoNLL-2000 chunker (7,448,606 weights), without the cost of the gradient.
//
// The objective is a separable quadratic evaluated in one pass, handed to the
// trainer directly. One iteration is then the trainer's vector passes plus that pass.
#include <benchmark/benchmark.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <vector>

#include "lbfgs.h"
#include "vmath.h"

namespace {
uint64_t evals;
double rho1, rho2;
// Thread CPU time and wall time at each progress report.
std::vector<double> cpu_marks, wall_marks;

double now(clockid_t clk) {
	timespec ts;
	clock_gettime(clk, &ts);
	return ts.tv_sec + ts.tv_nsec * 1e-9;
}

// sum_f (f % 7 + 1) / 2 * (x_f - 1)^2, plus the penalties as a training run adds them.
double quad_eval(void *ctx, const double *x, double *g) {
	const uint64_t F = *static_cast<const uint64_t *>(ctx);
	evals++;
	double fx = 0.0, nl1 = 0.0, nl2 = 0.0;
	for (uint64_t f = 0; f < F; f++) {
		const double a = (double)(f % 7 + 1), e = x[f] - 1.0;
		g[f] = a * e + rho2 * x[f];
		fx += a / 2 * e * e;
		nl1 += x[f] < 0 ? -x[f] : x[f];
		nl2 += x[f] * x[f];
	}
	return fx + (nl2 * rho2 / 2 + nl1 * rho1);
}

bool mark(void *, uint32_t, double, const double *) {
	cpu_marks.push_back(now(CLOCK_THREAD_CPUTIME_ID));
	wall_marks.push_back(now(CLOCK_MONOTONIC));
	return true;
}

} // namespace

namespace {

double median_step(const std::vector<double> &marks) {
	std::vector<double> d;
	for (size_t i = 1; i < marks.size(); i++)
		d.push_back(marks[i] - marks[i - 1]);
	std::sort(d.begin(), d.end());
	return d.empty() ? 0.0 : d[d.size() / 2];
}

// Args: rho1 in thousandths (0: plain L-BFGS, 500: OWL-QN with the default 0.5),
// then the number of threads the trainer's passes may use.
// Counters: median seconds between two progress reports (one iteration with
// its line search), thread CPU and wall, and evaluations per iteration; the
// benchmark time itself includes the set-up (allocating and clearing the
// history, the first evaluation).
void BM_LbfgsIteration(benchmark::State &state) {
	const uint64_t F = 7448606;
	const uint32_t iters = 21;
	lbfgs_opt_t opt{};
	opt.nthread = (uint32_t)state.range(1);
	opt.maxiter = iters;
	opt.rho1 = rho1 = state.range(0) / 1000.0;
	rho2 = 0.0001;
	opt.objwin = 5;
	opt.stopeps = 0.0;
	opt.histsz = 5;
	opt.maxls = 40;
	uint64_t n = F;
	const obj_t obj{F, &n, quad_eval, nullptr};
	const mon_t mon{nullptr, mark, nullptr, nullptr};
	xvm_ptr theta(xvm_new(F));
	std::vector<double> cpu, wall;
	uint64_t tevals = 0, titers = 0;
	for (auto _ : state) {
		memset(theta.get(), 0, F * sizeof(double));
		cpu_marks.clear();
		wall_marks.clear();
		evals = 0;
		lbfgs_run(&obj, &mon, &opt, theta.get(), nullptr, nullptr, nullptr);
		benchmark::DoNotOptimize(theta[0]);
		cpu.push_back(median_step(cpu_marks));
		wall.push_back(median_step(wall_marks));
		tevals += evals - 1;
		titers += cpu_marks.size();
	}
	std::sort(cpu.begin(), cpu.end());
	std::sort(wall.begin(), wall.end());
	state.counters["cpu_s_per_iter"] = cpu[cpu.size() / 2];
	state.counters["wall_s_per_iter"] = wall[wall.size() / 2];
	state.counters["evals_per_iter"] = (double)tevals / (double)titers;
}
BENCHMARK(BM_LbfgsIteration)
    ->Args({0, 1})
    ->Args({500, 1})
    ->Args({0, 2})
    ->Args({500, 2})
    ->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

BENCHMARK_MAIN();
