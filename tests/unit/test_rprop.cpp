// RPROP on objectives handed to it directly: first-iteration moves of every variant,
// step-size bounds, backtracking, the worker split, the optimizer state file, and a
// logistic loss; then the training run around it.
#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <sstream>

#include "capture.h"
#include "objectives.h"
#include "rprop.h"
#include "trainrun.h"
#include "trainutil.h"
#include "vmath.h"

namespace {

using trainutil::Model;
using objectives::logistic;
using objectives::objective_t;
using objectives::quadratic;
using objectives::vec;

double sgn(double v) {
	return v < -0x1p-46 ? -1.0 : v > 0x1p-46 ? 1.0 : 0.0;
}

std::string slurp(const std::string &path) {
	std::ifstream in(path);
	std::stringstream ss;
	ss << in.rdbuf();
	return ss.str();
}

void spit(const std::string &path, const std::string &text) {
	std::ofstream(path) << text;
}

std::string tmp(const char *name) {
	return testing::TempDir() + "rprop_" + name;
}

// f(x) and its gradient into g.
using objective_t = std::function<double(const double *x, double *g, uint64_t F)>;

using file_ptr = std::unique_ptr<FILE, decltype(&fclose)>;

// One run of rprop_run from x0; reports counts the monitor's calls.
struct RpRun {
	rprop_opt_t opt;
	objective_t f;
	vec x;
	std::string rstate, sstate;
	uint64_t base = 0, total = 0; // x as a part of whole vectors
	uint32_t reports = 0;
	RpRun(const char *algo, double rho1, bool cutoff, objective_t obj, vec x0)
	    : f(std::move(obj)), x(std::move(x0)) {
		opt.maxiter = 1;
		opt.nthread = 1;
		opt.backtrack = std::string(algo) != "rprop-";
		opt.cutoff = cutoff;
		opt.rho1 = rho1;
		opt.stpmin = 1e-8;
		opt.stpmax = 50.0;
		opt.stpinc = 1.2;
		opt.stpdec = 0.5;
	}
	static double eval(void *ctx, const double *x, double *g) {
		RpRun *r = static_cast<RpRun *>(ctx);
		return r->f(x, g, r->x.size());
	}
	static bool step(void *ctx, uint32_t k, double f, const double *x) {
		(void)f;
		(void)x;
		RpRun *r = static_cast<RpRun *>(ctx);
		EXPECT_EQ(k, ++r->reports);
		return true;
	}
	RpRun &go(uint32_t iters) {
		opt.maxiter = iters;
		reports = 0;
		const uint64_t F = x.size();
		xvm_ptr w(xvm_new(F));
		std::copy(x.begin(), x.end(), w.get());
		file_ptr in(rstate.empty() ? nullptr : fopen(rstate.c_str(), "r"), fclose);
		file_ptr out(sstate.empty() ? nullptr : fopen(sstate.c_str(), "w"), fclose);
		const obj_t o{F, this, eval, nullptr, base, total};
		const mon_t m{this, step, nullptr, nullptr};
		EXPECT_TRUE(rprop_run(&o, &m, &opt, w.get(), in.get(), rstate.c_str(), out.get()));
		x.assign(w.get(), w.get() + F);
		return *this;
	}
	vec gradient() const {
		vec g(x.size());
		f(x.data(), g.data(), x.size());
		return g;
	}
};

// At x = 0, with a = 1: g = -c, some beyond rho1 = 0.5 and some within, one exactly 0.
const vec C = {3.0, -2.0, 0.3, -0.1, 0.0, 0.7, -0.6};

struct StateLine {
	double xp, stp, gp;
};

std::vector<StateLine> read_state(const std::string &path, uint64_t F) {
	FILE *f = fopen(path.c_str(), "r");
	EXPECT_NE(f, nullptr);
	std::vector<StateLine> res;
	if (f == nullptr)
		return res;
	unsigned long long n = 0;
	EXPECT_EQ(fscanf(f, "#state#3#%llu\n", &n), 1);
	EXPECT_EQ(n, F);
	for (unsigned long long i = 0; i < n; i++) {
		unsigned long long idx;
		StateLine l;
		EXPECT_EQ(fscanf(f, "%llu %la %la %la\n", &idx, &l.xp, &l.stp, &l.gp), 4);
		EXPECT_EQ(idx, i);
		res.push_back(l);
	}
	fclose(f);
	return res;
}

TEST(Rprop, FirstIterationMoves) {
	// Every gp is 0 in the first iteration, so no step size changes and every move is 0.1
	// or nothing. `move(g)` gives the expected weight after the iteration.
	const double rho1 = 0.5;
	struct Case {
		const char *algo;
		double rho1;
		bool cutoff;
		double (*move)(double g, double rho1);
	};
	const Case cases[] = {
	    {"rprop-", 0.0, false, [](double g, double) { return -sgn(g) * 0.1; }},
	    {"rprop", 0.0, false, [](double g, double) { return -sgn(g) * 0.1; }},
	    // Backtracking with the pseudo-gradient: the first step never moves.
	    {"rprop+", rho1, false, [](double, double) { return 0.0; }},
	    {"rprop", rho1, false, [](double, double) { return 0.0; }},
	    // Pseudo-gradient at x = 0 is 0 unless |g| > rho1: only those steps oppose it.
	    {"rprop-", rho1, false,
	     [](double g, double r) { return fabs(g) > r ? -sgn(g) * 0.1 : 0.0; }},
	    // Cut-off: weights at exactly 0 with |g| < rho1 stay there.
	    {"rprop-", rho1, true,
	     [](double g, double r) { return g * g < r * r ? 0.0 : -sgn(g) * 0.1; }},
	    {"rprop", rho1, true,
	     [](double g, double r) { return g * g < r * r ? 0.0 : -sgn(g) * 0.1; }},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message()
		             << c.algo << " rho1=" << c.rho1 << " cutoff=" << c.cutoff);
		RpRun r(c.algo, c.rho1, c.cutoff, quadratic(vec(C.size(), 1.0), C), vec(C.size(), 0.0));
		const vec g = r.gradient();
		r.go(1);
		EXPECT_EQ(r.reports, 1u);
		for (size_t f = 0; f < g.size(); f++)
			EXPECT_EQ(r.x[f], c.move(g[f], c.rho1)) << "weight " << f << " g=" << g[f];
	}
}

