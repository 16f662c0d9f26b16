// L-BFGS / OWL-QN trainer on small smooth objectives.
//
// The trainer only sees the objective through grd_new/grd_gradient/grd_free
// and reports through uit_progress. This binary defines those four itself, so
// the library's calls land here (ELF interposition of exported symbols) and
// every evaluated point and every progress report can be checked exactly.
#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "capture.h"
#include "gradient.h"
#include "lbfgs.h"
#include "progress.h"
#include "vmath.h"

namespace {

using vec = std::vector<double>;

// Objective: returns the smooth value at x and writes its gradient into g.
using objective_t = std::function<double(const double *x, double *g, uint64_t F)>;

struct Mock {
	objective_t f;
	mdl_t *mdl = nullptr;
	double *g = nullptr;
	int live = 0;                          // drivers created and not freed
	std::vector<vec> evals;                // every point evaluated, in order
	std::vector<uint32_t> its;             // iteration numbers reported
	std::vector<double> objs;              // objectives reported
	std::vector<size_t> at_report;         // evaluations made before each report
	std::function<bool(size_t)> stop_eval; // raise the stop flag at evaluation n (0-based)
	uint32_t progress_false_at = 0;        // uit_progress returns false at this report
};
Mock *mock = nullptr;

} // namespace

extern "C" {

grd_t *grd_new(mdl_t *mdl, double *g) {
	mock->mdl = mdl;
	mock->g = g;
	mock->live++;
	static grd_t grd;
	grd.mdl = mdl;
	return &grd;
}

void grd_free(grd_t *) {
	mock->live--;
}

// Adds the penalties as the real driver does: both in the value, only the l2
// one in the gradient; an interrupt returns -1.
double grd_gradient(grd_t *) {
	const mdl_t *mdl = mock->mdl;
	const uint64_t F = mdl->nftr;
	const double *x = mdl->theta;
	mock->evals.emplace_back(x, x + F);
	if (mock->stop_eval && mock->stop_eval(mock->evals.size() - 1)) {
		uit_stop = true;
		return -1.0;
	}
	double fx = mock->f(x, mock->g, F);
	double nl1 = 0.0, nl2 = 0.0;
	for (uint64_t f = 0; f < F; f++) {
		mock->g[f] += mdl->opt->rho2 * x[f];
		nl1 += fabs(x[f]);
		nl2 += x[f] * x[f];
	}
	return fx + (nl2 * mdl->opt->rho2 / 2 + nl1 * mdl->opt->rho1);
}

bool uit_progress(mdl_t *, uint32_t it, double obj) {
	mock->its.push_back(it);
	mock->at_report.push_back(mock->evals.size());
	mock->objs.push_back(obj);
	return !(uit_stop || it == mock->progress_false_at);
}

} // extern "C"

