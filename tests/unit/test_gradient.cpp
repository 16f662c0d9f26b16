// Potentials and forward-backward, per-sequence objectives and their gradients, the atomic add
// and the full gradient with penalties, clipping, workers and interrupts.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <atomic>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "capture.h"
#include "decoder.h"
#include "gradient.h"
#include "trainrun.h"
#include "trainutil.h"
#include "vmath.h"

namespace {

using trainutil::Model;
using trainutil::same_bits;

// Labelled text over a small vocabulary: sequence s has length lens[s % lens.size()].
std::string random_data(uint32_t nseq, const std::vector<uint32_t> &lens, uint32_t seed) {
	static const char *words[] = {"a", "b", "c", "d", "e"};
	static const char *labels[] = {"A", "B", "C"};
	std::mt19937 rng(seed);
	std::string out;
	for (uint32_t s = 0; s < nseq; s++) {
		for (uint32_t t = 0; t < lens[s % lens.size()]; t++)
			out += std::string(words[rng() % 5]) + " " + labels[rng() % 3] + "\n";
		out += "\n";
	}
	return out;
}

// Every word once, so that each observation of the patterns below exists.
const std::string kAllWords = "a A\nb B\nc C\nd A\ne B\n\n";

// A unigram and a bigram pattern, plus one of both kinds, so that positions carry two bigram
// observations (the transition block "b" and a word-dependent one).
const char *kPatterns = "u:w=%x[0,0]\nu:p=%x[-1,0]\nb\n*:c=%x[0,0]\n";

// Uniform weights in (-1, 1); about a third of them exactly zero, so that some transitions have
// a bigram sum of exactly zero and drop out of the sparse list.
void randomize(mdl_t *mdl, uint32_t seed) {
	std::mt19937 rng(seed);
	std::uniform_real_distribution<double> w(-1.0, 1.0);
	for (uint64_t f = 0; f < mdl->nftr; f++)
		mdl->theta[f] = rng() % 3 == 0 ? 0.0 : w(rng);
}

using State = grd_st_ptr;

// Potentials and forward-backward of one sequence over the window [first, last].
State run_fwdbwd(mdl_t *mdl, const seq_t *seq, bool sparse, uint32_t first, uint32_t last) {
	opt_t *opt = const_cast<opt_t *>(mdl->opt);
	opt->sparse = sparse;
	State st(grd_stnew(mdl, nullptr));
	grd_stcheck(st.get(), seq->len);
	st->first = first;
	st->last = last;
	if (sparse) {
		grd_spdopsi(st.get(), seq);
		grd_spfwdbwd(st.get(), seq);
	} else {
		grd_fldopsi(st.get(), seq);
		grd_flfwdbwd(st.get(), seq);
	}
	return st;
}

// The vectorised exponential is exact to about 4e-9 (relative) for negative inputs, and the
// two forms exponentiate different sums (u + b against u and b apart).
void expect_close(double a, double b, const char *what, uint32_t t) {
	EXPECT_NEAR(a, b, 1e-8 * std::max(1.0, fabs(a))) << what << " at " << t;
}

TEST(ForwardBackward, DenseAndSparseAgree) {
	Model m("crf", kPatterns, random_data(6, {1, 2, 5, 8}, 11));
	randomize(m.mdl, 3);
	const uint32_t Y = m.mdl->nlbl;
	for (uint32_t s = 0; s < m.dat->nseq; s++) {
		const seq_t *seq = m.dat->seq[s];
		const uint32_t T = seq->len;
		State d = run_fwdbwd(m.mdl, seq, false, 0, T - 1);
		State p = run_fwdbwd(m.mdl, seq, true, 0, T - 1);
		for (uint32_t t = 0; t < T; t++) {
			for (uint32_t y = 0; y < Y; y++) {
				expect_close(d->alpha[t * Y + y], p->alpha[t * Y + y], "alpha", t);
				expect_close(d->beta[t * Y + y], p->beta[t * Y + y], "beta", t);
			}
			expect_close(d->scale[t], p->scale[t], "scale", t);
			expect_close(d->unorm[t], p->unorm[t], "unorm", t);
			expect_close(d->bnorm[t], p->bnorm[t], "bnorm", t);
		}
	}
}

// psi[t][yp][y] rebuilt from the sparse form: psiuni[t][y] * (1 + v) for a listed transition
// with value v, psiuni[t][y] otherwise.
double sparse_psi(const grd_st_t *st, uint64_t Y, uint64_t t, uint64_t yp, uint64_t y) {
	const uint32_t *idx = st->psiidx + t * Y;
	for (uint64_t n = y == 0 ? 0 : idx[y - 1]; n < idx[y]; n++)
		if (st->psiyp[st->psioff[t] + n] == yp)
			return st->psiuni[t * Y + y] * (1.0 + st->psi[st->psioff[t] + n]);
	return st->psiuni[t * Y + y];
}

// Label posteriors sum to 1 at every position, transition posteriors at every t >= 1, and the
// rows are normalized; dense and sparse alike.
TEST(ForwardBackward, PosteriorsSumToOne) {
	Model m("crf", kPatterns, random_data(4, {1, 3, 7}, 5));
	randomize(m.mdl, 9);
	const uint64_t Y = m.mdl->nlbl;
	for (bool sparse : {false, true}) {
		for (uint32_t s = 0; s < m.dat->nseq; s++) {
			const seq_t *seq = m.dat->seq[s];
			const uint32_t T = seq->len;
			State st = run_fwdbwd(m.mdl, seq, sparse, 0, T - 1);
			for (uint32_t t = 0; t < T; t++) {
				double sa = 0.0, sb = 0.0, sp = 0.0, sq = 0.0;
				for (uint64_t y = 0; y < Y; y++) {
					sa += st->alpha[t * Y + y];
					sb += st->beta[t * Y + y];
					sp += st->alpha[t * Y + y] * st->beta[t * Y + y] *
					      st->unorm[t];
				}
				for (uint64_t yp = 0; t > 0 && yp < Y; yp++) {
					for (uint64_t y = 0; y < Y; y++) {
						const double psi =
						    sparse ? sparse_psi(st.get(), Y, t, yp, y)
						           : st->psi[t * Y * Y + yp * Y + y];
						sq += st->alpha[(t - 1) * Y + yp] *
						      st->beta[t * Y + y] * psi * st->bnorm[t];
					}
				}
				SCOPED_TRACE(testing::Message()
				             << "sparse " << sparse << " t " << t);
				EXPECT_NEAR(sa, 1.0, 1e-12);
				EXPECT_NEAR(sb, 1.0, 1e-12);
				EXPECT_NEAR(sp, 1.0, 1e-12);
				EXPECT_NEAR(sq, t > 0 ? 1.0 : 0.0, 1e-12);
			}
		}
	}
}

// The window first=2, last=4 on a length-8 sequence: the rows it needs and the normalizers of
// positions 2..4 are exactly those of a full run.
TEST(ForwardBackward, WindowMatchesFullRun) {
	Model m("crf", kPatterns, random_data(1, {8}, 21));
	randomize(m.mdl, 4);
	const uint64_t Y = m.mdl->nlbl;
	const seq_t *seq = m.dat->seq[0];
	ASSERT_EQ(seq->len, 8u);
	for (bool sparse : {false, true}) {
		State full = run_fwdbwd(m.mdl, seq, sparse, 0, 7);
		State win = run_fwdbwd(m.mdl, seq, sparse, 2, 4);
		EXPECT_EQ(0, memcmp(full->alpha, win->alpha, 5 * Y * sizeof(double)));
		EXPECT_EQ(0, memcmp(full->scale, win->scale, 5 * sizeof(double)));
		EXPECT_EQ(0, memcmp(full->beta + 2 * Y, win->beta + 2 * Y, 6 * Y * sizeof(double)));
		EXPECT_EQ(0, memcmp(full->unorm + 2, win->unorm + 2, 3 * sizeof(double)));
		EXPECT_EQ(0, memcmp(full->bnorm + 2, win->bnorm + 2, 3 * sizeof(double)));
	}
}

// T = 1: no recursion step; alpha is the normalized unigram row and beta uniform.
TEST(ForwardBackward, SinglePosition) {
	Model m("crf", kPatterns, random_data(1, {1}, 2));
	randomize(m.mdl, 6);
	const uint32_t Y = m.mdl->nlbl;
	const seq_t *seq = m.dat->seq[0];
	for (bool sparse : {false, true}) {
		State st = run_fwdbwd(m.mdl, seq, sparse, 0, 0);
		for (uint32_t y = 0; y < Y; y++) {
			EXPECT_EQ(st->beta[y], 1.0 / Y);
			EXPECT_NEAR(st->unorm[0] * st->alpha[y] * st->beta[y], st->alpha[y], 1e-15);
		}
	}
}

// All bigram weights zero: no transition is listed and the forward rows are the normalized
// unigram potentials.
TEST(ForwardBackward, EmptySparseList) {
	Model m("crf", "u:w=%x[0,0]\nb\n", random_data(1, {6}, 8));
	randomize(m.mdl, 1);
	const uint64_t Y = m.mdl->nlbl;
	const uint64_t b = m.mdl->boff[m.obs("b")];
	for (uint64_t i = 0; i < Y * Y; i++)
		m.mdl->theta[b + i] = 0.0;
	const seq_t *seq = m.dat->seq[0];
	State st = run_fwdbwd(m.mdl, seq, true, 0, seq->len - 1);
	for (uint32_t t = 1; t < seq->len; t++) {
		EXPECT_EQ(st->psiidx[t * Y + Y - 1], 0u);
		double s = 0.0;
		for (uint64_t y = 0; y < Y; y++)
			s += st->psiuni[t * Y + y];
		for (uint64_t y = 0; y < Y; y++)
			EXPECT_NEAR(st->alpha[t * Y + y], st->psiuni[t * Y + y] / s, 1e-15);
	}
}

TEST(GradientState, BuffersGrowOnlyToTheLongestSequence) {
	Model m("crf", kPatterns, random_data(1, {3}, 1));
	for (bool sparse : {false, true}) {
		m.opt.sparse = sparse;
		State st(grd_stnew(m.mdl, nullptr));
		EXPECT_EQ(st->len, 0u);
		EXPECT_EQ(st->psi, nullptr);
		grd_stcheck(st.get(), 10);
		EXPECT_EQ(st->len, 10u);
		ASSERT_NE(st->psi, nullptr);
		EXPECT_EQ(st->psiuni != nullptr, sparse);
		EXPECT_EQ(st->psioff != nullptr, sparse);
		const double *psi = st->psi, *alpha = st->alpha, *bnorm = st->bnorm;
		grd_stcheck(st.get(), 5);
		EXPECT_EQ(st->len, 10u);
		EXPECT_EQ(st->psi, psi);
		EXPECT_EQ(st->alpha, alpha);
		EXPECT_EQ(st->bnorm, bnorm);
		grd_stcheck(st.get(), 12);
		EXPECT_EQ(st->len, 12u);
		grd_stcheck(st.get(), 0);
		EXPECT_EQ(st->len, 0u);
		EXPECT_EQ(st->psi, nullptr);
		EXPECT_EQ(st->alpha, nullptr);
		EXPECT_EQ(st->psiyp, nullptr);
		grd_stcheck(st.get(), 4);
		EXPECT_EQ(st->len, 4u);
		EXPECT_NE(st->psi, nullptr);
	}
	grd_stfree(grd_stnew(m.mdl, nullptr));
	grd_stfree(nullptr);
}

// T*Y*Y is formed in checked 64-bit arithmetic: too large a request ends the process instead of
// giving short buffers; so does a sparse list whose 32-bit offsets could not count it.
TEST(GradientStateDeathTest, TooLargeIsOutOfMemory) {
	opt_t opt = opt_defaults;
	mdl_t mdl{};
	mdl.opt = &opt;
	mdl.nlbl = 65536;
	EXPECT_EXIT(capture::as_command([&] {
		            {
			            grd_st_t *st = grd_stnew(&mdl, nullptr);
			            grd_stcheck(st, UINT32_MAX);
		            };
	            }),
	            ::testing::ExitedWithCode(1), "^error: out of memory\n$");
	opt.sparse = true;
	mdl.nlbl = 2;
	EXPECT_EXIT(capture::as_command([&] {
		            {
			            grd_st_t *st = grd_stnew(&mdl, nullptr);
			            grd_stcheck(st, UINT32_C(1) << 31);
		            };
	            }),
	            ::testing::ExitedWithCode(1), "^error: out of memory\n$");
}

// Sum of the losses of every training sequence, and its gradient, through grd_dospl.
double loss_and_grad(const Model &m, std::vector<double> *g) {
	mdl_t *mdl = m.mdl;
	std::vector<double> buf(mdl->nftr, 0.0);
	State st(grd_stnew(mdl, buf.data()));
	st->lloss = 0.0;
	for (uint32_t s = 0; s < m.dat->nseq; s++)
		grd_dospl(st.get(), m.dat->seq[s]);
	if (g)
		*g = buf;
	return st->lloss;
}

struct FdCase {
	const char *type;
	bool sparse;
	bool values;
};

// Gives every unigram occurrence of the training data a value, held in vals: one in four 1,
// one in eight 0, the others uniform in (-2, 2); all of them 1 with ones.
void attach_values(const Model &m, std::vector<double> &vals, uint32_t seed, bool ones = false) {
	const dat_t *dat = m.dat;
	uint64_t total = 0;
	for (uint32_t s = 0; s < dat->nseq; s++)
		for (uint32_t t = 0; t < dat->seq[s]->len; t++)
			total += dat->seq[s]->pos[t].ucnt;
	vals.assign(total, 1.0);
	std::mt19937 rng(seed);
	std::uniform_real_distribution<double> w(-2.0, 2.0);
	uint64_t at = 0;
	for (uint32_t s = 0; s < dat->nseq; s++) {
		for (uint32_t t = 0; t < dat->seq[s]->len; t++) {
			pos_t *pos = &dat->seq[s]->pos[t];
			pos->uval = vals.data() + at;
			for (uint32_t n = 0; n < pos->ucnt; n++, at++) {
				const uint32_t r = rng() % 8;
				if (!ones)
					vals[at] = r < 2 ? 1.0 : r == 2 ? 0.0 : w(rng);
			}
		}
	}
}

// Every gradient entry against a central finite difference of the loss, with and without
// values on the unigram occurrences.
TEST(SequenceGradient, MatchesFiniteDifferences) {
	const FdCase cases[] = {{"crf", false, false}, {"crf", true, false},
	                        {"maxent", false, false}, {"memm", false, false},
	                        {"crf", false, true},  {"crf", true, true},
	                        {"maxent", false, true}, {"memm", false, true}};
	for (const FdCase &c : cases) {
		SCOPED_TRACE(std::string(c.type) + (c.sparse ? " sparse" : "") +
		             (c.values ? " values" : ""));
		Model m(c.type, kPatterns, random_data(5, {1, 2, 4, 6}, 13));
		m.opt.sparse = c.sparse;
		randomize(m.mdl, 17);
		std::vector<double> vals;
		if (c.values)
			attach_values(m, vals, 19);
		std::vector<double> g;
		loss_and_grad(m, &g);
		const double h = 1e-6;
		uint64_t nonzero = 0;
		for (uint64_t f = 0; f < m.mdl->nftr; f++) {
			const double x = m.mdl->theta[f];
			m.mdl->theta[f] = x + h;
			const double lp = loss_and_grad(m, nullptr);
			m.mdl->theta[f] = x - h;
			const double lm = loss_and_grad(m, nullptr);
			m.mdl->theta[f] = x;
			EXPECT_NEAR(g[f], (lp - lm) / (2 * h), 1e-6) << "feature " << f;
			nonzero += g[f] != 0.0;
		}
		EXPECT_GT(nonzero, m.mdl->nftr / 3);
	}
}

// Values that are all 1 give the bits of data without values, for every model type.
TEST(SequenceGradient, ValuesOfOneAreThePlainSums) {
	for (const char *type : {"crf", "maxent", "memm"}) {
		for (bool sparse : {false, true}) {
			SCOPED_TRACE(std::string(type) + (sparse ? " sparse" : ""));
			Model m(type, kPatterns, random_data(6, {1, 3, 7}, 23));
			m.opt.sparse = sparse;
			randomize(m.mdl, 29);
			std::vector<double> g0, g1, vals;
			const double l0 = loss_and_grad(m, &g0);
			attach_values(m, vals, 31, true);
			const double l1 = loss_and_grad(m, &g1);
			EXPECT_EQ(l0, l1);
			EXPECT_TRUE(same_bits(g0, g1));
		}
	}
}

// With all weights zero every label sequence is equally likely.
TEST(SequenceGradient, ZeroWeightsGiveTLogY) {
	Model m("crf", kPatterns, random_data(4, {2, 3, 5, 9}, 3));
	const uint32_t Y = m.mdl->nlbl;
	ASSERT_EQ(Y, 3u);
	for (bool sparse : {false, true}) {
		m.opt.sparse = sparse;
		for (uint32_t s = 0; s < m.dat->nseq; s++) {
			const seq_t *seq = m.dat->seq[s];
			std::vector<double> g(m.mdl->nftr, 0.0);
			State st(grd_stnew(m.mdl, g.data()));
			st->lloss = 0.0;
			grd_dospl(st.get(), seq);
			EXPECT_NEAR(st->lloss, seq->len * log(3.0), 1e-12);
		}
	}
	Model me("maxent", "", "ux A\n\nuy B\n\nuz C\n\n");
	std::vector<double> g(me.mdl->nftr, 0.0);
	State st(grd_stnew(me.mdl, g.data()));
	st->lloss = 0.0;
	grd_dospl(st.get(), me.dat->seq[0]);
	EXPECT_EQ(st->lloss, log(3.0));
}

// Two labels, one observation with weights (0, 0), true label 0.
TEST(SequenceGradient, MaxentExample) {
	Model m("maxent", "", "ux A\n\nux B\n\n");
	ASSERT_EQ(m.mdl->nftr, 2u);
	std::vector<double> g(2, 0.0);
	State st(grd_stnew(m.mdl, g.data()));
	st->lloss = 0.0;
	grd_dospl(st.get(), m.dat->seq[0]);
	EXPECT_EQ(g[0], -0.5);
	EXPECT_EQ(g[1], 0.5);
	EXPECT_EQ(st->lloss, log(2.0));
}

// A CRF sequence of one position, or a model without bigram patterns, takes the
// maximum-entropy path; the CRF computation agrees with it.
TEST(SequenceGradient, MaxentPathForShortSequencesAndUnigramModels) {
	Model m("crf", kPatterns, random_data(1, {1}, 4));
	randomize(m.mdl, 2);
	const seq_t *seq = m.dat->seq[0];
	std::vector<double> g1(m.mdl->nftr, 0.0), g2(m.mdl->nftr, 0.0), g3(m.mdl->nftr, 0.0);
	State a(grd_stnew(m.mdl, g1.data())), b(grd_stnew(m.mdl, g2.data()));
	State c(grd_stnew(m.mdl, g3.data()));
	a->lloss = b->lloss = c->lloss = 0.0;
	grd_dospl(a.get(), seq);
	grd_stcheck(b.get(), 1);
	grd_domaxent(b.get(), seq);
	grd_stcheck(c.get(), 1);
	grd_docrf(c.get(), seq);
	EXPECT_EQ(a->lloss, b->lloss);
	EXPECT_TRUE(same_bits(g1, g2));
	EXPECT_NEAR(a->lloss, c->lloss, 1e-12);
	for (uint64_t f = 0; f < m.mdl->nftr; f++)
		EXPECT_NEAR(g1[f], g3[f], 1e-12) << f;

	Model u("crf", "u:w=%x[0,0]\nu:p=%x[-1,0]\n", random_data(3, {4}, 6));
	randomize(u.mdl, 8);
	std::vector<double> h1(u.mdl->nftr, 0.0), h2(u.mdl->nftr, 0.0);
	State d(grd_stnew(u.mdl, h1.data())), e(grd_stnew(u.mdl, h2.data()));
	d->lloss = e->lloss = 0.0;
	for (uint32_t s = 0; s < u.dat->nseq; s++) {
		grd_dospl(d.get(), u.dat->seq[s]);
		grd_stcheck(e.get(), u.dat->seq[s]->len);
		grd_domaxent(e.get(), u.dat->seq[s]);
	}
	EXPECT_EQ(d->lloss, e->lloss);
	EXPECT_TRUE(same_bits(h1, h2));
}

// Entries of features absent from the sequence keep their value, whatever the model type.
TEST(SequenceGradient, OnlyTheSequenceFeaturesAreTouched) {
	const std::string data = "a A\nb B\n\nc C\nd A\ne B\n\n";
	for (const char *type : {"crf", "maxent", "memm"}) {
		for (bool sparse : {false, true}) {
			SCOPED_TRACE(std::string(type) + (sparse ? " sparse" : ""));
			Model m(type, kPatterns, data);
			m.opt.sparse = sparse;
			randomize(m.mdl, 5);
			std::vector<double> g(m.mdl->nftr, 7.0);
			State st(grd_stnew(m.mdl, g.data()));
			const seq_t *seq = m.dat->seq[0];
			grd_dospl(st.get(), seq);
			std::vector<bool> used(m.mdl->nftr, false);
			const uint64_t Y = m.mdl->nlbl;
			for (uint32_t t = 0; t < seq->len; t++) {
				const pos_t *pos = &seq->pos[t];
				for (uint32_t n = 0; n < pos->ucnt; n++)
					for (uint64_t y = 0; y < Y; y++)
						used[m.mdl->uoff[pos->uobs[n]] + y] = true;
				for (uint32_t n = 0; n < pos->bcnt; n++)
					for (uint64_t i = 0; i < Y * Y; i++)
						used[m.mdl->boff[pos->bobs[n]] + i] = true;
			}
			uint64_t changed = 0;
			for (uint64_t f = 0; f < m.mdl->nftr; f++) {
				if (!used[f])
					EXPECT_EQ(g[f], 7.0) << "feature " << f;
				else
					changed += g[f] != 7.0;
			}
			EXPECT_GT(changed, 0u);
		}
	}
}

TEST(AtomicAdd, TwoThreadsLoseNothing) {
	double *v = xvm_new(1);
	*v = 0.0;
	auto add = [v] {
		for (int i = 0; i < 1000000; i++)
			atm_inc(v, 1.0);
	};
	std::thread a(add), b(add);
	a.join();
	b.join();
	EXPECT_EQ(*v, 2000000.0);
	xvm_free(v);
}

// One full evaluation with the model's current options.
double full_gradient(const Model &m, std::vector<double> &g,
                     const std::atomic<bool> *stop = nullptr) {
	mdl_t *mdl = m.mdl;
	double *buf = xvm_new(mdl->nftr);
	grd_ptr grd(grd_new(mdl, m.dat, buf));
	grd->stop = stop;
	const double fx = grd_gradient(grd.get());
	g.assign(buf, buf + mdl->nftr);
	grd.reset();
	xvm_free(buf);
	return fx;
}

// Without penalties the objective is the sum of the sequences' losses and g their gradient,
// bit for bit what a loop over grd_dospl gives with one worker.
// The full gradient skips unigram rows of +0 weights, which add nothing; rows of -0 and NaN
// are read. All model types, with some rows of each kind.
TEST(FullGradient, UnpenalizedIsTheDataTerm) {
	for (const char *type : {"crf", "maxent", "memm"}) {
		for (bool sparse : {false, true}) {
			SCOPED_TRACE(std::string(type) + (sparse ? " sparse" : ""));
			Model m(type, kPatterns, kAllWords + random_data(7, {1, 3, 6}, 31));
			randomize(m.mdl, 12);
			m.opt.rho1 = m.opt.rho2 = 0.0;
			m.opt.nthread = 1;
			m.opt.sparse = sparse;
			const uint32_t Y = m.mdl->nlbl;
			for (const char *o : {"u:w=a", "u:p=b", "*:c=c"})
				for (uint32_t y = 0; y < Y; y++)
					m.mdl->theta[m.mdl->uoff[m.obs(o)] + y] = 0.0;
			for (uint32_t y = 0; y < Y; y++)
				m.mdl->theta[m.mdl->uoff[m.obs("u:w=d")] + y] = -0.0;
			std::vector<double> g, want;
			const double fx = full_gradient(m, g);
			EXPECT_EQ(fx, loss_and_grad(m, &want));
			EXPECT_TRUE(same_bits(g, want));
			m.mdl->theta[m.mdl->uoff[m.obs("u:w=e")] + 1] = NAN;
			EXPECT_TRUE(isnan(full_gradient(m, g)));
		}
	}
}

// All weights zero: the penalties add nothing, the objective is sum T log Y.
TEST(FullGradient, ZeroWeights) {
	Model m("crf", kPatterns, random_data(5, {2, 4, 7}, 41));
	m.opt.rho1 = 0.5;
	m.opt.rho2 = 0.25;
	uint64_t T = 0;
	for (uint32_t s = 0; s < m.dat->nseq; s++)
		T += m.dat->seq[s]->len;
	std::vector<double> g;
	EXPECT_NEAR(full_gradient(m, g), T * log(3.0), 1e-10);
}

// x = 2 with rho1 = 0.5 and rho2 = 1 adds 2 to its gradient entry and 3 to the objective.
TEST(FullGradient, PenaltyExample) {
	Model m("crf", kPatterns, kAllWords + random_data(3, {3}, 2));
	const uint64_t f = m.mdl->uoff[m.obs("u:w=a")];
	m.mdl->theta[f] = 2.0;
	m.opt.rho1 = m.opt.rho2 = 0.0;
	std::vector<double> g0, g1;
	const double f0 = full_gradient(m, g0);
	m.opt.rho1 = 0.5;
	m.opt.rho2 = 1.0;
	const double f1 = full_gradient(m, g1);
	EXPECT_EQ(g1[f], g0[f] + 2.0);
	EXPECT_EQ(f1, f0 + 3.0);
	for (uint64_t i = 0; i < m.mdl->nftr; i++)
		if (i != f) {
			EXPECT_EQ(g1[i], g0[i]) << i;
		}
}

// --clip: a weight that is exactly zero, -0.0 included, gets a zero gradient; others keep theirs.
TEST(FullGradient, ClipZeroesTheGradientOfZeroWeights) {
	Model m("crf", kPatterns, kAllWords + random_data(4, {2, 5}, 7));
	randomize(m.mdl, 3);
	const uint64_t neg = m.mdl->uoff[m.obs("u:w=b")];
	m.mdl->theta[neg] = -0.0;
	m.opt.rho2 = 0.5;
	std::vector<double> g0, g1;
	full_gradient(m, g0);
	m.opt.lbfgs.clip = true;
	full_gradient(m, g1);
	uint64_t zeros = 0;
	for (uint64_t f = 0; f < m.mdl->nftr; f++) {
		if (m.mdl->theta[f] == 0.0) {
			zeros++;
			EXPECT_EQ(g1[f], 0.0) << f;
		} else {
			EXPECT_EQ(g1[f], g0[f]) << f;
		}
	}
	EXPECT_NE(g0[neg], 0.0);
	EXPECT_EQ(g1[neg], 0.0);
	EXPECT_GT(zeros, 1u);
}

// Several workers: one sequence goes to one worker, so the result is exactly the single-worker
// one; over many sequences only the order of additions changes.
TEST(FullGradient, WorkersAgreeWithOneWorker) {
	Model one("crf", kPatterns, random_data(1, {6}, 5));
	randomize(one.mdl, 6);
	one.opt.rho1 = 0.5;
	one.opt.rho2 = 0.125;
	std::vector<double> g1, g4;
	one.opt.nthread = 1;
	const double f1 = full_gradient(one, g1);
	one.opt.nthread = 4;
	const double f4 = full_gradient(one, g4);
	EXPECT_EQ(f1, f4);
	EXPECT_TRUE(same_bits(g1, g4));

	Model many("crf", kPatterns, random_data(40, {1, 3, 8, 12}, 9));
	randomize(many.mdl, 10);
	many.opt.jobsize = 3;
	std::vector<double> h1, h2;
	many.opt.nthread = 1;
	const double e1 = full_gradient(many, h1);
	many.opt.nthread = 2;
	// Twice, so that private vectors left from the first evaluation must have been cleared.
	double *buf = xvm_new(many.mdl->nftr);
	grd_ptr grd(grd_new(many.mdl, many.dat, buf));
	grd_gradient(grd.get());
	const double e2 = grd_gradient(grd.get());
	h2.assign(buf, buf + many.mdl->nftr);
	grd.reset();
	xvm_free(buf);
	EXPECT_NEAR(e1, e2, 1e-10 * e1);
	for (uint64_t f = 0; f < many.mdl->nftr; f++)
		EXPECT_NEAR(h1[f], h2[f], 1e-10) << f;
}

// Factored potentials exp(u) * exp(b) where every position after the first has the transition
// block alone: the objective and gradient of the exact exp(u + b) up to rounding. Where they do
// not apply (other bigram observations), or where u, b or u + b lies where the exponential
// clamps or overflows (exp(u) * exp(b) would not be exp(u + b) there), every sequence takes the
// exact path: the same bits.
struct SplitCase {
	const char *name;
	const char *pat;
	std::string data;
	double uni, big; // when not 0: the weight of "u:w=a" for label 0, every transition weight
	double rest;     // when not 0: every other unigram weight
	bool values;
	bool exact;
};

TEST(FullGradient, SplitExponentials) {
	const char *trans = "u:w=%x[0,0]\nu:p=%x[-1,0]\nb\n";
	const std::string late = "b A\na B\nc C\n\nc B\nd A\na A\ne C\n\n";
	const SplitCase cases[] = {
	    {"transition block", trans, random_data(20, {1, 2, 5, 9}, 51), 0, 0, 0, false, false},
	    {"with values", trans, random_data(20, {2, 5, 9}, 52), 0, 0, 0, true, false},
	    {"word bigrams", kPatterns, random_data(20, {2, 5, 9}, 53), 0, 0, 0, false, true},
	    {"exp(u) overflows", trans, late + late, 720.0, -30.0, 0, false, true},
	    {"exp(b) overflows", trans, late + late, -1.0, 710.0, -1.0, false, true},
	    {"u below the range", trans, late + late, -760.0, 30.0, 0, false, true},
	    {"u + b below the range", trans, late + late, -700.0, -20.0, 0, false, true}};
	for (const SplitCase &c : cases) {
		SCOPED_TRACE(c.name);
		Model m("crf", c.pat, c.data);
		randomize(m.mdl, 54);
		std::vector<double> vals;
		if (c.values)
			attach_values(m, vals, 55);
		if (c.rest != 0.0)
			for (uint64_t o = 0; o < m.mdl->nobs; o++)
				for (uint64_t y = 0; (m.mdl->kind[o] & 1) && y < m.mdl->nlbl; y++)
					m.mdl->theta[m.mdl->uoff[o] + y] = c.rest;
		if (c.uni != 0.0) {
			const uint64_t Y = m.mdl->nlbl, o = m.obs("u:w=a");
			m.mdl->theta[m.mdl->uoff[o]] = c.uni;
			for (uint64_t i = 0; i < Y * Y; i++)
				m.mdl->theta[m.mdl->boff[m.obs("b")] + i] = c.big;
		}
		m.opt.rho2 = 0.25;
		std::vector<double> exact, split;
		m.opt.splitexp = false;
		const double fe = full_gradient(m, exact);
		m.opt.splitexp = true;
		const double fs = full_gradient(m, split);
		ASSERT_TRUE(std::isfinite(fe));
		if (c.exact) {
			EXPECT_EQ(fe, fs);
			EXPECT_TRUE(same_bits(exact, split));
			continue;
		}
		// The vectorised exponential is exact to about 4e-9, and the two paths take it of
		// different numbers.
		EXPECT_NE(fe, fs); // else the factored path was not taken
		expect_close(fe, fs, "objective", 0);
		for (uint64_t f = 0; f < m.mdl->nftr; f++)
			expect_close(exact[f], split[f], "feature", (uint32_t)f);
	}
}

// Loss and gradient of the sequences lo..hi-1 alone, summed in order from zero.
double share_loss_and_grad(const Model &m, uint32_t lo, uint32_t hi, std::vector<double> &g) {
	mdl_t *mdl = m.mdl;
	g.assign(mdl->nftr, 0.0);
	State st(grd_stnew(mdl, g.data()));
	st->lloss = 0.0;
	for (uint32_t s = lo; s < hi; s++)
		grd_dospl(st.get(), m.dat->seq[s]);
	return st->lloss;
}

// With several workers, each sums a fixed share of the sequences, cut where the positions
// split evenly, and the shares are folded in worker order: the same bits on every run, however
// the jobs race. Twelve sequences of 1, 3, 8, 12 positions (72 in all) cut into shares of 36,
// or of 24 each.
TEST(FullGradient, WorkersSumFixedSharesInWorkerOrder) {
	struct Case {
		const char *type;
		bool sparse;
		uint32_t W;
		std::vector<uint32_t> bnd;
	};
	const Case cases[] = {{"crf", false, 2, {0, 7, 12}},  {"crf", false, 3, {0, 4, 8, 12}},
	                      {"crf", true, 3, {0, 4, 8, 12}}, {"memm", false, 3, {0, 4, 8, 12}},
	                      {"maxent", false, 2, {0, 7, 12}}};
	for (const Case &c : cases) {
		SCOPED_TRACE(std::string(c.type) + (c.sparse ? " sparse" : "") + " W=" + std::to_string(c.W));
		Model m(c.type, kPatterns, random_data(12, {1, 3, 8, 12}, 17));
		randomize(m.mdl, 19);
		m.opt.rho1 = 0.0;
		m.opt.rho2 = 0.125;
		m.opt.sparse = c.sparse;
		m.opt.jobsize = 1;
		std::vector<double> want(m.mdl->nftr), part;
		double fx = 0.0;
		for (uint32_t w = 0; w < c.W; w++) {
			const double l = share_loss_and_grad(m, c.bnd[w], c.bnd[w + 1], part);
			fx = w == 0 ? l : fx + l;
			for (uint64_t f = 0; f < m.mdl->nftr; f++)
				want[f] = w == 0 ? part[f] : want[f] + part[f];
		}
		double nl2 = 0.0;
		for (uint64_t f = 0; f < m.mdl->nftr; f++) {
			const double x = m.mdl->theta[f];
			want[f] = want[f] + 0.125 * x;
			nl2 += x * x;
		}
		fx = fx + (nl2 * 0.125 / 2.0 + 0.0);
		m.opt.nthread = c.W;
		for (int run = 0; run < 5; run++) {
			std::vector<double> g;
			EXPECT_EQ(full_gradient(m, g), fx) << run;
			EXPECT_TRUE(same_bits(g, want)) << run;
		}
	}
}

TEST(FullGradient, InterruptReturnsMinusOne) {
	Model m("crf", kPatterns, random_data(4, {3}, 1));
	for (uint32_t W : {1u, 2u}) {
		m.opt.nthread = W;
		std::vector<double> g;
		std::atomic<bool> stop{true};
		EXPECT_EQ(full_gradient(m, g, &stop), -1.0);
		stop = false;
		EXPECT_GT(full_gradient(m, g, &stop), 0.0);
	}
}

} // namespace