// A poorly scaled quadratic over n weights, from 0.
RpRun rough(const char *algo, double rho1, bool cutoff, uint64_t n) {
	vec a(n), c(n);
	for (uint64_t i = 0; i < n; i++) {
		a[i] = 0.5 + (double)((i * 7919) % 101);
		c[i] = (double)((i * 104729) % 13) / 4.0 - 1.5;
	}
	return RpRun(algo, rho1, cutoff, quadratic(a, c), vec(n, 0.0));
}

TEST(Rprop, RpropAndRpropPlusAreTheSame) {
	struct Case {
		double rho1;
		bool cutoff;
	};
	for (const Case c : {Case{0.0, false}, Case{0.3, false}, Case{0.3, true}}) {
		SCOPED_TRACE(testing::Message() << "rho1=" << c.rho1 << " cutoff=" << c.cutoff);
		RpRun a = rough("rprop", c.rho1, c.cutoff, 50), b = rough("rprop+", c.rho1, c.cutoff, 50),
		    n = rough("rprop-", c.rho1, c.cutoff, 50);
		a.go(8);
		b.go(8);
		n.go(8);
		EXPECT_TRUE(trainutil::same_bits(a.x, b.x));
		EXPECT_FALSE(trainutil::same_bits(a.x, n.x));
	}
}

TEST(Rprop, UpdateSplitOverWorkersMatchesOneWorker) {
	// F is not a multiple of 3 or 4.
	RpRun one = rough("rprop", 0.2, false, 70001);
	one.go(5);
	for (uint32_t W : {2u, 3u, 4u}) {
		SCOPED_TRACE(W);
		RpRun many = rough("rprop", 0.2, false, 70001);
		many.opt.nthread = W;
		many.go(5);
		EXPECT_TRUE(trainutil::same_bits(one.x, many.x));
	}
}