namespace {

// Sum of a[i]/2 (x[i] - c[i])^2.
objective_t quadratic(vec a, vec c) {
	return [a, c](const double *x, double *g, uint64_t F) {
		double fx = 0.0;
		for (uint64_t i = 0; i < F; i++) {
			g[i] = a[i] * (x[i] - c[i]);
			fx += a[i] / 2 * (x[i] - c[i]) * (x[i] - c[i]);
		}
		return fx;
	};
}

opt_t plain_opt() {
	opt_t opt{};
	opt.type = "crf";
	opt.algo = "l-bfgs";
	opt.nthread = 1;
	opt.jobsize = 64;
	opt.maxiter = 2147483647;
	opt.rho1 = 0.0;
	opt.rho2 = 0.0;
	opt.objwin = 5;
	opt.stopwin = 5;
	opt.stopeps = 0.02;
	opt.lbfgs.histsz = 5;
	opt.lbfgs.maxls = 40;
	return opt;
}

std::string temp_path(const char *name) {
	return std::string(::testing::TempDir()) + "lbfgs_" + std::to_string(getpid()) + "_" + name;
}

std::string slurp(const std::string &path) {
	std::ifstream in(path);
	std::stringstream ss;
	ss << in.rdbuf();
	return ss.str();
}

// One training run of trn_lbfgs from x0 on objective f.
struct Trainer : Mock {
	opt_t opt;
	mdl_t mdl{};
	// Never read: with development data the trainer reports through
	// uit_progress rather than with an evaluation made by the gradient workers.
	dat_t devel{};
	vec x; // final weights
	Trainer(const opt_t &o, objective_t obj, const vec &x0) : opt(o) {
		f = std::move(obj);
		mdl.opt = &opt;
		mdl.devel = &devel;
		mdl.type = 2;
		mdl.nftr = x0.size();
		mdl.theta = xvm_new(x0.size());
		std::copy(x0.begin(), x0.end(), mdl.theta);
	}
	Trainer &go() {
		mock = this;
		uit_stop = false;
		trn_lbfgs(&mdl);
		EXPECT_EQ(live, 0) << "gradient driver not released";
		x.assign(mdl.theta, mdl.theta + mdl.nftr);
		return *this;
	}
	~Trainer() {
		xvm_free(mdl.theta);
		uit_stop = false;
		mock = nullptr;
	}
};

double norm(const vec &v) {
	double s = 0.0;
	for (double e : v)
		s += e * e;
	return sqrt(s);
}

vec diff(const vec &a, const vec &b) {
	vec r(a.size());
	for (size_t i = 0; i < a.size(); i++)
		r[i] = a[i] - b[i];
	return r;
}

TEST(Lbfgs, FirstStepHasUnitLengthAlongSteepestDescent) {
	struct Case {
		const char *name;
		double rho1;
	} cases[] = {{"l-bfgs", 0.0}, {"owl-qn", 0.5}};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		opt_t opt = plain_opt();
		opt.rho1 = c.rho1;
		opt.maxiter = 1;
		// Steep enough that the unit step is accepted at once.
		Trainer run(opt, quadratic({1, 2, 3}, {30, -20, 50}), {0, 0, 0});
		run.go();
		ASSERT_GE(run.evals.size(), 2u);
		const vec step = diff(run.evals[1], run.evals[0]);
		EXPECT_NEAR(norm(step), 1.0, 1e-15);
		// d = -g (or -pg, which here is g shifted by rho1 towards 0).
		const double g[3] = {-30, 40, -150};
		double pg[3], n = 0;
		for (int i = 0; i < 3; i++) {
			pg[i] = g[i] + (g[i] < 0 ? c.rho1 : -c.rho1);
			n += pg[i] * pg[i];
		}
		for (int i = 0; i < 3; i++)
			EXPECT_NEAR(step[i], -pg[i] / sqrt(n), 1e-15) << i;
		EXPECT_EQ(run.its, std::vector<uint32_t>{1});
	}
}

