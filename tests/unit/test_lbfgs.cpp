// L-BFGS / OWL-QN on objectives handed to it directly: small quadratics whose every
// evaluated point can be checked, and a logistic loss whose minimum is known by its
// optimality conditions.
#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "capture.h"
#include "lbfgs.h"
#include "objectives.h"
#include "vmath.h"

namespace {

using objectives::objective_t;
using objectives::quadratic;
using objectives::vec;

// The options, with the l2 penalty the recording objective adds and the state files.
struct Opt : lbfgs_opt_t {
	double rho2 = 0.0;
	const char *rstate = nullptr;
	const char *sstate = nullptr;
};

Opt plain_opt() {
	Opt opt;
	opt.maxiter = 2147483647;
	opt.objwin = 5;
	opt.histsz = 5;
	opt.maxls = 40;
	opt.nthread = 1;
	opt.rho1 = 0.0;
	opt.stopeps = 0.02;
	opt.search = 0;
	return opt;
}

// An objective and a monitor that record every call.
struct Mock {
	objective_t f;
	uint64_t F = 0;
	double rho1 = 0.0, rho2 = 0.0;
	bool stop = false;
	std::vector<vec> evals;                // every point evaluated, in order
	std::vector<uint32_t> its;             // iteration numbers reported
	std::vector<double> objs;              // objectives reported
	std::vector<size_t> at_report;         // evaluations made before each report
	std::vector<std::string> whys;         // reasons given for ending
	std::function<bool(size_t)> stop_eval; // a stop is requested during evaluation n (0-based)
	uint32_t progress_false_at = 0;        // the monitor says stop at this report

	// Adds the penalties as a training run does: both in the value, only the l2 one in
	// the gradient; a stop cuts the evaluation short with a value that must not be used.
	static double eval(void *ctx, const double *x, double *g) {
		Mock *m = static_cast<Mock *>(ctx);
		m->evals.emplace_back(x, x + m->F);
		if (m->stop_eval && m->stop_eval(m->evals.size() - 1)) {
			m->stop = true;
			return -1.0;
		}
		const double fx = m->f(x, g, m->F);
		double nl1 = 0.0, nl2 = 0.0;
		for (uint64_t f = 0; f < m->F; f++) {
			g[f] += m->rho2 * x[f];
			nl1 += fabs(x[f]);
			nl2 += x[f] * x[f];
		}
		return fx + (nl2 * m->rho2 / 2 + nl1 * m->rho1);
	}
	static bool step(void *ctx, uint32_t it, const double f, const double *x) {
		(void)x;
		Mock *m = static_cast<Mock *>(ctx);
		m->its.push_back(it);
		m->at_report.push_back(m->evals.size());
		m->objs.push_back(f);
		return !(m->stop || it == m->progress_false_at);
	}
	static bool stopping(void *ctx) {
		return static_cast<Mock *>(ctx)->stop;
	}
	static void why(void *ctx, const char *reason) {
		static_cast<Mock *>(ctx)->whys.emplace_back(reason);
	}
	obj_t obj() {
		return obj_t{F, this, eval, nullptr, 0, 0};
	}
	mon_t mon() {
		return mon_t{this, step, stopping, why};
	}
};

using file_ptr = std::unique_ptr<FILE, decltype(&fclose)>;

// One run of lbfgs_run from x0 on objective f.
struct Trainer : Mock {
	Opt opt;
	vec x; // final weights
	Trainer(const Opt &o, objective_t obj, const vec &x0) : opt(o), x(x0) {
		f = std::move(obj);
		F = x0.size();
		rho1 = o.rho1;
		rho2 = o.rho2;
	}
	Trainer &go() {
		xvm_ptr w(xvm_new(F));
		std::copy(x.begin(), x.end(), w.get());
		file_ptr in(opt.rstate ? fopen(opt.rstate, "r") : nullptr, fclose);
		file_ptr out(opt.sstate ? fopen(opt.sstate, "w") : nullptr, fclose);
		const obj_t o = obj();
		const mon_t m = mon();
		EXPECT_TRUE(lbfgs_run(&o, &m, &opt, w.get(), in.get(), opt.rstate, out.get()));
		x.assign(w.get(), w.get() + F);
		return *this;
	}
};

std::string temp_path(const char *name) {
	return std::string(::testing::TempDir()) + "lbfgs_" + std::to_string(getpid()) + "_" + name;
}

std::string slurp(const std::string &path) {
	std::ifstream in(path);
	std::stringstream ss;
	ss << in.rdbuf();
	return ss.str();
}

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
		Opt opt = plain_opt();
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
		Opt opt = plain_opt();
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
	Opt opt = plain_opt();
	opt.rho1 = 0.1;
	opt.maxiter = 1;
	opt.maxls = 1;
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
		Opt opt = plain_opt();
		opt.histsz = M;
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
		Opt opt = plain_opt();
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
	Opt opt = plain_opt();
	opt.stopeps = 0;
	Trainer run(opt, quadratic({1, 1}, {0.6, 0.8}), {0, 0});
	run.go();
	EXPECT_EQ(run.its, std::vector<uint32_t>{1});
	EXPECT_EQ(run.whys, std::vector<std::string>{"gradient small"});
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
		Opt opt = plain_opt();
		opt.rho1 = c.rho1;
		opt.maxls = c.maxls;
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
		EXPECT_EQ(run.whys, std::vector<std::string>{"line search failed"});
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
	Opt opt = plain_opt();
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
		Opt opt = plain_opt();
		opt.rho1 = c.rho1;
		Trainer run(opt, quadratic({1, 1}, c.c), c.x0);
		testing::internal::CaptureStderr();
		run.go();
		EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
		EXPECT_EQ(run.evals.size(), 1u);
		EXPECT_TRUE(run.its.empty());
		EXPECT_EQ(run.whys, std::vector<std::string>{"gradient small"});
		EXPECT_EQ(run.x, c.x0);
	}
}

