// Blockwise coordinate descent: one sweep against a brute-force computation of every block
// update, soft thresholding, observations absent from the data, progress texts.
#include <gtest/gtest.h>
#include <math.h>

#include "bcd.h"
#include "trainutil.h"

namespace {

using trainutil::Model;

// Raw features, two labels. "ux" sits at positions 2 and 5 of the first sequence (and 1 of
// the second), so its window is [2, 5]; "*z" has both blocks and sits at position 0 of both
// sequences, where it has no transition, and at position 2 of the second.
const char *kData = "*z ua b A\n"
                    "ua b B\n"
                    "ux ua b A\n"
                    "uc b B\n"
                    "ua b A\n"
                    "ux uc b B\n"
                    "ua b B\n"
                    "\n"
                    "ua *z b B\n"
                    "ux b A\n"
                    "uc *z b A\n"
                    "\n";

// Label and pair marginals of one sequence by enumerating every labelling.
struct Marginals {
	std::vector<double> p1; // [t][y]
	std::vector<double> p2; // [t][yp][y]
	Marginals(const mdl_t *mdl, const std::vector<double> &w, const seq_t *seq) {
		const uint32_t Y = mdl->nlbl, T = seq->len;
		p1.assign(T * Y, 0.0);
		p2.assign(T * Y * Y, 0.0);
		uint64_t paths = 1;
		for (uint32_t t = 0; t < T; t++)
			paths *= Y;
		std::vector<uint32_t> lab(T);
		std::vector<double> score(paths);
		double z = 0.0;
		for (uint64_t p = 0; p < paths; p++) {
			uint64_t c = p;
			double s = 0.0;
			for (uint32_t t = 0; t < T; t++, c /= Y) {
				lab[t] = c % Y;
				const pos_t *pos = &seq->pos[t];
				for (uint32_t n = 0; n < pos->ucnt; n++)
					s += w[mdl->uoff[pos->uobs[n]] + lab[t]];
				if (t > 0)
					for (uint32_t n = 0; n < pos->bcnt; n++)
						s += w[mdl->boff[pos->bobs[n]] + lab[t - 1] * Y +
						       lab[t]];
			}
			score[p] = exp(s);
			z += score[p];
		}
		for (uint64_t p = 0; p < paths; p++) {
			uint64_t c = p;
			for (uint32_t t = 0; t < T; t++, c /= Y)
				lab[t] = c % Y;
			for (uint32_t t = 0; t < T; t++) {
				p1[t * Y + lab[t]] += score[p] / z;
				if (t > 0)
					p2[(t * Y + lab[t - 1]) * Y + lab[t]] += score[p] / z;
			}
		}
	}
};

bool has(const uint64_t *lst, uint32_t cnt, uint64_t o) {
	for (uint32_t n = 0; n < cnt; n++)
		if (lst[n] == o)
			return true;
	return false;
}

void ref_update(double *w, std::vector<double> g, std::vector<double> h, double rho1, double rho2,
                double kappa) {
	double a = 1.0;
	for (size_t j = 0; j < g.size(); j++)
		if (isfinite(g[j] / h[j]))
			a = std::max(a, fabs(g[j] / h[j]));
	for (size_t j = 0; j < g.size(); j++) {
		h[j] *= a * kappa;
		if (h[j] + rho2 == 0.0)
			continue;
		const double z = h[j] * w[j] - g[j];
		const double s = z > rho1 ? z - rho1 : z < -rho1 ? z + rho1 : 0.0;
		w[j] = s / (h[j] + rho2);
	}
}

// One sweep: blocks in observation order, each from the positions where its observation
// occurs, with the weights as left by the blocks before it.
std::vector<double> ref_sweep(const mdl_t *mdl, const dat_t *dat) {
	const uint32_t Y = mdl->nlbl;
	const opt_t *opt = mdl->opt;
	std::vector<double> w(mdl->theta, mdl->theta + mdl->nftr);
	for (uint64_t o = 0; o < mdl->nobs; o++) {
		std::vector<double> ug(Y), uh(Y), bg(Y * Y), bh(Y * Y);
		for (uint32_t s = 0; s < dat->nseq; s++) {
			const seq_t *seq = dat->seq[s];
			std::vector<uint32_t> act;
			for (uint32_t t = 0; t < seq->len; t++) {
				const pos_t *pos = &seq->pos[t];
				if (((mdl->kind[o] & 1) && has(pos->uobs, pos->ucnt, o)) ||
				    ((mdl->kind[o] & 2) && has(pos->bobs, pos->bcnt, o)))
					act.push_back(t);
			}
			if (act.empty())
				continue;
			const Marginals m(mdl, w, seq);
			for (uint32_t t : act) {
				for (uint32_t y = 0; y < Y; y++) {
					const double e = m.p1[t * Y + y];
					ug[y] += e;
					uh[y] += e * (1.0 - e);
				}
				ug[seq->pos[t].lbl] -= 1.0;
				if (t == 0)
					continue;
				for (uint32_t d = 0; d < Y * Y; d++) {
					const double e = m.p2[t * Y * Y + d];
					bg[d] += e;
					bh[d] += e * (1.0 - e);
				}
				bg[seq->pos[t - 1].lbl * Y + seq->pos[t].lbl] -= 1.0;
			}
		}
		if (mdl->kind[o] & 1)
			ref_update(&w[mdl->uoff[o]], ug, uh, opt->rho1, opt->rho2, opt->bcd.kappa);
		if (mdl->kind[o] & 2)
			ref_update(&w[mdl->boff[o]], bg, bh, opt->rho1, opt->rho2, opt->bcd.kappa);
	}
	return w;
}

void preset(mdl_t *mdl) {
	for (uint64_t f = 0; f < mdl->nftr; f++)
		mdl->theta[f] = 0.2 * (double)((f * 7) % 5) - 0.4;
}

void train_quiet(Model &m) {
	testing::internal::CaptureStderr();
	m.train(trn_bcd);
	testing::internal::GetCapturedStderr();
}

TEST(Bcd, OneSweepEqualsTheBlockUpdatesComputedDirectly) {
	struct Case {
		bool sparse;
		double rho1, rho2;
	};
	const Case cases[] = {
	    {false, 0.0, 0.0}, {true, 0.0, 0.0},  {false, 0.3, 0.1},
	    {true, 0.3, 0.1},  {false, 0.0, 2.0}, {true, 5.0, 0.0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message()
		             << "sparse=" << c.sparse << " rho1=" << c.rho1 << " rho2=" << c.rho2);
		Model m("crf", "", kData);
		ASSERT_EQ(m.mdl->nlbl, 2u);
		m.opt.maxiter = 1;
		m.opt.sparse = c.sparse;
		m.opt.rho1 = c.rho1;
		m.opt.rho2 = c.rho2;
		preset(m.mdl);
		const std::vector<double> want = ref_sweep(m.mdl, m.dat);
		train_quiet(m);
		const std::vector<double> got = m.theta();
		size_t zeros = 0;
		for (size_t f = 0; f < got.size(); f++) {
			EXPECT_NEAR(got[f], want[f], 1e-9) << "weight " << f;
			if (want[f] == 0.0) {
				EXPECT_EQ(got[f], 0.0) << "weight " << f;
				zeros++;
			}
		}
		if (c.rho1 == 5.0) {
			EXPECT_EQ(zeros, got.size());
		} else if (c.rho1 == 0.0) {
			EXPECT_EQ(zeros, 0u);
		}
	}
}

TEST(Bcd, NewtonStepIsLimitedByKappa) {
	// rho1 = rho2 = 0: every coordinate moves by at most 1/kappa.
	Model m("crf", "", kData);
	m.opt.maxiter = 1;
	m.opt.rho1 = m.opt.rho2 = 0.0;
	m.opt.bcd.kappa = 4.0;
	const std::vector<double> before = m.theta();
	train_quiet(m);
	double largest = 0.0;
	for (size_t f = 0; f < before.size(); f++)
		largest = std::max(largest, fabs(m.mdl->theta[f] - before[f]));
	EXPECT_GT(largest, 0.0);
	EXPECT_LE(largest, 0.25 + 1e-12);
}

TEST(Bcd, ObservationAbsentFromTheData) {
	// "uq" is known to the model but occurs in no training sequence: its block has neither
	// gradient nor curvature. With rho2 = 0 it keeps its weights; with rho2 > 0 it goes to 0.
	for (double rho2 : {0.0, 0.5}) {
		SCOPED_TRACE(rho2);
		Model m("crf", "", kData, "uq A\nua B\n\n");
		m.opt.maxiter = 2;
		m.opt.rho1 = 0.1;
		m.opt.rho2 = rho2;
		const uint64_t f = m.mdl->uoff[m.obs("uq")];
		m.mdl->theta[f] = 0.7;
		m.mdl->theta[f + 1] = -0.2;
		train_quiet(m);
		for (double v : m.theta())
			EXPECT_TRUE(isfinite(v));
		EXPECT_EQ(m.mdl->theta[f], rho2 == 0.0 ? 0.7 : 0.0);
		EXPECT_EQ(m.mdl->theta[f + 1], rho2 == 0.0 ? -0.2 : 0.0);
	}
}

TEST(Bcd, ProgressTexts) {
	Model m("crf", trainutil::toy_patterns, trainutil::toy_data(10));
	m.opt.maxiter = 2;
	testing::internal::CaptureStderr();
	m.train(trn_bcd);
	const std::string err = testing::internal::GetCapturedStderr();
	EXPECT_EQ(err.rfind("    - Build the index\n"
	                    "        1/2 -- scan the sequences\n"
	                    "        2/2 -- Populate the index\n"
	                    "      Done\n"
	                    "  [   1] obj=NA act=",
	                    0),
	          0u)
	    << err;
	EXPECT_NE(err.find("\n  [   2] obj=NA act="), std::string::npos) << err;
}

// A run stopped before it starts makes no pass: the weights stay, no progress line.
TEST(Bcd, RaisedStopRequestLeavesTheWeights) {
	Model m("crf", trainutil::toy_patterns, trainutil::toy_data(5));
	m.opt.maxiter = 3;
	preset(m.mdl);
	const std::vector<double> before = m.theta();
	uit_run_t run{};
	m.lend(&run);
	run.stop = true;
	testing::internal::CaptureStderr();
	uit_setup(m.mdl, &run);
	trn_bcd(m.mdl, &run);
	uit_cleanup(m.mdl, &run);
	const std::string err = testing::internal::GetCapturedStderr();
	EXPECT_EQ(err.substr(err.rfind("Done\n") + 5), "* Stopped: interrupted by the user\n")
	    << err;
	EXPECT_TRUE(trainutil::same_bits(before, m.theta()));
}

TEST(Bcd, LearnsTheToyDataDenseAndSparseAlike) {
	std::vector<double> dense;
	for (bool sparse : {false, true}) {
		Model m("crf", trainutil::toy_patterns, trainutil::toy_data(60));
		m.opt.maxiter = 5;
		m.opt.rho1 = 0.01;
		m.opt.sparse = sparse;
		testing::internal::CaptureStderr();
		m.train(trn_bcd);
		const std::string err = testing::internal::GetCapturedStderr();
		EXPECT_NE(err.find("[   5] obj=NA act="), std::string::npos) << err;
		EXPECT_NE(err.find("err= 0.00%/ 0.00%"), std::string::npos) << err;
		if (!sparse) {
			dense = m.theta();
			continue;
		}
		for (size_t f = 0; f < dense.size(); f++)
			EXPECT_NEAR(m.mdl->theta[f], dense[f], 1e-7) << "weight " << f;
	}
}

} // namespace
