// RPROP: first-iteration moves of every variant, step-size bounds, backtracking, the worker
// split, and the optimizer state file.
#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "capture.h"
#include "gradient.h"
#include "rprop.h"
#include "trainutil.h"

namespace {

using trainutil::Model;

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
	void run(uint32_t iters) {
		opt.maxiter = iters;
		testing::internal::CaptureStderr();
		train(trn_rprop);
		testing::internal::GetCapturedStderr();
	}
	// Data gradient at the current weights (rho2 = 0, so no penalty term).
	std::vector<double> gradient() {
		std::vector<double> g(mdl->nftr);
		grd_t *grd = grd_new(mdl, g.data());
		grd_gradient(grd);
		grd_free(grd);
		return g;
	}
};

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
		RModel m(c.algo, c.rho1, c.cutoff);
		const std::vector<double> g = m.gradient();
		size_t big = 0, small = 0;
		for (double v : g)
			(fabs(v) > rho1 ? big : small)++;
		ASSERT_GT(big, 0u);
		ASSERT_GT(small, 0u);
		m.run(1);
		for (size_t f = 0; f < g.size(); f++)
			EXPECT_EQ(m.mdl->theta[f], c.move(g[f], c.rho1))
			    << "weight " << f << " g=" << g[f];
	}
}

TEST(Rprop, RpropAndRpropPlusAreTheSame) {
	struct Case {
		double rho1;
		bool cutoff;
	};
	for (const Case c : {Case{0.0, false}, Case{0.3, false}, Case{0.3, true}}) {
		SCOPED_TRACE(testing::Message() << "rho1=" << c.rho1 << " cutoff=" << c.cutoff);
		RModel a("rprop", c.rho1, c.cutoff), b("rprop+", c.rho1, c.cutoff),
		    n("rprop-", c.rho1, c.cutoff);
		a.run(8);
		b.run(8);
		n.run(8);
		EXPECT_TRUE(trainutil::same_bits(a.theta(), b.theta()));
		EXPECT_FALSE(trainutil::same_bits(a.theta(), n.theta()));
	}
}

TEST(Rprop, UpdateSplitOverWorkersMatchesOneWorker) {
	// 30 sequences fit one job batch, so the gradient is the same with any worker count and
	// only the update is split (F is not a multiple of 3 or 4).
	RModel one("rprop", 0.2);
	one.run(5);
	for (uint32_t W : {2u, 3u, 4u}) {
		SCOPED_TRACE(W);
		RModel many("rprop", 0.2);
		ASSERT_NE(many.mdl->nftr % 3, 0u);
		many.opt.nthread = W;
		many.run(5);
		EXPECT_TRUE(trainutil::same_bits(one.theta(), many.theta()));
	}
}

TEST(Rprop, StepSizesClampAndBacktrackingRestores) {
	// Every gp starts at +1 and every xp at 0.3: a positive gradient grows the step to
	// 0.12, clamped at stpmax 0.11; a negative one shrinks it to 0.05, clamped at stpmin
	// 0.07, and the backtracking variant returns that weight to 0.3 and forgets its gradient.
	for (const char *algo : {"rprop", "rprop-"}) {
		SCOPED_TRACE(algo);
		const bool wbt = std::string(algo) != "rprop-";
		RModel m(algo, 0.0);
		const uint64_t F = m.mdl->nftr;
		std::string st = "#state#3#" + std::to_string(F) + "\n";
		for (uint64_t f = 0; f < F; f++)
			st += std::to_string(f) + " 0x1.3333333333333p-2 0.1 1\n";
		spit(tmp("preset"), st);
		const std::string in = tmp("preset"), out = tmp("preset.out");
		m.opt.rstate = in.c_str();
		m.opt.sstate = out.c_str();
		m.opt.rprop.stpmax = 0.11;
		m.opt.rprop.stpmin = 0.07;
		const std::vector<double> g = m.gradient();
		m.run(1);
		const std::vector<StateLine> res = read_state(out, F);
		ASSERT_EQ(res.size(), F);
		for (uint64_t f = 0; f < F; f++) {
			SCOPED_TRACE(testing::Message() << "weight " << f << " g=" << g[f]);
			const double x = m.mdl->theta[f];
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
		RModel m(algo, 0.2, true);
		m.opt.sstate = a.c_str();
		m.run(3);
		m.opt.sstate = nullptr;
		m.opt.rstate = a.c_str();
		m.run(3);
		RModel whole(algo, 0.2, true);
		whole.run(6);
		EXPECT_TRUE(trainutil::same_bits(m.theta(), whole.theta()));

		// Read back and written again without an iteration: the same bytes.
		RModel r(algo, 0.2, true);
		r.opt.rstate = a.c_str();
		r.opt.sstate = b.c_str();
		r.run(0);
		const std::string sa = slurp(a);
		EXPECT_EQ(sa.rfind("#state#3#" + std::to_string(m.mdl->nftr) + "\n0 0x", 0), 0u);
		EXPECT_EQ(sa, slurp(b));
	}
}

TEST(Rprop, StateFileErrors) {
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	struct Case {
		const char *name;
		const char *text; // null: no such file
		const char *msg;
	};
	const Case cases[] = {
	    {"missing", nullptr, nullptr}, // the open failure, naming the file
	    {"lbfgs", "#state#0#2\n0 0x0p+0 0x0p+0 0x0p+0\n", "state is not for rprop model"},
	    {"header", "#stat#3#2\n", "invalid state file"},
	    {"short", "#state#3#2\n0 0x0p+0 0x1p+0 0x0p+0\n1 0x0p+0\n", "invalid state file"},
	    {"index", "#state#3#1\n99999999 0x0p+0 0x1p+0 0x0p+0\n", "invalid state file"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		const std::string path = tmp(c.name);
		if (c.text != nullptr)
			spit(path, c.text);
		else
			remove(path.c_str());
		EXPECT_EXIT(capture::as_command([&] {
			            {
				            RModel m("rprop", 0.1);
				            m.opt.rstate = path.c_str();
				            m.opt.maxiter = 1;
				            m.train(trn_rprop);
			            };
		            }),
		            testing::ExitedWithCode(1),
		            "^error: " +
		                (c.msg != nullptr ? std::string(c.msg)
		                                  : "failed to open input state file\n\t<No such file "
		                                    "or directory>\n  at " + path) +
		                "\n$");
	}
}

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
		uit_setup(m.mdl);
		try {
			trn_rprop(m.mdl);
		} catch (const tarvik_error &e) {
			text = e.text;
		}
		uit_cleanup(m.mdl);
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

} // namespace

namespace {

TEST(Rprop, StateIsWrittenWhenStoppedBeforeTheFirstIteration) {
	const std::string out = tmp("stopped");
	RModel m("rprop-", 0.0);
	m.opt.maxiter = 5;
	m.opt.sstate = out.c_str();
	testing::internal::CaptureStderr();
	uit_setup(m.mdl);
	uit_stop = true;
	trn_rprop(m.mdl);
	uit_cleanup(m.mdl);
	EXPECT_EQ(testing::internal::GetCapturedStderr(), "* Stopped: interrupted by the user\n");
	// No xp vector for rprop- without cut-off: its column is 0.
	std::string want = "#state#3#" + std::to_string(m.mdl->nftr) + "\n";
	for (uint64_t f = 0; f < m.mdl->nftr; f++)
		want += std::to_string(f) + " 0x0p+0 0x1.999999999999ap-4 0x0p+0\n";
	EXPECT_EQ(slurp(out), want);
	for (double v : m.theta())
		EXPECT_EQ(v, 0.0);
}

} // namespace