TEST(Rprop, StepSizesClampAndBacktrackingRestores) {
	// Every gp starts at +1 and every xp at 0.3: a positive gradient grows the step to
	// 0.12, clamped at stpmax 0.11; a negative one shrinks it to 0.05, clamped at stpmin
	// 0.07, and the backtracking variant returns that weight to 0.3 and forgets its gradient.
	for (const char *algo : {"rprop", "rprop-"}) {
		SCOPED_TRACE(algo);
		const bool wbt = std::string(algo) != "rprop-";
		RpRun m(algo, 0.0, false, quadratic(vec(C.size(), 1.0), C), vec(C.size(), 0.0));
		const uint64_t F = C.size();
		std::string st = "#state#3#" + std::to_string(F) + "\n";
		for (uint64_t f = 0; f < F; f++)
			st += std::to_string(f) + " 0x1.3333333333333p-2 0.1 1\n";
		m.rstate = tmp("preset");
		m.sstate = tmp("preset.out");
		spit(m.rstate, st);
		m.opt.stpmax = 0.11;
		m.opt.stpmin = 0.07;
		const vec g = m.gradient();
		m.go(1);
		const std::vector<StateLine> res = read_state(m.sstate, F);
		ASSERT_EQ(res.size(), F);
		for (uint64_t f = 0; f < F; f++) {
			SCOPED_TRACE(testing::Message() << "weight " << f << " g=" << g[f]);
			const double x = m.x[f];
			if (sgn(g[f]) > 0) {
				EXPECT_EQ(res[f].stp, 0.11);
				EXPECT_EQ(x, -0.11);
				EXPECT_EQ(res[f].gp, g[f]);
				EXPECT_EQ(res[f].xp, 0.0);
			} else if (sgn(g[f]) < 0) {
				EXPECT_EQ(res[f].stp, 0.07);
				EXPECT_EQ(x, wbt ? 0.3 : 0.07);
				EXPECT_EQ(res[f].gp, wbt ? 0.0 : g[f]);
				EXPECT_EQ(res[f].xp, wbt ? 0.3 : 0.0);
			} else {
				EXPECT_EQ(res[f].stp, 0.1);
				EXPECT_EQ(x, 0.0);
			}
		}
	}
}

TEST(Rprop, StateFileRoundTripAndResume) {
	for (const char *algo : {"rprop+", "rprop-"}) {
		SCOPED_TRACE(algo);
		const std::string a = tmp("a"), b = tmp("b");
		// Three iterations, saved; three more from the saved state continue exactly as six
		// iterations in one run.
		RpRun m = rough(algo, 0.2, true, 41);
		m.sstate = a;
		m.go(3);
		m.sstate.clear();
		m.rstate = a;
		m.go(3);
		RpRun whole = rough(algo, 0.2, true, 41);
		whole.go(6);
		EXPECT_TRUE(trainutil::same_bits(m.x, whole.x));

		// Read back and written again without an iteration: the same bytes.
		RpRun r = rough(algo, 0.2, true, 41);
		r.rstate = a;
		r.sstate = b;
		r.go(0);
		const std::string sa = slurp(a);
		EXPECT_EQ(sa.rfind("#state#3#41\n0 ", 0), 0u);
		EXPECT_EQ(sa, slurp(b));

		// Parts of the vectors read their own lines and write them, the first one with
		// the header: in order, the parts give the whole file again.
		std::string parts;
		const uint64_t cut[] = {0, 13, 14, 41};
		for (int i = 0; i < 3; i++) {
			const uint64_t n = cut[i + 1] - cut[i];
			RpRun p(algo, 0.2, true, quadratic(vec(n, 1.0), vec(n, 1.0)), vec(n, 0.0));
			p.base = cut[i];
			p.total = 41;
			p.rstate = a;
			p.sstate = b;
			p.go(0);
			parts += slurp(b);
		}
		EXPECT_EQ(parts, sa);
	}
}

TEST(Rprop, StateFileErrors) {
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	struct Case {
		const char *name;
		const char *text;
		const char *msg;
	};
	const Case cases[] = {
	    {"lbfgs", "#state#0#2\n0 0x0p+0 0x0p+0 0x0p+0\n", "state is not for rprop model"},
	    {"header", "#stat#3#2\n", "invalid state file"},
	    {"short", "#state#3#2\n0 0x0p+0 0x1p+0 0x0p+0\n1 0x0p+0\n", "invalid state file"},
	    {"index", "#state#3#1\n99999999 0x0p+0 0x1p+0 0x0p+0\n", "invalid state file"},
	    {"negative-step", "#state#3#1\n0 0x0p+0 -0x1p+0 0x0p+0\n", "invalid state file\n  at @:2"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		const std::string path = tmp(c.name);
		spit(path, c.text);
		std::string msg = c.msg;
		if (msg.find('@') != std::string::npos)
			msg.replace(msg.find('@'), 1, path);
		EXPECT_EXIT(capture::as_command([&] {
			            RpRun r("rprop", 0.1, false, quadratic({1, 1}, {1, 1}), {0, 0});
			            r.rstate = path;
			            r.go(1);
		            }),
		            testing::ExitedWithCode(1), "^error: " + msg + "\n$");
	}
}

// rprop and rprop- on a logistic loss end where its optimality conditions hold, to the
// precision of their smallest steps: a null gradient without l1; with l1, zero weights
// whose gradient stays within rho1 (the bias and the noise feature here).
TEST(Rprop, LogisticLossReachesItsOptimum) {
	struct Case {
		const char *algo;
		double rho1;
		bool zero[4];
	} cases[] = {{"rprop", 0.0, {false, false, false, false}},
	             {"rprop-", 0.0, {false, false, false, false}},
	             {"rprop", 1.5, {true, false, false, true}}};
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << c.algo << " rho1=" << c.rho1);
		RpRun r(c.algo, c.rho1, false, logistic(), vec(4, 0.0));
		r.go(300);
		const vec g = r.gradient();
		for (int f = 0; f < 4; f++) {
			EXPECT_EQ(r.x[f] == 0.0, c.zero[f]) << f << ": " << r.x[f];
			if (r.x[f] != 0.0)
				EXPECT_NEAR(g[f], -c.rho1 * sgn(r.x[f]), 1e-4) << f;
			else
				EXPECT_LE(fabs(g[f]), c.rho1) << f;
		}
	}
}

} // namespace

