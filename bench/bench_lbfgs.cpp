// Cost of the L-BFGS / OWL-QN trainer itself, per iteration, at the size of the
// CoNLL-2000 chunker (7,448,606 weights), without the cost of the gradient.
//
// The objective is a separable quadratic evaluated in one pass; this binary
// defines the gradient driver and progress functions, so the library's calls
// land here. One iteration is then the trainer's vector passes plus that pass.
#include <benchmark/benchmark.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <vector>

#include "gradient.h"
#include "lbfgs.h"
#include "progress.h"
#include "vmath.h"

namespace {
mdl_t *cur_mdl;
double *cur_g;
uint64_t evals;
// Thread CPU time and wall time at each progress report.
std::vector<double> cpu_marks, wall_marks;

double now(clockid_t clk) {
	timespec ts;
	clock_gettime(clk, &ts);
	return ts.tv_sec + ts.tv_nsec * 1e-9;
}
} // namespace

extern "C" {

grd_t *grd_new(mdl_t *mdl, double *g) {
	static grd_t grd;
	cur_mdl = mdl;
	cur_g = g;
	grd.mdl = mdl;
	return &grd;
}

void grd_free(grd_t *) {}

// sum_f (f % 7 + 1) / 2 * (x_f - 1)^2, plus the penalties as the real driver adds them.
double grd_gradient(grd_t *) {
	const uint64_t F = cur_mdl->nftr;
	const double *x = cur_mdl->theta;
	const double rho1 = cur_mdl->opt->rho1, rho2 = cur_mdl->opt->rho2;
	evals++;
	double fx = 0.0, nl1 = 0.0, nl2 = 0.0;
	for (uint64_t f = 0; f < F; f++) {
		const double a = (double)(f % 7 + 1), e = x[f] - 1.0;
		cur_g[f] = a * e + rho2 * x[f];
		fx += a / 2 * e * e;
		nl1 += x[f] < 0 ? -x[f] : x[f];
		nl2 += x[f] * x[f];
	}
	return fx + (nl2 * rho2 / 2 + nl1 * rho1);
}

bool uit_progress(mdl_t *, uint32_t, double) {
	cpu_marks.push_back(now(CLOCK_THREAD_CPUTIME_ID));
	wall_marks.push_back(now(CLOCK_MONOTONIC));
	return true;
}

} // extern "C"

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
	opt_t opt{};
	opt.nthread = (uint32_t)state.range(1);
	opt.jobsize = 64;
	opt.maxiter = iters;
	opt.rho1 = state.range(0) / 1000.0;
	opt.rho2 = 0.0001;
	opt.objwin = 5;
	opt.stopeps = 0.0;
	opt.lbfgs.histsz = 5;
	opt.lbfgs.maxls = 40;
	mdl_t mdl{};
	mdl.opt = &opt;
	mdl.type = 2;
	mdl.nftr = F;
	mdl.theta = xvm_new(F);
	// Never read: with development data the trainer reports through
	// uit_progress, which this binary defines.
	dat_t devel{};
	mdl.devel = &devel;
	std::vector<double> cpu, wall;
	uint64_t tevals = 0, titers = 0;
	for (auto _ : state) {
		memset(mdl.theta, 0, F * sizeof(double));
		uit_stop = false;
		cpu_marks.clear();
		wall_marks.clear();
		evals = 0;
		trn_lbfgs(&mdl);
		benchmark::DoNotOptimize(mdl.theta[0]);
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
	xvm_free(mdl.theta);
}
BENCHMARK(BM_LbfgsIteration)
    ->Args({0, 1})
    ->Args({500, 1})
    ->Args({0, 2})
    ->Args({500, 2})
    ->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

BENCHMARK_MAIN();