// OWL-QN lands on the minimum x = c - rho1 = 1 in one unit step; there the
// pseudo-gradient is zero, so the second direction is null and the run ends
// without trying a step that cannot move.
TEST(Lbfgs, NullDirectionAfterTheFirstIteration) {
	Opt opt = plain_opt();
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
std::vector<vec> reference_points(const Opt &opt, objective_t obj, const vec &x0) {
	const uint64_t F = x0.size();
	const uint32_t M = opt.histsz, C = opt.objwin, K = opt.maxiter;
	const double rho1 = opt.rho1;
	const bool l1 = rho1 != 0.0;
	Mock m;
	m.f = std::move(obj);
	m.F = F;
	m.rho1 = rho1;
	m.rho2 = opt.rho2;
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
	double fx = Mock::eval(&m, x, g);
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
			fx = Mock::eval(&m, x, g);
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
			if (ls == opt.maxls) {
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
			Opt opt = plain_opt();
			opt.rho1 = rho1;
			opt.rho2 = 0.0001;
			opt.maxiter = 12;
			opt.histsz = 3;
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

// Header and lines of the state file, and a restore that writes back what it read
// when no iteration runs.
TEST(LbfgsState, RoundTrip) {
	const std::string s1 = temp_path("a.state"), s2 = temp_path("b.state");
	Opt opt = plain_opt();
	opt.histsz = 2;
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
	// A stop during the first evaluation leaves the restored state as it was read; whether
	// a state of a run stopped this early is kept is the training run's choice.
	unlink(s2.c_str());
	opt.maxiter = 4;
	{
		Trainer run(opt, quadratic({1, 3, 0.5}, {2, -1, 0.3}), {0, 0, 0});
		run.stop_eval = [](size_t n) { return n == 0; };
		run.go();
		EXPECT_TRUE(run.its.empty());
	}
	EXPECT_EQ(slurp(s2), text);

	// Parts of the vectors read their own lines and write them, the first one with the
	// header: in order, the parts give the whole file again.
	std::string parts;
	for (uint64_t lo : {0, 1, 3}) {
		const uint64_t n = lo == 0 ? 1 : lo == 1 ? 2 : 0;
		struct Zero {
			static double eval(void *, const double *, double *g) {
				g[0] = g[1] = 0.0;
				return 0.0;
			}
		};
		xvm_ptr w(xvm_new(2));
		w[0] = w[1] = 0.0;
		file_ptr in(fopen(s1.c_str(), "r"), fclose), out(fopen(s2.c_str(), "w"), fclose);
		const obj_t o{n, nullptr, Zero::eval, nullptr, lo, 3};
		const mon_t m{nullptr, nullptr, nullptr, nullptr};
		opt.maxiter = 0;
		EXPECT_TRUE(lbfgs_run(&o, &m, &opt, w.get(), in.get(), s1.c_str(), out.get()));
		out.reset();
		parts += slurp(s2);
	}
	EXPECT_EQ(parts, text);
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
	Opt opt = plain_opt();
	opt.histsz = 1;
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
		const char *text;
		const char *msg;
		uint32_t search = 0;
	} cases[] = {
	    {"state of another search", "#state#0#2#1#morethuente\n0 0 0 0 0 0 0\n",
	     "error: state is not compatible\n"},
	    {"default state read by another search", "#state#0#2#1\n0 0 0 0 0 0 0\n",
	     "error: state is not compatible\n", 1},
	    {"search not named", "#state#0#2#1#9\n", "error: 0 invalid state file\n"},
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
		{
			std::ofstream f(path);
			f << c.text;
		}
		Opt opt = plain_opt();
		opt.histsz = 2;
		opt.search = c.search;
		opt.rstate = path.c_str();
		EXPECT_EXIT(
		    capture::as_command([&] {
			    {
				    Trainer run(opt, quadratic({1, 1, 1}, {1, 1, 1}), {0, 0, 0});
				    run.go();
			    };
		    }),
		    ::testing::ExitedWithCode(1), "^" + std::string(c.msg) + "$");
		unlink(path.c_str());
	}
}

// The other line searches: their trials along the first direction (unit length, from 0
// toward the minimum c of a quadratic), and the optimum they reach.
TEST(Lbfgs, OtherLineSearches) {
	struct Case {
		const char *name;
		uint32_t search;
		double c;
		vec trials;
	} cases[] = {
	    {"weak Wolfe takes an overshoot", 0, 0.52, {1.0}},
	    {"strong Wolfe halves it", 3, 0.52, {1.0, 0.5}},
	    {"strong Wolfe lengthens a short step by 2.1", 3, 100.0,
	     {1.0, 2.1, 2.1 * 2.1, 2.1 * 2.1 * 2.1, 2.1 * 2.1 * 2.1 * 2.1}},
	    {"backtracking takes any decrease", 2, 100.0, {1.0}},
	    {"backtracking halves an increase", 2, 0.1, {1.0, 0.5, 0.25, 0.125}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		Opt opt = plain_opt();
		opt.search = c.search;
		opt.maxiter = 1;
		Trainer run(opt, quadratic({1}, {c.c}), {0});
		run.go();
		ASSERT_EQ(run.evals.size(), c.trials.size() + 1);
		for (size_t i = 0; i < c.trials.size(); i++)
			EXPECT_NEAR(run.evals[i + 1][0], c.trials[i], 1e-12) << "trial " << i + 1;
	}
	// More-Thuente's step ends where the strong Wolfe conditions hold: far from 0, within
	// 0.9 of the first slope, on a quadratic whose minimum is 100 unit steps away.
	{
		Opt opt = plain_opt();
		opt.search = 1;
		opt.maxiter = 1;
		Trainer run(opt, quadratic({1}, {100.0}), {0});
		run.go();
		const double x = run.x[0];
		EXPECT_LE(fabs(x - 100.0) * 100.0, 0.9 * 100.0 * 100.0) << x;
		EXPECT_LE(run.evals.size(), 6u);
	}
	for (uint32_t search = 1; search <= 3; search++) {
		SCOPED_TRACE(search);
		Opt opt = plain_opt();
		opt.search = search;
		opt.stopeps = 0.0;
		opt.maxiter = 200;
		Trainer run(opt, objectives::logistic(), {0, 0, 0, 0});
		run.go();
		vec g(4);
		objectives::logistic()(run.x.data(), g.data(), 4);
		EXPECT_LE(norm(g), 1e-4);
		for (size_t i = 1; i < run.objs.size(); i++)
			EXPECT_LE(run.objs[i], run.objs[i - 1]) << i;
	}
	// The state names the search; read back by the same search, it is written again alike.
	const std::string s1 = temp_path("mt.state"), s2 = temp_path("mt2.state");
	Opt opt = plain_opt();
	opt.search = 1;
	opt.histsz = 2;
	opt.maxiter = 3;
	opt.sstate = s1.c_str();
	Trainer(opt, quadratic({1, 3, 0.5}, {2, -1, 0.3}), {0, 0, 0}).go();
	const std::string text = slurp(s1);
	EXPECT_EQ(text.substr(0, text.find('\n')), "#state#0#2#3#morethuente");
	opt.rstate = s1.c_str();
	opt.sstate = s2.c_str();
	opt.maxiter = 0;
	Trainer(opt, quadratic({1, 3, 0.5}, {2, -1, 0.3}), {0, 0, 0}).go();
	EXPECT_EQ(slurp(s2), text);
	unlink(s1.c_str());
	unlink(s2.c_str());
}

// Plain L-BFGS and OWL-QN on a logistic loss end where their optimality conditions hold:
// a null gradient; with l1, g[f] = -rho1 sign(x[f]) on nonzero weights and |g[f]| <= rho1
// on zero ones. The l1 penalty cuts the bias and the noise feature to zero.
TEST(Lbfgs, LogisticLossReachesItsOptimum) {
	struct Case {
		double rho1;
		bool zero[4]; // the weights that end at zero
	} cases[] = {{0.0, {false, false, false, false}}, {1.5, {true, false, false, true}}};
	for (const Case &c : cases) {
		const double rho1 = c.rho1;
		SCOPED_TRACE("rho1 " + std::to_string(rho1));
		Opt opt = plain_opt();
		opt.rho1 = rho1;
		opt.stopeps = 0.0;
		opt.maxiter = 200;
		Trainer run(opt, objectives::logistic(), {0, 0, 0, 0});
		run.go();
		vec g(4);
		objectives::logistic()(run.x.data(), g.data(), 4);
		for (int f = 0; f < 4; f++) {
			if (run.x[f] != 0.0)
				EXPECT_NEAR(g[f], -rho1 * (run.x[f] > 0 ? 1 : -1), 1e-4) << f;
			else
				EXPECT_LE(fabs(g[f]), rho1 + 1e-9) << f;
		}
		if (rho1 == 0.0) {
			EXPECT_LE(norm(g), 1e-4);
		}
		for (int f = 0; f < 4; f++)
			EXPECT_EQ(run.x[f] == 0.0, c.zero[f]) << f << ": " << run.x[f];
		// The objective never rises from one report to the next.
		for (size_t i = 1; i < run.objs.size(); i++)
			EXPECT_LE(run.objs[i], run.objs[i - 1]) << i;
	}
}

// The vectors cut in two parts, each minimised by its own lbfgs_run on its own thread,
// as the ranks of a spread run would do: every sum over the vectors goes through
// obj->sum, so both parts take the steps of the single run, up to the order of the sums.
// A product that missed it would leave each part on its own path.
struct Halves {
	objective_t f;
	double rho1;
	uint64_t F;
	vec x, g;
	double fx = 0.0;
	std::vector<double> v[2];
	std::barrier<> sync{2};
};

struct Half : Mock {
	Halves *sh;
	int id;
	uint64_t lo, hi;

	static double eval(void *ctx, const double *x, double *g) {
		Half *p = static_cast<Half *>(ctx);
		Halves *s = p->sh;
		std::copy(x, x + (p->hi - p->lo), s->x.begin() + p->lo);
		s->sync.arrive_and_wait();
		if (p->id == 0) {
			s->fx = s->f(s->x.data(), s->g.data(), s->F);
			for (uint64_t f = 0; f < s->F; f++)
				s->fx += s->rho1 * fabs(s->x[f]);
		}
		s->sync.arrive_and_wait();
		std::copy(s->g.begin() + p->lo, s->g.begin() + p->hi, g);
		return s->fx;
	}
	static void sum(void *ctx, double *v, uint32_t cnt) {
		Half *p = static_cast<Half *>(ctx);
		Halves *s = p->sh;
		s->v[p->id].assign(v, v + cnt);
		s->sync.arrive_and_wait();
		for (uint32_t i = 0; i < cnt && i < s->v[1 - p->id].size(); i++)
			v[i] += s->v[1 - p->id][i];
		s->sync.arrive_and_wait();
	}
};

TEST(Lbfgs, PartsJoinedByTheSumTakeTheWholeRunsSteps) {
	const uint64_t F = 37, H = 20;
	vec a(F), c(F), x0(F, 0.0);
	for (uint64_t i = 0; i < F; i++) {
		a[i] = 0.5 + (double)((i * 7919) % 23);
		c[i] = (double)((i * 104729) % 13) - 6.0;
	}
	for (double rho1 : {0.0, 0.5}) {
		SCOPED_TRACE("rho1 " + std::to_string(rho1));
		Opt opt = plain_opt();
		opt.rho1 = rho1;
		opt.maxiter = 15;
		opt.stopeps = 0.0;
		opt.histsz = 3;
		Trainer whole(opt, quadratic(a, c), x0);
		whole.go();

		Halves sh;
		sh.f = quadratic(a, c);
		sh.rho1 = rho1;
		sh.F = F;
		sh.x = x0;
		sh.g.assign(F, 0.0);
		Half half[2];
		vec got(F);
		std::vector<std::thread> th;
		for (int id = 0; id < 2; id++) {
			Half &p = half[id];
			p.sh = &sh;
			p.id = id;
			p.lo = id == 0 ? 0 : H;
			p.hi = id == 0 ? H : F;
			th.emplace_back([&p, &opt, &got, &sh] {
				xvm_ptr w(xvm_new(p.hi - p.lo));
				std::fill(w.get(), w.get() + (p.hi - p.lo), 0.0);
				const obj_t o{p.hi - p.lo, &p, Half::eval, Half::sum, p.lo, F};
				const mon_t m = p.mon();
				lbfgs_run(&o, &m, &opt, w.get(), nullptr, nullptr, nullptr);
				std::copy(w.get(), w.get() + (p.hi - p.lo), got.begin() + p.lo);
				// A part that ends first does not leave the other waiting.
				sh.sync.arrive_and_drop();
			});
		}
		for (std::thread &t : th)
			t.join();
		EXPECT_EQ(half[0].its, whole.its);
		EXPECT_EQ(half[1].its, whole.its);
		for (uint64_t f = 0; f < F; f++)
			EXPECT_NEAR(got[f], whole.x[f], 1e-9 * (1 + fabs(whole.x[f]))) << f;
	}
}

} // namespace