// The trial points of the first line search show the step factors: 2.1 when
// the curvature condition fails, 0.5 when sufficient decrease fails, and 0.1
// for the l1 test of the first iteration.
TEST(Lbfgs, LineSearchStepFactors) {
	struct Case {
		const char *name;
		double rho1, c;
		vec trials;
	} cases[] = {
	    {"curvature lengthens by 2.1",
	     0.0,
	     100.0,
	     {1.0, 2.1, 2.1 * 2.1, 2.1 * 2.1 * 2.1, 2.1 * 2.1 * 2.1 * 2.1}},
	    {"decrease shortens by 0.5", 0.0, 0.1, {1.0, 0.5, 0.25, 0.125}},
	    {"l1 shortens by 0.1", 0.5, 0.7, {1.0, 0.1}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		opt_t opt = plain_opt();
		opt.rho1 = c.rho1;
		opt.maxiter = 1;
		Trainer run(opt, quadratic({1}, {c.c}), {0});
		run.go();
		ASSERT_EQ(run.evals.size(), c.trials.size() + 1);
		for (size_t i = 0; i < c.trials.size(); i++)
			EXPECT_NEAR(run.evals[i + 1][0], c.trials[i], 1e-12) << "trial " << i + 1;
		EXPECT_EQ(run.x[0], run.evals.back()[0]);
	}
}

// OWL-QN: a coordinate whose step would cross zero is put on zero, and a zero
// coordinate whose pseudo-gradient is zero never moves.
TEST(Lbfgs, OrthantProjections) {
	opt_t opt = plain_opt();
	opt.rho1 = 0.1;
	opt.maxiter = 1;
	opt.lbfgs.maxls = 1;
	Trainer run(opt, quadratic({1, 1, 1}, {-5, 1, 0.05}), {0.5, 0, 0});
	run.go();
	ASSERT_EQ(run.evals.size(), 2u);
	const vec &t = run.evals[1];
	// d = -pg = (-5.6, 0.9, 0) with |g2| = 0.05 <= rho1; unit step.
	const double n = sqrt(5.6 * 5.6 + 0.9 * 0.9);
	EXPECT_EQ(t[0], 0.0);
	EXPECT_NEAR(t[1], 0.9 / n, 1e-15);
	EXPECT_EQ(t[2], 0.0);
}

// The direction of every iteration after the first, checked against the two
// passes written out over the pairs in the order they were made: the first
// pass from the oldest pair in use to the newest, scaling by the newest, the
// second from the newest to the oldest.
TEST(Lbfgs, TwoLoopRecursionOverTheRing) {
	const vec a = {1, 4, 9, 0.5}, c = {3, -1, 2, 7};
	for (uint32_t M : {1u, 2u, 3u}) {
		SCOPED_TRACE("histsz " + std::to_string(M));
		opt_t opt = plain_opt();
		opt.lbfgs.histsz = M;
		opt.maxiter = 7;
		opt.stopeps = 0;
		Trainer run(opt, quadratic(a, c), {0, 0, 0, 0});
		run.go();
		// xs[k] is the start point of iteration k: the point accepted by the
		// line search of iteration k-1, its last trial.
		const size_t iters = run.its.size();
		ASSERT_GE(iters, 4u);
		std::vector<vec> xs, gs;
		auto grad = [&](const vec &x) {
			vec g(x.size());
			quadratic(a, c)(x.data(), g.data(), x.size());
			return g;
		};
		xs.push_back(run.evals[0]);
		for (size_t k = 0; k < iters; k++)
			xs.push_back(run.evals[run.at_report[k] - 1]);
		for (const vec &x : xs)
			gs.push_back(grad(x));
		auto dot = [](const vec &u, const vec &v) {
			double s = 0;
			for (size_t i = 0; i < u.size(); i++)
				s += u[i] * v[i];
			return s;
		};
		for (size_t k = 1; k < iters; k++) {
			// Pairs 0..k-1, pair i = (x[i+1] - x[i], g[i+1] - g[i]).
			std::vector<vec> S, Y;
			for (size_t i = 0; i < k; i++) {
				S.push_back(diff(xs[i + 1], xs[i]));
				Y.push_back(diff(gs[i + 1], gs[i]));
			}
			const size_t bnd = std::min<size_t>(k, M);
			vec d(a.size());
			for (size_t f = 0; f < d.size(); f++)
				d[f] = -gs[k][f];
			std::vector<double> alpha(bnd);
			for (size_t i = bnd; i >= 1; i--) { // pair k-i: oldest first
				const vec &s = S[k - i], &y = Y[k - i];
				alpha[i - 1] = dot(s, d) / dot(y, s);
				for (size_t f = 0; f < d.size(); f++)
					d[f] -= alpha[i - 1] * y[f];
			}
			const double v = dot(Y[k - 1], S[k - 1]) / dot(Y[k - 1], Y[k - 1]);
			for (double &e : d)
				e *= v;
			for (size_t i = 0; i < bnd; i++) { // pair k-1-i: newest first
				const vec &s = S[k - 1 - i], &y = Y[k - 1 - i];
				const double beta = dot(y, d) / dot(y, s);
				for (size_t f = 0; f < d.size(); f++)
					d[f] += (alpha[i] - beta) * s[f];
			}
			// The first trial of iteration k > 0 is at step length 1.
			const vec step = diff(run.evals[run.at_report[k - 1]], xs[k]);
			for (size_t f = 0; f < d.size(); f++)
				EXPECT_NEAR(step[f], d[f], 1e-9 * (1 + fabs(d[f])))
				    << "k=" << k << " f=" << f;
		}
	}
}

// How the main loop ends: iteration limit, objective window, progress monitor.
TEST(Lbfgs, StoppingRules) {
	struct Case {
		const char *name;
		uint32_t maxiter, objwin;
		double stopeps;
		uint32_t progress_false_at;
		size_t reports;
	} cases[] = {
	    {"iteration limit", 3, 5, 0.0, 0, 3},
	    {"objwin 1 stops at k=1", 100, 1, 0.02, 0, 2},
	    {"objwin 1 with stopeps 0 never stops", 6, 1, 0.0, 0, 6},
	    {"progress monitor says stop", 100, 5, 0.0, 4, 4},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		opt_t opt = plain_opt();
		opt.maxiter = c.maxiter;
		opt.objwin = c.objwin;
		opt.stopeps = c.stopeps;
		Trainer run(opt, quadratic({1, 10, 100, 0.1}, {1, 2, 3, 4}), {0, 0, 0, 0});
		run.progress_false_at = c.progress_false_at;
		run.go();
		std::vector<uint32_t> expect;
		for (uint32_t i = 1; i <= c.reports; i++)
			expect.push_back(i);
		EXPECT_EQ(run.its, expect);
	}
}

TEST(Lbfgs, GradientTestEndsAConvergedRun) {
	// Identity Hessian, minimum at distance 1: the unit first step lands on it.
	opt_t opt = plain_opt();
	opt.stopeps = 0;
	Trainer run(opt, quadratic({1, 1}, {0.6, 0.8}), {0, 0});
	run.go();
	EXPECT_EQ(run.its, std::vector<uint32_t>{1});
	EXPECT_NEAR(run.x[0], 0.6, 1e-15);
	EXPECT_NEAR(run.x[1], 0.8, 1e-15);
}

// Every trial of the second iteration is refused: the trainer warns, puts the
// point of the first iteration back and reports nothing for the second.
TEST(Lbfgs, MaximumLinesearchRestoresThePreviousPoint) {
	struct Case {
		const char *name;
		double rho1;
		uint32_t maxls;
		size_t accept; // evaluations accepted before the objective turns bad
		size_t reports;
	} cases[] = {
	    {"l-bfgs maxls 3", 0.0, 3, 2, 1},
	    {"owl-qn maxls 3", 0.5, 3, 2, 1},
	    {"maxls 1, first trial refused", 0.0, 1, 1, 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		opt_t opt = plain_opt();
		opt.rho1 = c.rho1;
		opt.lbfgs.maxls = c.maxls;
		const std::string st = temp_path("maxls.state");
		opt.sstate = st.c_str();
		Mock *self = nullptr;
		// The first unit step is accepted: the minimum lies 1.5 away along -g.
		objective_t q = quadratic({1, 1}, {1.15, 1.2});
		const size_t accept = c.accept;
		Trainer run(opt,
		            [&self, q, accept](const double *x, double *g, uint64_t F) {
			            double fx = q(x, g, F);
			            return self->evals.size() > accept ? fx + 1e6 : fx;
		            },
		            {0.25, 0});
		self = &run;
		testing::internal::CaptureStderr();
		run.go();
		const std::string err = testing::internal::GetCapturedStderr();
		EXPECT_EQ(err, "warning: maximum linesearch reached\n");
		EXPECT_EQ(run.its.size(), c.reports);
		EXPECT_EQ(run.evals.size(), accept + c.maxls);
		EXPECT_EQ(run.x, run.evals[accept - 1]);
		// The state file is still written, with the restored start point.
		std::string text = slurp(st);
		EXPECT_EQ(text.rfind("#state#0#5#2\n0 ", 0), 0u) << text;
		double xp0 = 0;
		ASSERT_EQ(sscanf(text.c_str(), "#state#0#5#2\n0 %la", &xp0), 1);
		EXPECT_EQ(xp0, run.x[0]);
		unlink(st.c_str());
	}
}

// An interrupt during a trial evaluation: the trial's -1 is never used, the
// start point of the iteration is put back, and nothing is reported.
TEST(Lbfgs, InterruptDuringLineSearchRestoresStartPoint) {
	opt_t opt = plain_opt();
	Trainer run(opt, quadratic({1, 1}, {0.9, 1.2}), {0, 0});
	run.stop_eval = [](size_t n) { return n == 2; };
	run.go();
	ASSERT_EQ(run.evals.size(), 3u);
	EXPECT_EQ(run.its.size(), 1u);
	EXPECT_EQ(run.x, run.evals[1]);
	for (double o : run.objs)
		EXPECT_GE(o, 0.0);
}

// A direction that is all zero has no step: training ends at once, weights
// untouched, no warning and no report (the first step 1/|d| would be infinite).
TEST(Lbfgs, NullDirectionEndsTrainingUnchanged) {
	struct Case {
		const char *name;
		double rho1;
		vec x0, c;
	} cases[] = {
	    {"zero gradient at zero weights", 0.0, {0, 0}, {0, 0}},
	    {"zero gradient at the minimum", 0.0, {1.5, -2}, {1.5, -2}},
	    {"gradient within the l1 dead zone", 0.5, {0, 0}, {0.3, -0.4}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		opt_t opt = plain_opt();
		opt.rho1 = c.rho1;
		Trainer run(opt, quadratic({1, 1}, c.c), c.x0);
		testing::internal::CaptureStderr();
		run.go();
		EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
		EXPECT_EQ(run.evals.size(), 1u);
		EXPECT_TRUE(run.its.empty());
		EXPECT_EQ(run.x, c.x0);
	}
}

// OWL-QN lands on the minimum x = c - rho1 = 1 in one unit step; there the
// pseudo-gradient is zero, so the second direction is null and the run ends
// without trying a step that cannot move.
TEST(Lbfgs, NullDirectionAfterTheFirstIteration) {
	opt_t opt = plain_opt();
	opt.rho1 = 0.5;
	Trainer run(opt, quadratic({1}, {1.5}), {0});
	testing::internal::CaptureStderr();
	run.go();
	EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
	EXPECT_EQ(run.evals.size(), 2u);
	EXPECT_EQ(run.its, std::vector<uint32_t>{1});
	EXPECT_EQ(run.x, vec{1.0});
}

// The trainer's steps as separate kernel calls, one after the other, as the
// algorithm reads; the trainer folds several into each sweep over the vectors
// and spreads them over threads, and must still evaluate the same points bit
// for bit.
std::vector<vec> reference_points(const opt_t &opt, objective_t obj, const vec &x0) {
	const uint64_t F = x0.size();
	const uint32_t M = opt.lbfgs.histsz, C = opt.objwin, K = opt.maxiter;
	const double rho1 = opt.rho1;
	const bool l1 = rho1 != 0.0;
	Mock m;
	m.f = std::move(obj);
	mock = &m;
	mdl_t mdl{};
	mdl.opt = &opt;
	mdl.nftr = F;
	auto fresh = [&]() {
		double *v = xvm_new(F);
		memset(v, 0, (F + 3) / 4 * 4 * sizeof(double));
		return v;
	};
	double *x = fresh(), *xp = fresh(), *g = fresh(), *gp = fresh(), *d = fresh(), *pg = fresh();
	std::copy(x0.begin(), x0.end(), x);
	std::vector<double *> s(M), y(M);
	for (uint32_t i = 0; i < M; i++) {
		s[i] = fresh();
		y[i] = fresh();
	}
	std::vector<double> p(M), alpha(M), fh(C);
	mdl.theta = x;
	m.mdl = &mdl;
	m.g = g;
	double fx = grd_gradient(nullptr);
	for (uint32_t k = 0; k < K; k++) {
		if (l1) {
			for (uint64_t f = 0; f < F; f++) {
				double v = 0.0;
				if (x[f] < 0.0)
					v = g[f] - rho1;
				else if (x[f] > 0.0)
					v = g[f] + rho1;
				else if (g[f] < -rho1)
					v = g[f] + rho1;
				else if (g[f] > rho1)
					v = g[f] - rho1;
				pg[f] = v;
			}
		}
		xvm_neg(d, l1 ? pg : g, F);
		if (k > 0) {
			const uint64_t km = k % M;
			const uint32_t bnd = std::min(k, M);
			for (uint32_t i = bnd; i > 0; i--) {
				const uint64_t j = ((uint64_t)k + M - i + 1) % M;
				alpha[i - 1] = p[j] * xvm_dot(s[j], d, F);
				xvm_axpy(d, -alpha[i - 1], y[j], d, F);
			}
			xvm_scale(d, d, 1.0 / (p[km] * xvm_dot(y[km], y[km], F)), F);
			for (uint32_t i = 0; i < bnd; i++) {
				const uint64_t j = ((uint64_t)k + M - i) % M;
				const double beta = p[j] * xvm_dot(y[j], d, F);
				xvm_axpy(d, alpha[i] - beta, s[j], d, F);
			}
		}
		bool null = false;
		if (l1) {
			null = true;
			for (uint64_t f = 0; f < F; f++) {
				if (d[f] * pg[f] >= 0.0)
					d[f] = 0.0;
				else
					null = false;
			}
		}
		memcpy(xp, x, F * sizeof(double));
		memcpy(gp, g, F * sizeof(double));
		const double dn = k == 0 ? xvm_norm(d, F) : 1.0;
		if (null || !isfinite(1.0 / dn))
			break;
		double sc = k == 0 ? 0.1 : 0.5, stp = k == 0 ? 1.0 / dn : 1.0;
		const double gd = l1 ? 0.0 : xvm_dot(g, d, F), fi = fx;
		bool err = false;
		for (uint32_t ls = 1;; ls++) {
			xvm_axpy(x, stp, d, xp, F);
			double vp = 0.0;
			if (l1) {
				for (uint64_t f = 0; f < F; f++) {
					const double orth = xp[f] == 0.0 ? -pg[f] : xp[f];
					if (x[f] * orth <= 0.0)
						x[f] = 0.0;
				}
				// The step's own product, in the order of the dot kernel.
				double *e = fresh();
				xvm_sub(e, x, xp, F);
				vp = xvm_dot(e, d, F);
				xvm_free(e);
			}
			fx = grd_gradient(nullptr);
			if (!l1) {
				if (fx > fi + 0.0001 * (stp * gd))
					sc = 0.5;
				else if (xvm_dot(g, d, F) < 0.9 * gd)
					sc = 2.1;
				else
					break;
			} else if (fx < fi + 0.0001 * vp) {
				break;
			}
			if (ls == opt.lbfgs.maxls) {
				err = true;
				break;
			}
			stp = stp * sc;
		}
		if (err)
			break;
		const uint64_t kn = ((uint64_t)k + 1) % M;
		xvm_sub(s[kn], x, xp, F);
		xvm_sub(y[kn], g, gp, F);
		p[kn] = 1.0 / xvm_dot(y[kn], s[kn], F);
		const double xn = xvm_norm(x, F), gn = xvm_norm(l1 ? pg : g, F);
		if (gn / (xn > 1.0 ? xn : 1.0) <= 1e-5 || k + 1 == K)
			break;
		fh[k % C] = fx;
		if (k >= C && fabs(fh[(k + 1) % C] - fx) / fh[(k + 1) % C] < opt.stopeps)
			break;
	}
	for (double *v : {x, xp, g, gp, d, pg})
		xvm_free(v);
	for (uint32_t i = 0; i < M; i++) {
		xvm_free(s[i]);
		xvm_free(y[i]);
	}
	mock = nullptr;
	return m.evals;
}

TEST(Lbfgs, SameBitsAsSeparateKernelCallsOnAnyThreadCount) {
	// Large enough for the threaded sweeps, with a tail that is not a whole
	// block of four; a rough, poorly scaled quadratic needs the history.
	for (uint64_t F : {9ull, 70001ull}) {
		vec a(F), c(F), x0(F);
		for (uint64_t i = 0; i < F; i++) {
			a[i] = 0.5 + (double)((i * 7919) % 101);
			c[i] = (double)((i * 104729) % 13) - 6.0;
			x0[i] = i % 3 == 0 ? 0.0 : 0.25;
		}
		for (double rho1 : {0.0, 0.5}) {
			opt_t opt = plain_opt();
			opt.rho1 = rho1;
			opt.rho2 = 0.0001;
			opt.maxiter = 12;
			opt.lbfgs.histsz = 3;
			opt.stopeps = 0.0;
			const std::vector<vec> want = reference_points(opt, quadratic(a, c), x0);
			ASSERT_GT(want.size(), 8u);
			for (uint32_t W : {1u, 2u, 3u}) {
				SCOPED_TRACE("F " + std::to_string(F) + " rho1 " + std::to_string(rho1) +
				             " threads " + std::to_string(W));
				opt.nthread = W;
				Trainer run(opt, quadratic(a, c), x0);
				run.go();
				ASSERT_EQ(run.evals.size(), want.size());
				for (size_t e = 0; e < want.size(); e++)
					ASSERT_EQ(memcmp(run.evals[e].data(), want[e].data(), F * sizeof(double)), 0)
					    << "evaluation " << e;
			}
		}
	}
}

// Header and lines of the state file, a restore that writes back what it read
// when no iteration runs, and none written when a stop comes before the first
// iteration ended.
TEST(LbfgsState, RoundTrip) {
	const std::string s1 = temp_path("a.state"), s2 = temp_path("b.state");
	opt_t opt = plain_opt();
	opt.lbfgs.histsz = 2;
	opt.maxiter = 4;
	opt.stopeps = 0;
	opt.sstate = s1.c_str();
	{
		Trainer run(opt, quadratic({1, 3, 0.5}, {2, -1, 0.3}), {0, 0, 0});
		run.go();
	}
	const std::string text = slurp(s1);
	std::istringstream lines(text);
	std::string line;
	std::getline(lines, line);
	EXPECT_EQ(line, "#state#0#2#3");
	for (int f = 0; f < 3; f++) {
		ASSERT_TRUE(std::getline(lines, line));
		std::istringstream fields(line);
		std::string tok;
		int n = 0;
		fields >> tok;
		EXPECT_EQ(tok, std::to_string(f));
		while (fields >> tok) {
			EXPECT_EQ(tok.find("0x"), tok[0] == '-' ? 1u : 0u) << tok;
			n++;
		}
		EXPECT_EQ(n, 2 + 2 * 2) << line;
	}
	EXPECT_FALSE(std::getline(lines, line));

	opt.rstate = s1.c_str();
	opt.sstate = s2.c_str();
	opt.maxiter = 0;
	{
		Trainer run(opt, quadratic({1, 3, 0.5}, {2, -1, 0.3}), {0, 0, 0});
		run.go();
		EXPECT_TRUE(run.its.empty());
	}
	EXPECT_EQ(slurp(s2), text);
	unlink(s2.c_str());
	opt.maxiter = 4;
	{
		Trainer run(opt, quadratic({1, 3, 0.5}, {2, -1, 0.3}), {0, 0, 0});
		run.stop_eval = [](size_t n) { return n == 0; };
		run.go();
		EXPECT_TRUE(run.its.empty());
	}
	EXPECT_NE(access(s2.c_str(), F_OK), 0) << "a state was written";
	unlink(s1.c_str());
	unlink(s2.c_str());
}

// Decimal reals are read too; features that no line names keep zero.
TEST(LbfgsState, ReadsDecimalAndSparseLines) {
	const std::string in = temp_path("dec.state"), out = temp_path("dec.out");
	{
		std::ofstream f(in);
		f << "#state#0#1#1\n1 1.5 -2\n0.25 0.5\n";
	}
	opt_t opt = plain_opt();
	opt.lbfgs.histsz = 1;
	opt.rstate = in.c_str();
	opt.sstate = out.c_str();
	opt.maxiter = 0;
	Trainer run(opt, quadratic({1, 1}, {1, 1}), {0, 0});
	run.go();
	EXPECT_EQ(slurp(out), "#state#0#1#2\n"
	                      "0 0x0p+0 0x0p+0 0x0p+0 0x0p+0\n"
	                      "1 0x1.8p+0 -0x1p+1 0x1p-2 0x1p-1\n");
	unlink(in.c_str());
	unlink(out.c_str());
}

TEST(LbfgsState, ErrorsStopTheProgram) {
	struct Case {
		const char *name;
		const char *text; // nullptr: the file does not exist
		const char *msg;
	} cases[] = {
	    {"missing file", nullptr, nullptr}, // the open failure, naming the file
	    {"rprop header", "#state#3#2\n0 0 0 0\n", "error: 0 invalid state file\n"},
	    {"empty file", "", "error: 0 invalid state file\n"},
	    {"other state type", "#state#3#2#2\n", "error: state is not compatible\n"},
	    {"other history size", "#state#0#4#2\n", "error: state is not compatible\n"},
	    {"negative history size", "#state#0#-2#2\n", "error: state is not compatible\n"},
	    {"index not a number", "#state#0#2#1\nx 0 0\n", "error: 1 invalid state file\n"},
	    {"index past the features", "#state#0#2#1\n3 0 0 0 0 0 0\n",
	     "error: 1 invalid state file\n"},
	    {"fewer lines than counted", "#state#0#2#2\n0 0 0 0 0 0 0\n",
	     "error: 1 invalid state file\n"},
	    {"gp missing", "#state#0#2#1\n0 1\n", "error: 2 invalid state file\n"},
	    {"s not a number", "#state#0#2#1\n0 1 2 z\n", "error: 3 invalid state file\n"},
	    {"second s missing", "#state#0#2#1\n0 1 2 3 4\n", "error: 3 invalid state file\n"},
	    {"y not a number", "#state#0#2#1\n0 1 2 3 y\n", "error: 4 invalid state file\n"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		const std::string path = temp_path("bad.state");
		unlink(path.c_str());
		if (c.text != nullptr) {
			std::ofstream f(path);
			f << c.text;
		}
		opt_t opt = plain_opt();
		opt.lbfgs.histsz = 2;
		opt.rstate = path.c_str();
		EXPECT_EXIT(
		    capture::as_command([&] {
			    {
				    Trainer run(opt, quadratic({1, 1, 1}, {1, 1, 1}), {0, 0, 0});
				    run.go();
			    };
		    }),
		    ::testing::ExitedWithCode(1),
		    "^" +
		        (c.msg != nullptr ? std::string(c.msg)
		                          : "error: failed to open input state file\n\t<No such file or "
		                            "directory>\n  at " + path + "\n") +
		        "$");
		unlink(path.c_str());
	}
}

// An output state that cannot be created is told before training, which still runs (the
// driver reports the error once the model is saved).
TEST(LbfgsState, UnopenableOutputStillTrains) {
	opt_t opt = plain_opt();
	opt.maxiter = 1;
	opt.sstate = "/nonexistent-dir/x.state";
	Trainer run(opt, quadratic({1}, {1}), {0});
	::testing::internal::CaptureStderr();
	run.go();
	EXPECT_EQ(::testing::internal::GetCapturedStderr(),
	          "warning: failed to open output state file /nonexistent-dir/x.state: No such file or "
	          "directory; the model will still be saved\n");
	EXPECT_NE(run.x[0], 0.0) << "not trained";
}

} // namespace