namespace {

struct EvalCase {
	const char *type;
	bool sparse;
	const char *pat;
	bool force = false, lblpost = false, splitexp = false;
};

// The evaluation the gradient workers make on request, beside the gradient.
struct Evaluated {
	double fx;
	std::vector<double> g;
	double te, se;
};

// The hook's counts, one set per worker.
void evaluate_hook(void *ud, uint32_t wid, const seq_t *seq, const double *psi) {
	eval_t *ev = static_cast<eval_t *>(ud) + wid;
	tag_evalseq(ev->mdl, seq, psi, ev);
}

Evaluated evaluated_gradient(const Model &m, bool evl) {
	mdl_t *mdl = m.mdl;
	double *buf = xvm_new(mdl->nftr);
	grd_ptr grd(grd_new(mdl, m.dat, buf));
	std::vector<eval_t> evs(mdl->opt->nthread, eval_t{mdl, m.dat, 0, 0, 0, 0});
	if (evl) {
		grd->hook = evaluate_hook;
		grd->hookud = evs.data();
	}
	Evaluated r;
	r.fx = grd_gradient(grd.get());
	r.g.assign(buf, buf + mdl->nftr);
	eval_t ev{mdl, m.dat, 0, 0, 0, 0};
	for (const eval_t &e : evs) {
		ev.tcnt += e.tcnt;
		ev.terr += e.terr;
		ev.scnt += e.scnt;
		ev.serr += e.serr;
	}
	r.te = 100.0 * ev.terr / ev.tcnt;
	r.se = 100.0 * ev.serr / ev.scnt;
	grd.reset();
	xvm_free(buf);
	return r;
}

// Through the hook, the workers decode every training sequence as tag_eval does, from the scores
// they form anyway where they can: the same error rates as tag_eval, and the same gradient as
// without the evaluation. Sequences of one position and unigram-only patterns take the
// maximum-entropy path; sparse CRFs, memms and the labelling options that change the scores
// (forced labels, posteriors) decode on their own.
TEST(FullGradient, EvaluatesTheTrainingSetAsTagEval) {
	const EvalCase cases[] = {{"crf", false, kPatterns},
	                          {"crf", true, kPatterns},
	                          {"crf", false, "u:w=%x[0,0]\nu:p=%x[-1,0]\n"},
	                          {"maxent", false, kPatterns},
	                          {"memm", false, kPatterns},
	                          {"crf", false, kPatterns, true, false},
	                          {"crf", false, kPatterns, false, true},
	                          {"crf", false, "u:w=%x[0,0]\nu:p=%x[-1,0]\nb\n", false, false, true}};
	for (const EvalCase &c : cases) {
		for (uint32_t W : {1u, 2u}) {
			SCOPED_TRACE(std::string(c.type) + (c.sparse ? " sparse " : " ") + c.pat +
			             (c.force ? " force" : "") + (c.lblpost ? " lblpost" : "") +
			             (c.splitexp ? " splitexp" : "") + " W=" + std::to_string(W));
			Model m(c.type, c.pat, random_data(30, {1, 2, 5, 9, 14}, 21));
			m.opt.sparse = c.sparse;
			m.opt.force = c.force;
			m.opt.lblpost = c.lblpost;
			m.opt.splitexp = c.splitexp;
			m.opt.nthread = W;
			m.opt.jobsize = 4;
			randomize(m.mdl, 22);
			const Evaluated with = evaluated_gradient(m, true);
			double te, se;
			tag_eval(m.mdl, m.dat, &te, &se);
			EXPECT_EQ(with.te, te);
			EXPECT_EQ(with.se, se);
			// Forced labels leave nothing to get wrong.
			EXPECT_EQ(te > 0.0, !c.force);
			EXPECT_LT(se, 100.0);
			if (W == 1) {
				const Evaluated without = evaluated_gradient(m, false);
				EXPECT_EQ(with.fx, without.fx);
				EXPECT_TRUE(same_bits(with.g, without.g));
			}
		}
	}
}

// The hook sees every training sequence exactly once per evaluation, on the thread of the
// worker it names, on whatever number of workers, and leaves the result alone.
struct HookSeen {
	const dat_t *dat;
	uint32_t W;
	std::vector<std::atomic<int>> calls;     // per sequence
	std::vector<std::atomic<uint64_t>> tids; // per worker: hash of its thread, 0 until seen
	std::atomic<int> bad{0};
	HookSeen(const dat_t *d, uint32_t w) : dat(d), W(w), calls(d->nseq), tids(w) {}
};

void hook_seen(void *ud, uint32_t wid, const seq_t *seq, const double *) {
	HookSeen *h = static_cast<HookSeen *>(ud);
	const uint64_t tid = std::hash<std::thread::id>()(std::this_thread::get_id()) | 1;
	uint64_t none = 0;
	if (wid >= h->W ||
	    (!h->tids[wid].compare_exchange_strong(none, tid) && none != tid))
		h->bad++;
	for (uint32_t s = 0; s < h->dat->nseq; s++)
		if (h->dat->seq[s] == seq)
			h->calls[s]++;
}

TEST(FullGradient, HookSeesEverySequenceOnce) {
	Model m("crf", kPatterns, random_data(12, {1, 2, 7}, 4));
	randomize(m.mdl, 8);
	m.opt.rho1 = 0.5;
	m.opt.rho2 = 0.25;
	for (uint32_t W : {1u, 2u, 3u}) {
		m.opt.nthread = W;
		double *buf = xvm_new(m.mdl->nftr);
		grd_ptr grd(grd_new(m.mdl, m.dat, buf));
		const double plain = grd_gradient(grd.get());
		const std::vector<double> g0(buf, buf + m.mdl->nftr);
		HookSeen seen(m.dat, W);
		grd->hook = hook_seen;
		grd->hookud = &seen;
		EXPECT_EQ(grd_gradient(grd.get()), plain) << W;
		EXPECT_TRUE(same_bits(std::vector<double>(buf, buf + m.mdl->nftr), g0)) << W;
		EXPECT_EQ(seen.bad.load(), 0) << W;
		for (uint32_t s = 0; s < m.dat->nseq; s++)
			EXPECT_EQ(seen.calls[s].load(), 1) << W << " " << s;
		grd.reset();
		xvm_free(buf);
	}
}

// The L-BFGS trainer takes its progress figures from the last gradient and step instead of a
// pass of its own: each run's last line holds what uit_progress would print for the final
// weights.
TEST(LbfgsReport, LineHoldsTheEvaluationOfTheFinalWeights) {
	for (uint32_t W : {1u, 2u}) {
		for (uint32_t iters : {1u, 2u, 5u}) {
			SCOPED_TRACE("W=" + std::to_string(W) + " iterations=" + std::to_string(iters));
			Model m("crf", kPatterns, kAllWords + random_data(25, {1, 3, 6, 10}, 51));
			m.opt.nthread = W;
			m.opt.jobsize = 3;
			m.opt.maxiter = iters;
			m.opt.rho1 = 0.05;
			testing::internal::CaptureStderr();
			m.train(trn_lbfgs);
			const std::string out = testing::internal::GetCapturedStderr();
			const size_t last = out.rfind("  [");
			ASSERT_NE(last, std::string::npos) << out;
			const size_t a = out.find(" act=", last), t = out.find(" time=", last);
			ASSERT_NE(t, std::string::npos) << out;
			double te, se;
			tag_eval(m.mdl, m.dat, &te, &se);
			unsigned long long act = 0;
			for (uint64_t f = 0; f < m.mdl->nftr; f++)
				act += !(m.mdl->theta[f] == 0.0);
			char want[128];
			snprintf(want, sizeof(want), " act=%-8llu err=%5.2f%%/%5.2f%%", act, te, se);
			EXPECT_EQ(out.substr(a, t - a), want);
			EXPECT_GT(act, 0u);
		}
	}
}

} // namespace
