// SGD with cumulative l1: plain steps, the learning-rate schedule, the clipped l1 pull and
// repeatability.
#include <gtest/gtest.h>
#include <math.h>

#include "sgdl1.h"
#include "trainutil.h"

namespace {

using trainutil::Model;

// Raw features, maximum-entropy type: every position is classified on its own, so the
// expected weights follow from a softmax per position.
const char *kData = "ux A\nuy B\n\n";

// One epoch's worth of the same sequence, as the trainer must do it: gradient of every
// position at the current weights, then the cumulative-l1 update of each observation's block.
struct Reference {
	const mdl_t *mdl;
	std::vector<double> w, q;
	double u = 0.0;
	explicit Reference(const mdl_t *m) : mdl(m), w(m->theta, m->theta + m->nftr), q(m->nftr) {}

	void step(const seq_t *seq, double nk, double rho1, uint32_t S) {
		const uint32_t Y = mdl->nlbl;
		std::vector<double> g(w.size(), 0.0);
		for (uint32_t t = 0; t < seq->len; t++) {
			const pos_t *pos = &seq->pos[t];
			std::vector<double> r(Y, 0.0);
			double z = 0.0;
			for (uint32_t y = 0; y < Y; y++) {
				for (uint32_t n = 0; n < pos->ucnt; n++)
					r[y] += w[mdl->uoff[pos->uobs[n]] + y];
				r[y] = exp(r[y]);
				z += r[y];
			}
			for (uint32_t n = 0; n < pos->ucnt; n++)
				for (uint32_t y = 0; y < Y; y++)
					g[mdl->uoff[pos->uobs[n]] + y] +=
					    r[y] / z - (y == pos->lbl);
		}
		u += nk * rho1 / S;
		for (uint64_t f = 0; f < w.size(); f++) {
			const double z = w[f] - nk * g[f];
			double v = z;
			if (z > 0.0)
				v = std::max(0.0, z - (u + q[f]));
			else if (z < 0.0)
				v = std::min(0.0, z + (u - q[f]));
			q[f] += v - z;
			w[f] = v;
		}
	}
};

void expect_near(const std::vector<double> &got, const std::vector<double> &want) {
	ASSERT_EQ(got.size(), want.size());
	for (size_t f = 0; f < got.size(); f++)
		EXPECT_NEAR(got[f], want[f], 1e-12) << "weight " << f;
}

TEST(Sgdl1, PlainStepsFollowTheLearningRateSchedule) {
	// Two identical sequences make the visiting order irrelevant; with alpha = 0.5 the rate
	// is halved after every S = 2 steps: 1, 0.5^0.5 | 0.5, 0.5^1.5 | 0.25, 0.25 * 0.5^0.5.
	const std::string data = std::string(kData) + kData;
	const double rates[] = {1.0, sqrt(0.5), 0.5, 0.5 * sqrt(0.5), 0.25, 0.25 * sqrt(0.5)};
	for (uint32_t epochs = 1; epochs <= 3; epochs++) {
		SCOPED_TRACE(epochs);
		Model m("maxent", "", data);
		m.opt.maxiter = epochs;
		m.opt.rho1 = 0.0;
		m.opt.sgdl1.eta0 = 1.0;
		m.opt.sgdl1.alpha = 0.5;
		// A weight pushed across zero: plain SGD lets it change sign.
		m.mdl->theta[m.mdl->uoff[m.obs("ux")] + m.lbl("B")] = 0.1;
		Reference ref(m.mdl);
		for (uint32_t i = 0; i < 2 * epochs; i++)
			ref.step(m.dat->seq[0], rates[i], 0.0, 2);
		m.train(trn_sgdl1);
		expect_near(m.theta(), ref.w);
		EXPECT_LT(m.mdl->theta[m.mdl->uoff[m.obs("ux")] + m.lbl("B")], 0.0);
	}
}

TEST(Sgdl1, StepAcrossZeroStopsAtZeroAndIsRemembered) {
	// w[ux][B] = 0.5 and its gradient step gives z = 0.5 - p(B) = -0.1225; the penalty
	// u = 0.15 would carry it past zero, so it stops at exactly 0 and q absorbs +0.1225.
	// The second step then owes only u - q = 0.3 - 0.1225 of penalty.
	for (uint32_t epochs = 1; epochs <= 2; epochs++) {
		SCOPED_TRACE(epochs);
		Model m("maxent", "", kData);
		m.opt.maxiter = epochs;
		m.opt.rho1 = 0.15;
		m.opt.sgdl1.eta0 = 1.0;
		m.opt.sgdl1.alpha = 1.0;
		const uint64_t fb = m.mdl->uoff[m.obs("ux")] + m.lbl("B");
		m.mdl->theta[fb] = 0.5;
		Reference ref(m.mdl);
		for (uint32_t i = 0; i < epochs; i++)
			ref.step(m.dat->seq[0], 1.0, 0.15, 1);
		m.train(trn_sgdl1);
		expect_near(m.theta(), ref.w);
		if (epochs == 1) {
			EXPECT_EQ(m.mdl->theta[fb], 0.0);
			EXPECT_FALSE(signbit(m.mdl->theta[fb]));
		} else {
			// Without the absorbed 0.1225 the weight would be -0.084.
			EXPECT_NEAR(m.mdl->theta[fb], -0.2065, 1e-3);
		}
	}
}

TEST(Sgdl1, ProgressTextsAndNoObjective) {
	Model m("crf", trainutil::toy_patterns, trainutil::toy_data(5));
	m.opt.maxiter = 2;
	testing::internal::CaptureStderr();
	m.train(trn_sgdl1);
	const std::string err = testing::internal::GetCapturedStderr();
	EXPECT_EQ(err.rfind("    - Build the index\n      Done\n  [   1] obj=NA act=", 0), 0u)
	    << err;
	EXPECT_NE(err.find("\n  [   2] obj=NA act="), std::string::npos) << err;
}

TEST(Sgdl1, TwoRunsGiveIdenticalModels) {
	const std::string data = trainutil::toy_data(40);
	std::vector<double> first;
	for (int run = 0; run < 2; run++) {
		Model m("crf", trainutil::toy_patterns, data);
		m.opt.maxiter = 3;
		m.opt.rho1 = 0.01;
		testing::internal::CaptureStderr();
		m.train(trn_sgdl1);
		testing::internal::GetCapturedStderr();
		if (run == 0)
			first = m.theta();
		else
			EXPECT_TRUE(trainutil::same_bits(first, m.theta()));
	}
	size_t nonzero = 0;
	for (double v : first)
		nonzero += v != 0.0;
	EXPECT_GT(nonzero, 0u);
}

TEST(Sgdl1, LearnsTheToyData) {
	// Every bigram and unigram block is reached through the per-sequence index: training
	// must fit the data it saw.
	Model m("crf", trainutil::toy_patterns, trainutil::toy_data(60));
	m.opt.maxiter = 10;
	m.opt.rho1 = 0.0;
	testing::internal::CaptureStderr();
	m.train(trn_sgdl1);
	const std::string err = testing::internal::GetCapturedStderr();
	EXPECT_NE(err.find("[  10] obj=NA act="), std::string::npos) << err;
	EXPECT_NE(err.find("err= 0.00%/ 0.00%"), std::string::npos) << err;
	const uint64_t b = m.obs("b");
	bool moved = false;
	for (uint32_t d = 0; d < m.mdl->nlbl * m.mdl->nlbl; d++)
		moved |= m.mdl->theta[m.mdl->boff[b] + d] != 0.0;
	EXPECT_TRUE(moved);
}

} // namespace

namespace {

TEST(Sgdl1, RaisedStopFlagLeavesTheWeightsAndPrintsNoProgress) {
	Model m("crf", trainutil::toy_patterns, trainutil::toy_data(5));
	m.opt.maxiter = 3;
	const std::vector<double> before = m.theta();
	testing::internal::CaptureStderr();
	uit_run_t run{};
	m.lend(&run);
	run.stop = true;
	uit_setup(m.mdl, &run);
	trn_sgdl1(m.mdl, &run);
	uit_cleanup(m.mdl, &run);
	EXPECT_EQ(testing::internal::GetCapturedStderr(),
	          "    - Build the index\n      Done\n* Stopped: interrupted by the user\n");
	EXPECT_TRUE(trainutil::same_bits(before, m.theta()));
}

} // namespace
