// The online trainers: the first two updates of each rule written out by hand, the averaged
// weights against a direct average, AROW's covariance, a separable set fitted, the SGD
// step, repeatability and a resumed run.
#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>

#include "decoder.h"
#include "online.h"
#include "trainutil.h"

namespace {

using trainutil::Model;

// Two sequences of raw features, labels A (0) and B (1). With every weight 0 the first is
// decoded A A (ties go to the lowest label): one wrong label, d1 = +uy:B -uy:A +b:AB -b:AA.
// After any positive multiple of d1 the second is decoded A B against B A: two wrong
// labels, d2 = +ux:B -ux:A +uy:A -uy:B +b:BA -b:AB.
const char *kTwo = "ux b A\nuy b B\n\nux b B\nuy b A\n\n";

// The weights by name: "ux:B" (unigram), "b:AB" (bigram, previous label first).
struct Named {
	const Model &m;
	double at(const std::string &name) const {
		const std::string obs = name.substr(0, name.find(':'));
		const std::string lbl = name.substr(name.find(':') + 1);
		if (obs == "b") {
			const std::string yp(1, lbl[0]), y(1, lbl[1]);
			return m.mdl->theta[m.mdl->boff[m.obs("b")] + m.lbl(yp.c_str()) * m.mdl->nlbl +
			                    m.lbl(y.c_str())];
		}
		return m.mdl->theta[m.mdl->uoff[m.obs(obs.c_str())] + m.lbl(lbl.c_str())];
	}
};

const char *const kNames[] = {"ux:A", "ux:B", "uy:A", "uy:B", "b:AA", "b:AB", "b:BA", "b:BB"};

// The weights after one epoch over kTwo, in kNames order, from w1 = t1 d1 and w2 = w1 + t2 d2.
std::vector<double> after(double t1, double t2) {
	return {-t2, t2, -t1 + t2, t1 - t2, -t1, t1 - t2, t2, 0.0};
}

void train_quiet(Model &m, void (*trainer)(mdl_t *, uit_run_t *)) {
	testing::internal::CaptureStderr();
	m.train(trainer);
	testing::internal::GetCapturedStderr();
}

void expect_weights(const Model &m, const std::vector<double> &want) {
	Named n{m};
	for (size_t i = 0; i < want.size(); i++)
		EXPECT_NEAR(n.at(kNames[i]), want[i], 1e-12) << kNames[i];
}

TEST(Online, FirstTwoUpdatesOfEachRule) {
	// |d1|^2 = 4, |d2|^2 = 6; loss = sqrt(wrong labels) - w.d, with w1.d2 = -3 t1.
	const double r2 = sqrt(2.0);
	struct Case {
		const char *name;
		void (*trainer)(mdl_t *, uit_run_t *);
		const char *algo;
		uint32_t patype, errsens;
		double c, t1, t2;
	} cases[] = {
	    {"perceptron", trn_ap, "ap", 1, 1, 1.0, 1.0, 1.0},
	    {"PA", trn_pa, "pa", 0, 1, 1.0, 0.25, (r2 + 0.75) / 6.0},
	    {"PA-I, C above the step", trn_pa, "pa", 1, 1, 1.0, 0.25, (r2 + 0.75) / 6.0},
	    {"PA-I, C below the step", trn_pa, "pa", 1, 1, 0.2, 0.2, 0.2},
	    {"PA-II", trn_pa, "pa", 2, 1, 1.0, 1.0 / 4.5, (r2 + 3.0 / 4.5) / 6.5},
	    {"PA-I without error sensitivity", trn_pa, "pa", 1, 0, 1.0, 0.25, 1.75 / 6.0},
	    {"MIRA is PA-I whatever --pa-type", trn_pa, "MIRA", 0, 1, 0.2, 0.2, 0.2},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		Model m("crf", "", kTwo);
		m.opt.algo = c.algo;
		m.opt.maxiter = 1;
		m.opt.online.patype = c.patype;
		m.opt.online.errsens = c.errsens;
		m.opt.online.c = c.c;
		m.opt.online.averaging = 0;
		train_quiet(m, c.trainer);
		expect_weights(m, after(c.t1, c.t2));
	}
}

TEST(Online, AveragedWeightsAreTheDirectAverage) {
	// The average of the weights after each sequence: w1 = d1 and w2 = d1 + d2.
	for (void (*trainer)(mdl_t *, uit_run_t *) : {trn_ap, trn_pa}) {
		Model m("crf", "", kTwo);
		m.opt.maxiter = 1;
		m.opt.online.patype = 0;
		m.opt.online.errsens = 0;
		train_quiet(m, trainer);
		const double t1 = trainer == trn_ap ? 1.0 : 0.25, t2 = trainer == trn_ap ? 1.0 : 1.75 / 6.0;
		const std::vector<double> w1 = after(t1, 0.0), w2 = after(t1, t2);
		std::vector<double> want(w1.size());
		for (size_t i = 0; i < want.size(); i++)
			want[i] = (w1[i] + w2[i]) / 2.0;
		expect_weights(m, want);
	}
}

// The lines of a state file by feature index, the header apart.
std::map<uint64_t, std::vector<double>> state_lines(const std::string &path, std::string *head) {
	std::ifstream in(path);
	std::getline(in, *head);
	std::map<uint64_t, std::vector<double>> res;
	std::string line;
	while (std::getline(in, line)) {
		std::istringstream ls(line);
		uint64_t f;
		ls >> f;
		std::string tok;
		while (ls >> tok)
			res[f].push_back(strtod(tok.c_str(), nullptr));
	}
	return res;
}

TEST(Online, ArowMeanAndCovariance) {
	// Variance 1, gamma 1. First: d1.S.d1 = 4, beta = 1/5, loss 1, w1 = d1 / 5 and the four
	// variances of d1 become 1 - 1/5. Second: d2.S.d2 = 3 + 3 * 0.8 = 5.4, beta = 1/6.4,
	// loss = sqrt 2 + 0.6, and each weight of d2 moves by loss * beta * S * d2.
	char path[] = "/tmp/tarvik_arowXXXXXX";
	const int fd = mkstemp(path);
	ASSERT_GE(fd, 0);
	close(fd);
	Model m("crf", "", kTwo);
	m.opt.maxiter = 1;
	m.opt.sstate = path;
	train_quiet(m, trn_arow);
	const double b2 = 1.0 / 6.4, a2 = (sqrt(2.0) + 0.6) * b2;
	expect_weights(m, {-a2, a2, -0.2 + 0.8 * a2, 0.2 - 0.8 * a2, -0.2, 0.2 - 0.8 * a2, a2, 0.0});
	std::string head;
	const auto lines = state_lines(path, &head);
	unlink(path);
	EXPECT_EQ(head.rfind("#state#4#arow#", 0), 0u) << head;
	const mdl_t *mdl = m.mdl;
	const uint32_t Y = mdl->nlbl;
	const uint64_t ux = mdl->uoff[m.obs("ux")], uy = mdl->uoff[m.obs("uy")], b = mdl->boff[m.obs("b")];
	const uint32_t A = m.lbl("A"), B = m.lbl("B");
	const std::pair<uint64_t, double> vars[] = {
	    {ux + A, 1.0 - b2},           {ux + B, 1.0 - b2},       {uy + A, 0.8 - 0.64 * b2},
	    {uy + B, 0.8 - 0.64 * b2},    {b + A * Y + A, 0.8},     {b + A * Y + B, 0.8 - 0.64 * b2},
	    {b + B * Y + A, 1.0 - b2},
	};
	for (const auto &[f, var] : vars) {
		ASSERT_EQ(lines.count(f), 1u) << f;
		EXPECT_NEAR(lines.at(f)[1], var, 1e-12) << f;
	}
	// b:BB was never touched: its line is left out, its variance being the initial one.
	EXPECT_EQ(lines.count(b + B * Y + B), 0u);
}

TEST(Online, PerceptronFitsASeparableSet) {
	// Each word has its tag, but X after "sat": the previous word's observation separates it.
	// The maxent perceptron ends on ties, which its average breaks the other way.
	for (const auto &[type, avg] : {std::pair{"crf", 1u}, std::pair{"maxent", 0u}}) {
		SCOPED_TRACE(type);
		Model m(type, trainutil::toy_patterns, trainutil::toy_data(60));
		m.opt.maxiter = 10;
		m.opt.online.averaging = avg;
		train_quiet(m, trn_ap);
		double te, se;
		tag_eval(m.mdl, m.dat, &te, &se);
		EXPECT_EQ(te, 0.0);
		EXPECT_EQ(se, 0.0);
	}
}

TEST(Online, MemmIsRefusedByTheDecodingRules) {
	Model m("memm", trainutil::toy_patterns, trainutil::toy_data(5));
	m.opt.algo = "pa";
	uit_run_t run{};
	m.lend(&run);
	try {
		trn_pa(m.mdl, &run);
		FAIL() << "no error";
	} catch (const tarvik_error &e) {
		EXPECT_EQ(e.text, "algorithm 'pa' not supported for training MEMM models");
	}
}

TEST(Online, SgdCalibratedFirstStep) {
	// One maxent sequence "ux A, uy B": at w = 0 the log-loss is 2 log 2 and its gradient
	// -1/2 on ux:A and uy:B, +1/2 on ux:B and uy:A. lambda = rho2 / S = 0.5. The first rate
	// tried, 1, lowers the sample's objective, and one candidate is all that is asked for;
	// the step then shrinks the weights by 1 - 0.5 and moves them by -1 times the gradient.
	for (uint32_t epochs = 1; epochs <= 2; epochs++) {
		SCOPED_TRACE(epochs);
		Model m("maxent", "", "ux A\nuy B\n\n");
		m.opt.maxiter = epochs;
		m.opt.rho2 = 0.5;
		m.opt.online.eta = 1.0;
		m.opt.online.candidates = 1;
		testing::internal::CaptureStderr();
		m.train(trn_l2sgd);
		const std::string err = testing::internal::GetCapturedStderr();
		EXPECT_NE(err.find("      best eta: 1\n"), std::string::npos) << err;
		// The second step, at rate 1 / (1 + 0.5) and gradient +-(1 - sigma(1)), shrinks the
		// weights of the first by 1 - 1/3.
		const double w = epochs == 1 ? 0.5 : 0.5 * 2.0 / 3.0 + 2.0 / 3.0 * (1.0 - 1.0 / (1.0 + exp(-1.0)));
		Named n{m};
		EXPECT_NEAR(n.at("ux:A"), w, 1e-12);
		EXPECT_NEAR(n.at("ux:B"), -w, 1e-12);
		EXPECT_NEAR(n.at("uy:A"), -w, 1e-12);
		EXPECT_NEAR(n.at("uy:B"), w, 1e-12);
		// The epoch's objective: the loss met by its step, plus rho2 / 2 |w|^2 = 0.25.
		if (epochs == 1)
			EXPECT_NE(err.find("[   1] obj=1.64 "), std::string::npos) << err;
	}
}

TEST(Online, ResumesWithinAnEpoch) {
	// A state of one perceptron update (w = d1) taken after the first sequence: the run goes
	// on with the second, which adds d2 counted once into the average of two sequences.
	char path[] = "/tmp/tarvik_posXXXXXX";
	const int fd = mkstemp(path);
	ASSERT_GE(fd, 0);
	Model m("crf", "", kTwo);
	const mdl_t *mdl = m.mdl;
	const uint32_t Y = mdl->nlbl, A = m.lbl("A"), B = m.lbl("B");
	const uint64_t uy = mdl->uoff[m.obs("uy")], b = mdl->boff[m.obs("b")];
	FILE *f = fdopen(fd, "w");
	fprintf(f, "#state#4#ap#%llu#1#1#0x0p+0#0x1p+0#4\n", (unsigned long long)mdl->nftr);
	fprintf(f, "%llu 0x1p+0 0x0p+0\n", (unsigned long long)(uy + B));
	fprintf(f, "%llu -0x1p+0 0x0p+0\n", (unsigned long long)(uy + A));
	fprintf(f, "%llu 0x1p+0 0x0p+0\n", (unsigned long long)(b + A * Y + B));
	fprintf(f, "%llu -0x1p+0 0x0p+0\n", (unsigned long long)(b + A * Y + A));
	fclose(f);
	m.opt.maxiter = 1;
	m.opt.rstate = path;
	train_quiet(m, trn_ap);
	unlink(path);
	const std::vector<double> w1 = after(1.0, 0.0), w2 = after(1.0, 1.0);
	std::vector<double> want(w1.size());
	for (size_t i = 0; i < want.size(); i++)
		want[i] = (w1[i] + w2[i]) / 2.0;
	expect_weights(m, want);
}

TEST(Online, RepeatableAndResumable) {
	// Three epochs in one run equal one, saved, then two resumed from the state; two runs
	// give the same bits.
	const std::string data = trainutil::toy_data(40);
	struct Algo {
		const char *name;
		void (*trainer)(mdl_t *, uit_run_t *);
	} algos[] = {{"ap", trn_ap}, {"pa", trn_pa}, {"arow", trn_arow}, {"l2sgd", trn_l2sgd}};
	for (const Algo &a : algos) {
		SCOPED_TRACE(a.name);
		std::vector<double> whole;
		for (int run = 0; run < 2; run++) {
			Model m("crf", trainutil::toy_patterns, data);
			m.opt.algo = a.name;
			m.opt.maxiter = 3;
			train_quiet(m, a.trainer);
			if (run == 0)
				whole = m.theta();
			else
				EXPECT_TRUE(trainutil::same_bits(whole, m.theta()));
		}
		char path[] = "/tmp/tarvik_onlXXXXXX";
		const int fd = mkstemp(path);
		ASSERT_GE(fd, 0);
		close(fd);
		{
			Model m("crf", trainutil::toy_patterns, data);
			m.opt.algo = a.name;
			m.opt.maxiter = 1;
			m.opt.sstate = path;
			train_quiet(m, a.trainer);
		}
		Model m("crf", trainutil::toy_patterns, data);
		m.opt.algo = a.name;
		m.opt.maxiter = 2;
		m.opt.rstate = path;
		train_quiet(m, a.trainer);
		unlink(path);
		EXPECT_TRUE(trainutil::same_bits(whole, m.theta()));
	}
}

} // namespace