// The training run around rprop: the model's gradient as the objective, progress, the
// interrupt and the state files.
namespace {

const std::string &data() {
	static const std::string d = trainutil::toy_data(30);
	return d;
}

struct RModel : Model {
	RModel(const char *algo, double rho1, bool cutoff = false)
	    : Model("crf", trainutil::toy_patterns, data()) {
		opt.algo = algo;
		opt.rho1 = rho1;
		opt.rho2 = 0.0;
		opt.rprop.cutoff = cutoff;
	}
};

// Steps far beyond the weights' scale, taken as they are while the previous gradient is
// zero, overflow the scores: the run ends with an error before it writes a state its own
// reader would refuse.
TEST(Rprop, RunawayObjectiveEndsTrainingWithoutAState) {
	for (const char *algo : {"rprop", "rprop-"}) {
		SCOPED_TRACE(algo);
		RModel m(algo, 0.0);
		const uint64_t F = m.mdl->nftr;
		std::string st = "#state#3#" + std::to_string(F) + "\n";
		for (uint64_t f = 0; f < F; f++)
			st += std::to_string(f) + " 0x0p+0 0x1p+20 0x0p+0\n";
		const std::string in = tmp("huge"), out = tmp("huge.out");
		spit(in, st);
		remove(out.c_str());
		m.opt.rstate = in.c_str();
		m.opt.sstate = out.c_str();
		m.opt.maxiter = 5;
		std::string text;
		testing::internal::CaptureStderr();
		uit_run_t run{};
		m.lend(&run);
		uit_setup(m.mdl, &run);
		try {
			trn_rprop(m.mdl, &run);
		} catch (const tarvik_error &e) {
			text = e.text;
		}
		uit_cleanup(m.mdl, &run);
		testing::internal::GetCapturedStderr();
		EXPECT_EQ(text, "training diverged: the objective is not finite");
		EXPECT_NE(access(out.c_str(), F_OK), 0);
	}
}

// An output state that cannot be created costs no training: a warning first (the driver
// reports the error once the model is saved).
TEST(Rprop, UnopenableOutputStateStillTrains) {
	RModel m("rprop", 0.1);
	m.opt.sstate = "/nonexistent-dir/state";
	m.opt.maxiter = 1;
	testing::internal::CaptureStderr();
	m.train(trn_rprop);
	const std::string err = testing::internal::GetCapturedStderr();
	EXPECT_EQ(err.substr(0, err.find('\n') + 1),
	          "warning: failed to open output state file /nonexistent-dir/state: No such file or "
	          "directory; the model will still be saved\n");
	EXPECT_NE(err.find("[   1]"), std::string::npos) << err;
}

// A run stopped before its first iteration ended leaves the weights where they started and
// replaces no state: the one already in place stays.
TEST(Rprop, StoppedBeforeTheFirstIterationReplacesNoState) {
	const std::string out = tmp("stopped");
	spit(out, "earlier state\n");
	RModel m("rprop-", 0.0);
	m.opt.maxiter = 5;
	m.opt.sstate = out.c_str();
	testing::internal::CaptureStderr();
	uit_run_t run{};
	m.lend(&run);
	run.stop = true;
	uit_setup(m.mdl, &run);
	trn_rprop(m.mdl, &run);
	uit_cleanup(m.mdl, &run);
	EXPECT_EQ(testing::internal::GetCapturedStderr(), "* Stopped: interrupted by the user\n");
	EXPECT_EQ(slurp(out), "earlier state\n");
	for (double v : m.theta())
		EXPECT_EQ(v, 0.0);
}

} // namespace
