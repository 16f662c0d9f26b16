// Score tables, Viterbi and n-best decoding, evaluation.
#include <gtest/gtest.h>

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "capture.h"
#include "decoder.h"
#include "reader.h"
#include "testutil.h"
#include "vmath.h"

namespace {

constexpr double kFiller = -1.7976931348623157e308;
constexpr double kInf = std::numeric_limits<double>::infinity();

// A model built in memory: unigram observations 0..nu-1 (Y weights each),
// then bigram observations nu..nu+nb-1 (Y*Y weights each).
struct Model {
	opt_t opt{};
	mdl_t mdl{};
	std::vector<double> theta;
	std::vector<uint64_t> uoff, boff;

	Model(uint32_t type, uint32_t Y, uint32_t nu, uint32_t nb) {
		opt.nbest = 1;
		opt.nthread = 1;
		opt.jobsize = 1;
		uoff.assign(nu + nb, 0);
		boff.assign(nu + nb, 0);
		uint64_t F = 0;
		for (uint32_t o = 0; o < nu; o++, F += Y)
			uoff[o] = F;
		for (uint32_t o = nu; o < nu + nb; o++, F += (uint64_t)Y * Y)
			boff[o] = F;
		theta.assign(F, 0.0);
		mdl.opt = &opt;
		mdl.type = type;
		mdl.nlbl = Y;
		mdl.nobs = nu + nb;
		mdl.nftr = F;
		mdl.uoff = uoff.data();
		mdl.boff = boff.data();
		mdl.theta = theta.data();
	}
	void randomize(std::mt19937 &rng) {
		std::uniform_real_distribution<double> w(-2.0, 2.0);
		for (double &v : theta)
			v = w(rng);
	}
};

// An encoded sequence built in memory: per position its unigram and bigram lists.
struct Seq {
	seq_t *s = nullptr;
	std::vector<uint64_t> raw;
	Seq(const std::vector<std::vector<uint64_t>> &uni,
	    const std::vector<std::vector<uint64_t>> &big) {
		const uint32_t T = (uint32_t)uni.size();
		s = static_cast<seq_t *>(calloc(1, sizeof(seq_t) + T * sizeof(pos_t)));
		s->len = T;
		for (uint32_t t = 0; t < T; t++) {
			raw.insert(raw.end(), uni[t].begin(), uni[t].end());
			raw.insert(raw.end(), big[t].begin(), big[t].end());
		}
		uint64_t at = 0;
		for (uint32_t t = 0; t < T; t++) {
			pos_t &p = s->pos[t];
			p.lbl = LBL_NONE;
			p.ucnt = (uint32_t)uni[t].size();
			p.uobs = raw.data() + at;
			at += p.ucnt;
			p.bcnt = (uint32_t)big[t].size();
			p.bobs = raw.data() + at;
			at += p.bcnt;
		}
		s->raw = raw.data();
	}
	Seq(const Seq &) = delete;
	~Seq() {
		free(s);
	}
};

// A random sequence of T positions over the observations of a Model(.., nu, nb).
Seq random_seq(std::mt19937 &rng, uint32_t T, uint32_t nu, uint32_t nb) {
	std::vector<std::vector<uint64_t>> uni(T), big(T);
	for (uint32_t t = 0; t < T; t++) {
		uint32_t cu = 1 + rng() % 2;
		for (uint32_t i = 0; i < cu; i++)
			uni[t].push_back(rng() % nu);
		if (nb != 0)
			big[t].push_back(nu + rng() % nb);
	}
	return Seq(uni, big);
}

struct Table {
	double *p;
	explicit Table(uint64_t n) : p(xvm_new(n)) {}
	~Table() {
		xvm_free(p);
	}
};

using Path = std::vector<uint32_t>;

// Every label sequence of length T over Y labels, in lexicographic order.
std::vector<Path> all_paths(uint32_t Y, uint32_t T) {
	std::vector<Path> res;
	Path p(T, 0);
	for (;;) {
		res.push_back(p);
		uint32_t t = T;
		while (t > 0 && ++p[t - 1] == Y)
			p[--t] = 0;
		if (t == 0)
			return res;
	}
}

// Score of a path through the table, combined in position order.
double path_score(const double *psi, uint32_t Y, const Path &p, int op) {
	double s = psi[p[0]];
	for (size_t t = 1; t < p.size(); t++) {
		double e = psi[t * Y * Y + p[t - 1] * Y + p[t]];
		s = op ? s * e : s + e;
	}
	return s;
}

// Table of the scoring mode the decoders pick, built through the public producers.
int build_table(mdl_t *m, const seq_t *s, double *psi) {
	int op = m->type == 1      ? tag_memmsc(m, s, psi)
	         : m->opt->lblpost ? tag_postsc(m, s, psi)
	                           : tag_expsc(m, s, psi);
	if (m->opt->force)
		tag_forced(m, s, psi, op);
	return op;
}

struct Mode {
	const char *name;
	uint32_t type;
	bool post;
	bool sparse;
};
const Mode kModes[] = {
    {"crf-expsc", 2, false, false}, {"maxent-expsc", 0, false, false},  {"memm", 1, false, false},
    {"crf-post", 2, true, false},   {"crf-post-sparse", 2, true, true},
};

// Viterbi and n-best against enumeration of every path through the score table,
// for every scoring mode, on random tiny models (Y <= 3, T <= 4).
TEST(Decoder, ViterbiAndNbestMatchEnumeration) {
	std::mt19937 rng(7);
	for (const Mode &mode : kModes) {
		for (uint32_t Y = 1; Y <= 3; Y++) {
			for (uint32_t T = 1; T <= 4; T++) {
				SCOPED_TRACE(std::string(mode.name) + " Y=" + std::to_string(Y) +
				             " T=" + std::to_string(T));
				Model m(mode.type, Y, 3, 2);
				m.opt.lblpost = mode.post;
				m.opt.sparse = mode.sparse;
				m.randomize(rng);
				Seq s = random_seq(rng, T, 3, 2);
				Table psi((uint64_t)T * Y * Y);
				int op = build_table(&m.mdl, s.s, psi.p);
				EXPECT_EQ(op, mode.type == 1 || mode.post ? 1 : 0);

				std::vector<Path> paths = all_paths(Y, T);
				std::vector<std::pair<double, size_t>> ranked;
				for (size_t i = 0; i < paths.size(); i++)
					ranked.push_back({path_score(psi.p, Y, paths[i], op), i});
				std::stable_sort(
				    ranked.begin(), ranked.end(),
				    [](auto &a, auto &b) { return a.first > b.first; });

				Path out(T);
				std::vector<double> psc(T);
				double sc = 0;
				tag_viterbi(&m.mdl, s.s, out.data(), &sc, psc.data());
				EXPECT_EQ(out, paths[ranked[0].second]);
				EXPECT_EQ(sc, ranked[0].first);
				for (uint32_t t = 0; t < T; t++)
					EXPECT_EQ(
					    psc[t],
					    psi.p[t * Y * Y + (t ? out[t - 1] : 0) * Y + out[t]]);

				const uint32_t N = std::min<uint32_t>(5, (uint32_t)paths.size());
				std::vector<uint32_t> nout((size_t)T * N);
				std::vector<double> nsc(N), npsc((size_t)T * N);
				tag_nbviterbi(&m.mdl, s.s, N, nout.data(), nsc.data(), npsc.data());
				for (uint32_t n = 0; n < N; n++) {
					Path p(T);
					for (uint32_t t = 0; t < T; t++)
						p[t] = nout[t * N + n];
					EXPECT_EQ(p, paths[ranked[n].second]) << "path " << n;
					EXPECT_EQ(nsc[n], ranked[n].first) << "path " << n;
					for (uint32_t t = 0; t < T; t++)
						EXPECT_EQ(npsc[t * N + n],
						          psi.p[t * Y * Y + (t ? p[t - 1] : 0) * Y +
						                p[t]]);
				}
			}
		}
	}
}

// The producers against their formulas computed independently.
TEST(Decoder, ProducersFollowTheirFormulas) {
	std::mt19937 rng(11);
	const uint32_t Y = 3, T = 4;
	Model m(2, Y, 3, 2);
	m.randomize(rng);
	Seq s = random_seq(rng, T, 3, 2);
	const double *th = m.theta.data();
	auto lin = [&](uint32_t t, uint32_t yp, uint32_t y) {
		const pos_t &p = s.s->pos[t];
		double u = 0.0, b = 0.0;
		for (uint32_t n = 0; n < p.ucnt; n++)
			u += th[m.uoff[p.uobs[n]] + y];
		if (t == 0)
			return u;
		for (uint32_t n = 0; n < p.bcnt; n++)
			b += th[m.boff[p.bobs[n]] + yp * Y + y];
		return u + b;
	};
	Table psi(T * Y * Y);
	ASSERT_EQ(tag_expsc(&m.mdl, s.s, psi.p), 0);
	for (uint32_t t = 0; t < T; t++)
		for (uint32_t yp = 0; yp < Y; yp++)
			for (uint32_t y = 0; y < Y; y++)
				EXPECT_EQ(psi.p[t * Y * Y + yp * Y + y], lin(t, yp, y));

	ASSERT_EQ(tag_memmsc(&m.mdl, s.s, psi.p), 1);
	for (uint32_t t = 0; t < T; t++)
		for (uint32_t yp = 0; yp < Y; yp++) {
			double z = 0;
			for (uint32_t y = 0; y < Y; y++)
				z += exp(lin(t, yp, y));
			for (uint32_t y = 0; y < Y; y++)
				EXPECT_NEAR(psi.p[t * Y * Y + yp * Y + y], exp(lin(t, yp, y)) / z,
				            1e-8);
		}

	// Posterior marginals by enumerating the CRF distribution.
	std::vector<double> marg(T * Y, 0.0);
	double Z = 0;
	for (const Path &p : all_paths(Y, T)) {
		double s0 = 0;
		for (uint32_t t = 0; t < T; t++)
			s0 += lin(t, t ? p[t - 1] : 0, p[t]);
		Z += exp(s0);
		for (uint32_t t = 0; t < T; t++)
			marg[t * Y + p[t]] += exp(s0);
	}
	for (bool sparse : {false, true}) {
		m.opt.sparse = sparse;
		ASSERT_EQ(tag_postsc(&m.mdl, s.s, psi.p), 1);
		for (uint32_t t = 0; t < T; t++) {
			double sum = 0;
			for (uint32_t y = 0; y < Y; y++) {
				sum += psi.p[t * Y * Y + y];
				EXPECT_NEAR(psi.p[t * Y * Y + y], marg[t * Y + y] / Z, 1e-7);
			}
			EXPECT_NEAR(sum, 1.0, 1e-12);
		}
	}
	// Every producer leaves the rows of position 0 identical.
	for (int which = 0; which < 3; which++) {
		which == 0   ? tag_expsc(&m.mdl, s.s, psi.p)
		: which == 1 ? tag_memmsc(&m.mdl, s.s, psi.p)
		             : tag_postsc(&m.mdl, s.s, psi.p);
		for (uint32_t yp = 1; yp < Y; yp++)
			EXPECT_EQ(0, memcmp(psi.p, psi.p + yp * Y, Y * sizeof(double))) << which;
	}
}

// A memm model is scored with its local probabilities even when posteriors are asked for.
TEST(Decoder, MemmIgnoresPosteriorScoring) {
	std::mt19937 rng(3);
	Model m(1, 3, 3, 2);
	m.randomize(rng);
	Seq s = random_seq(rng, 4, 3, 2);
	Table memm(4 * 9);
	tag_memmsc(&m.mdl, s.s, memm.p);
	m.opt.lblpost = true;
	Path out(4);
	std::vector<double> psc(4);
	double sc;
	tag_viterbi(&m.mdl, s.s, out.data(), &sc, psc.data());
	for (uint32_t t = 0; t < 4; t++)
		EXPECT_EQ(psc[t], memm.p[t * 9 + (t ? out[t - 1] : 0) * 3 + out[t]]);
	EXPECT_EQ(sc, path_score(memm.p, 3, out, 1));
}

// Marginals of every label: crf against enumeration of its distribution, each row summing
// to 1 and led by the label of the posterior decoding; memm the local distribution after the
// path's previous label; maxent the softmax of the unigram sums, which its posterior
// decoding follows too.
TEST(Decoder, MarginalsOfEveryModelType) {
	std::mt19937 rng(13);
	const uint32_t Y = 3;
	for (uint32_t type : {0u, 1u, 2u}) {
		for (uint32_t T : {1u, 2u, 4u}) {
			Model m(type, Y, 3, 2);
			m.randomize(rng);
			// Training leaves the bigram weights of a maxent model at 0.
			if (type == 0)
				std::fill(m.theta.begin() + m.boff[3], m.theta.end(), 0.0);
			Seq s = random_seq(rng, T, 3, 2);
			const std::string what =
			    "type " + std::to_string(type) + " T " + std::to_string(T);
			Path out(T);
			m.opt.lblpost = true;
			tag_viterbi(&m.mdl, s.s, out.data(), nullptr, nullptr);
			m.opt.lblpost = false;
			std::vector<double> marg(T * Y, -1.0);
			tag_marginals(&m.mdl, s.s, out.data(), marg.data());
			std::vector<double> want(T * Y, 0.0);
			Table psi(T * Y * Y);
			if (type == 2) {
				tag_expsc(&m.mdl, s.s, psi.p);
				double Z = 0;
				for (const Path &p : all_paths(Y, T)) {
					const double e = exp(path_score(psi.p, Y, p, 0));
					Z += e;
					for (uint32_t t = 0; t < T; t++)
						want[t * Y + p[t]] += e;
				}
				for (double &w : want)
					w /= Z;
			} else if (type == 1) {
				tag_memmsc(&m.mdl, s.s, psi.p);
				for (uint32_t t = 0; t < T; t++)
					for (uint32_t y = 0; y < Y; y++)
						want[t * Y + y] =
						    psi.p[t * Y * Y + (t ? out[t - 1] : 0) * Y + y];
			} else {
				for (uint32_t t = 0; t < T; t++) {
					const pos_t &p = s.s->pos[t];
					double z = 0;
					for (uint32_t y = 0; y < Y; y++) {
						double u = 0;
						for (uint32_t n = 0; n < p.ucnt; n++)
							u += m.theta[m.uoff[p.uobs[n]] + y];
						want[t * Y + y] = exp(u);
						z += exp(u);
					}
					for (uint32_t y = 0; y < Y; y++)
						want[t * Y + y] /= z;
				}
			}
			for (uint32_t t = 0; t < T; t++) {
				double sum = 0;
				uint32_t best = 0;
				for (uint32_t y = 0; y < Y; y++) {
					EXPECT_NEAR(marg[t * Y + y], want[t * Y + y], 1e-9) << what;
					sum += marg[t * Y + y];
					if (marg[t * Y + y] > marg[t * Y + best])
						best = y;
				}
				EXPECT_NEAR(sum, 1.0, 1e-9) << what;
				if (type != 1) {
					EXPECT_EQ(best, out[t]) << what << " t " << t;
				}
			}
		}
	}
}

// Forced decoding: the table excludes other labels; the best completion is found.
TEST(Decoder, ForcedDecoding) {
	std::mt19937 rng(5);
	const uint32_t Y = 3, T = 4;
	for (uint32_t type : {2u, 1u}) {
		SCOPED_TRACE(type);
		Model m(type, Y, 3, 2);
		m.randomize(rng);
		Seq s = random_seq(rng, T, 3, 2);
		// Labels at 0 and 2; 1 and 3 stay free.
		s.s->pos[0].lbl = 2;
		s.s->pos[2].lbl = 1;
		m.opt.force = true;
		Table psi(T * Y * Y);
		int op = build_table(&m.mdl, s.s, psi.p);
		const double v = op ? 0.0 : -kInf;
		for (uint32_t yp = 0; yp < Y; yp++)
			for (uint32_t y = 0; y < Y; y++) {
				if (y != 2) {
					EXPECT_EQ(psi.p[yp * Y + y], v);
					EXPECT_EQ(psi.p[Y * Y + y * Y + yp], v);
				}
				if (y != 1) {
					EXPECT_EQ(psi.p[2 * Y * Y + yp * Y + y], v);
					EXPECT_EQ(psi.p[3 * Y * Y + y * Y + yp], v);
				}
			}
		double best = -kInf;
		Path bp;
		for (const Path &p : all_paths(Y, T)) {
			if (p[0] != 2 || p[2] != 1)
				continue;
			double sc = path_score(psi.p, Y, p, op);
			if (sc > best) {
				best = sc;
				bp = p;
			}
		}
		Path out(T);
		double sc;
		tag_viterbi(&m.mdl, s.s, out.data(), &sc, nullptr);
		EXPECT_EQ(out, bp);
		EXPECT_EQ(sc, best);
	}
}

TEST(Decoder, ForcedSinglePositionAndUnknownLabel) {
	Model m(2, 3, 1, 0);
	m.theta = {3.0, 2.0, 1.0};
	m.mdl.theta = m.theta.data();
	m.opt.force = true;
	Seq s({{0}}, {{}});
	s.s->pos[0].lbl = 1;
	uint32_t out;
	double sc;
	tag_viterbi(&m.mdl, s.s, &out, &sc, nullptr);
	EXPECT_EQ(out, 1u);
	EXPECT_EQ(sc, 2.0);
	s.s->pos[0].lbl = LBL_NONE;
	tag_viterbi(&m.mdl, s.s, &out, &sc, nullptr);
	EXPECT_EQ(out, 0u);
	EXPECT_EQ(sc, 3.0);
}

// N above the number of label sequences: surplus paths carry filler scores.
TEST(Decoder, NbestFillerAdditive) {
	Model m(2, 2, 1, 0);
	m.theta = {0.5, 0.2};
	m.mdl.theta = m.theta.data();
	Seq s({{0}}, {{}});
	uint32_t out[4];
	double sc[4], psc[4];
	tag_nbviterbi(&m.mdl, s.s, 4, out, sc, psc);
	EXPECT_EQ(std::vector<uint32_t>(out, out + 4), (std::vector<uint32_t>{0, 1, 0, 0}));
	EXPECT_EQ(std::vector<double>(sc, sc + 4),
	          (std::vector<double>{0.5, 0.2, kFiller, kFiller}));
	EXPECT_EQ(std::vector<double>(psc, psc + 4), (std::vector<double>{0.5, 0.2, 0.5, 0.5}));

	// Two positions: filler plus a small score stays exactly the filler.
	Seq s2({{0}, {0}}, {{}, {}});
	uint32_t out2[2 * 6];
	double sc2[6];
	tag_nbviterbi(&m.mdl, s2.s, 6, out2, sc2, nullptr);
	EXPECT_EQ(std::vector<double>(sc2, sc2 + 6),
	          (std::vector<double>{1.0, 0.7, 0.7, 0.4, kFiller, kFiller}));
}

TEST(Decoder, NbestFillerMultiplicative) {
	std::mt19937 rng(9);
	Model m(1, 2, 2, 1);
	m.randomize(rng);
	Seq s = random_seq(rng, 2, 2, 1);
	Table psi(2 * 4);
	tag_memmsc(&m.mdl, s.s, psi.p);
	std::vector<double> ref;
	for (const Path &p : all_paths(2, 2))
		ref.push_back(path_score(psi.p, 2, p, 1));
	std::sort(ref.rbegin(), ref.rend());
	uint32_t out[2 * 6];
	double sc[6], psc[2 * 6];
	tag_nbviterbi(&m.mdl, s.s, 6, out, sc, psc);
	for (int n = 0; n < 4; n++) {
		EXPECT_EQ(sc[n], ref[n]);
		EXPECT_GT(sc[n], 0.0);
	}
	// Surplus paths start from a filler slot: the filler times their last entry.
	for (int n = 4; n < 6; n++) {
		EXPECT_EQ(sc[n], kFiller * psc[6 + n]) << n;
		EXPECT_LT(sc[n], 0.0);
	}
	// A single position keeps the filler itself.
	Seq s1 = random_seq(rng, 1, 2, 1);
	uint32_t out1[3];
	double sc1[3];
	tag_nbviterbi(&m.mdl, s1.s, 3, out1, sc1, nullptr);
	EXPECT_EQ(sc1[2], kFiller);
	EXPECT_DOUBLE_EQ(sc1[0] + sc1[1], 1.0);
}

// The n-best decoder as its definition states it: for every candidate a scan of the N
// kept slots for the smallest one, then N passes that each take the first largest final
// score and overwrite it with the filler.
struct NbestRef {
	std::vector<uint32_t> out;
	std::vector<double> sc, psc;
	NbestRef(const double *psi, uint32_t T, uint32_t Y, uint32_t N, int op) {
		const uint64_t YN = (uint64_t)Y * N;
		std::vector<double> cur(YN, kFiller), old(YN), lst(YN);
		std::vector<uint32_t> back((uint64_t)T * YN);
		for (uint32_t y = 0; y < Y; y++)
			cur[(uint64_t)y * N] = psi[y];
		for (uint32_t t = 1; t < T; t++) {
			old = cur;
			for (uint32_t y = 0; y < Y; y++) {
				for (uint64_t yp = 0; yp < Y; yp++)
					for (uint64_t k = 0; k < N; k++) {
						const double e = psi[(uint64_t)t * Y * Y + yp * Y + y];
						const double o = old[yp * N + k];
						lst[yp * N + k] = op ? o * e : o + e;
					}
				uint32_t *bk = &back[t * YN + (uint64_t)y * N];
				for (uint32_t k = 0; k < N; k++)
					bk[k] = k;
				for (uint64_t i = N; i < YN; i++) {
					uint32_t idx = 0;
					for (uint32_t k = 1; k < N; k++)
						if (lst[bk[idx]] > lst[bk[k]])
							idx = k;
					if (lst[i] > lst[bk[idx]])
						bk[idx] = (uint32_t)i;
				}
				for (uint32_t k = 0; k < N; k++)
					cur[(uint64_t)y * N + k] = lst[bk[k]];
			}
		}
		out.resize((uint64_t)T * N);
		sc.resize(N);
		psc.resize((uint64_t)T * N);
		for (uint32_t n = 0; n < N; n++) {
			uint64_t bst = 0;
			for (uint64_t d = 1; d < YN; d++)
				if (cur[d] > cur[bst])
					bst = d;
			sc[n] = cur[bst];
			cur[bst] = kFiller;
			for (uint32_t t = T; t > 0; t--) {
				const uint64_t yp = t > 1 ? back[(t - 1) * YN + bst] / N : 0;
				const uint64_t y = bst / N;
				out[(uint64_t)(t - 1) * N + n] = (uint32_t)y;
				psc[(uint64_t)(t - 1) * N + n] = psi[(t - 1) * (uint64_t)Y * Y + yp * Y + y];
				if (t > 1)
					bst = back[(t - 1) * YN + bst];
			}
		}
	}
};

uint64_t bits_of(double v) {
	uint64_t b;
	memcpy(&b, &v, sizeof(b));
	return b;
}

// Scores drawn from a few whole numbers tie everywhere, so the kept slots, their order
// and the order of equal paths all show; -inf and NaN weights give cells that are empty
// or that compare as no order. Paths, scores and entries must match bit for bit.
TEST(Decoder, NbestMatchesItsDefinitionOnTies) {
	std::mt19937 rng(15);
	const double nan = std::numeric_limits<double>::quiet_NaN();
	const std::vector<std::vector<double>> weights = {
	    {-1.0, 0.0, 1.0, 2.0}, {-1.0, 0.0, 1.0, -kInf}, {0.0, 1.0, nan}, {-0.0, 0.0, 0.5}};
	int cases = 0;
	for (uint32_t type : {2u, 1u}) {
		for (const auto &ws : weights) {
			for (uint32_t Y = 1; Y <= 4; Y++) {
				for (uint32_t T = 1; T <= 4; T++) {
					for (uint32_t N : {2u, 3u, 5u, 8u, 17u, 40u}) {
						Model m(type, Y, 2, 1);
						for (double &v : m.theta)
							v = ws[rng() % ws.size()];
						Seq s = random_seq(rng, T, 2, 1);
						Table psi((uint64_t)T * Y * Y);
						const int op = build_table(&m.mdl, s.s, psi.p);
						NbestRef ref(psi.p, T, Y, N, op);
						std::vector<uint32_t> out((uint64_t)T * N);
						std::vector<double> sc(N), psc((uint64_t)T * N);
						tag_nbviterbi(&m.mdl, s.s, N, out.data(), sc.data(), psc.data());
						const std::string at = "type=" + std::to_string(type) +
						                       " Y=" + std::to_string(Y) +
						                       " T=" + std::to_string(T) +
						                       " N=" + std::to_string(N);
						ASSERT_EQ(out, ref.out) << at;
						for (uint32_t n = 0; n < N; n++)
							ASSERT_EQ(bits_of(sc[n]), bits_of(ref.sc[n])) << at << " n=" << n;
						for (uint64_t i = 0; i < psc.size(); i++)
							ASSERT_EQ(bits_of(psc[i]), bits_of(ref.psc[i])) << at << " i=" << i;
						cases++;
					}
				}
			}
		}
	}
	EXPECT_EQ(cases, 2 * 4 * 4 * 4 * 6);
}

// Equal scores: Viterbi keeps the lowest labels; n-best orders by final label, then slot.
TEST(Decoder, TieBreaks) {
	Model m(2, 3, 1, 1);
	Seq s({{0}, {0}}, {{1}, {1}});
	uint32_t out[2];
	double sc;
	tag_viterbi(&m.mdl, s.s, out, &sc, nullptr);
	EXPECT_EQ(out[0], 0u);
	EXPECT_EQ(out[1], 0u);
	EXPECT_EQ(sc, 0.0);
	const uint32_t N = 9;
	uint32_t nout[2 * N];
	double nsc[N];
	tag_nbviterbi(&m.mdl, s.s, N, nout, nsc, nullptr);
	std::vector<Path> got;
	for (uint32_t n = 0; n < N; n++) {
		got.push_back({nout[n], nout[N + n]});
		EXPECT_EQ(nsc[n], 0.0);
	}
	std::vector<Path> want = {{0, 0}, {1, 0}, {2, 0}, {0, 1}, {1, 1},
	                          {2, 1}, {0, 2}, {1, 2}, {2, 2}};
	EXPECT_EQ(got, want);
}

// A NaN candidate never wins; a cell whose candidates are all -inf or NaN gets -inf
// and back-pointer 0.
TEST(Decoder, SpecialValues) {
	Model m(2, 2, 3, 0);
	m.theta = {0.0, 0.0, NAN, 1.0, -kInf, -kInf};
	m.mdl.theta = m.theta.data();
	uint32_t out[2];
	double sc, psc[2];
	Seq s({{0}, {1}}, {{}, {}});
	tag_viterbi(&m.mdl, s.s, out, &sc, psc);
	EXPECT_EQ(out[0], 0u);
	EXPECT_EQ(out[1], 1u);
	EXPECT_EQ(sc, 1.0);
	Seq s2({{2}, {1}}, {{}, {}});
	tag_viterbi(&m.mdl, s2.s, out, &sc, psc);
	EXPECT_EQ(out[0], 0u);
	EXPECT_EQ(out[1], 0u);
	EXPECT_EQ(sc, -kInf);
	EXPECT_TRUE(std::isnan(psc[1]));
}

// The decoder as its definition states it: for every cell the candidates in
// increasing yp, replacing the best only on a strictly greater value from -inf;
// the final label likewise from label 0.
struct ViterbiRef {
	Path out;
	double sc;
	std::vector<double> psc;
	ViterbiRef(const double *psi, uint32_t T, uint32_t Y, int op) : out(T), psc(T) {
		std::vector<double> cur(psi, psi + Y), old(Y);
		std::vector<uint32_t> back((uint64_t)T * Y, 0);
		for (uint32_t t = 1; t < T; t++) {
			old = cur;
			for (uint32_t y = 0; y < Y; y++) {
				double best = -kInf;
				uint32_t idx = 0;
				for (uint32_t yp = 0; yp < Y; yp++) {
					const double e = psi[(uint64_t)t * Y * Y + yp * Y + y];
					const double val = op ? old[yp] * e : old[yp] + e;
					if (val > best) {
						best = val;
						idx = yp;
					}
				}
				back[(uint64_t)t * Y + y] = idx;
				cur[y] = best;
			}
		}
		uint32_t b = 0;
		for (uint32_t y = 1; y < Y; y++)
			if (cur[y] > cur[b])
				b = y;
		sc = cur[b];
		for (uint32_t t = T; t > 0; t--) {
			const uint32_t yp = t > 1 ? back[(uint64_t)(t - 1) * Y + b] : 0;
			out[t - 1] = b;
			psc[t - 1] = psi[(uint64_t)(t - 1) * Y * Y + yp * Y + b];
			b = yp;
		}
	}
};

// Equal scores and special values through every decoder path. Each row gives the
// plain scores of a sequence (the Y scores of position 0, then a Y*Y block
// [yp][y] per later position) and the path and score the additive Viterbi must
// find; each column turns them into its own table (as is, into MEMM or
// posterior probabilities, or with a label imposed) and must decode it as the
// definitions above do, bit for bit.
TEST(Decoder, TiesAndSpecialValuesOnEveryPath) {
	const double nan = std::numeric_limits<double>::quiet_NaN();
	struct Row {
		const char *name;
		uint32_t Y;
		std::vector<double> w;
		Path want;
		double want_sc;
	};
	// clang-format off
	const Row rows[] = {
	    {"all equal: the lowest labels", 2, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, {0, 0, 0}, 3.0},
	    {"equal final scores: the lowest label among the best",
	     3,
	     {0, 0, 0,
	      0, 5, 5,
	      0, 5, 5,
	      0, 5, 5},
	     {0, 1},
	     5.0},
	    {"a single position: the first of the equal best", 3, {1, 2, 2}, {1}, 2.0},
	    {"a NaN candidate never wins", 2, {0, 0, nan, 0, 1, nan}, {1, 0}, 1.0},
	    {"a NaN incumbent at label 0 is never beaten", 2, {nan, 5}, {0}, nan},
	    {"only -inf and NaN candidates: -inf and back-pointer 0",
	     2,
	     {-kInf, 0, 0, nan, -kInf, nan},
	     {0, 0},
	     -kInf},
	    {"+inf wins, the lowest among equal +inf", 2, {0, 0, kInf, 0, kInf, kInf}, {0, 0}, kInf},
	    {"+inf plus -inf is NaN and loses", 2, {kInf, 0, -kInf, 1, 0, 0}, {0, 1}, kInf},
	    {"only -inf at a single position: label 0", 2, {-kInf, -kInf}, {0}, -kInf},
	    // Column 0 of the block holds a NaN, which sends n-best through its plain
	    // scan: a candidate equal to the smallest kept one does not displace it,
	    // and a greater one displaces the lowest slot among equal smallest ones.
	    {"a NaN among equal candidates: the earlier kept",
	     5,
	     {0,   0,  0,  0,  0,
	      1,   -5, -5, -5, -5,
	      nan, -5, -5, -5, -5,
	      1,   -5, -5, -5, -5,
	      2,   -5, -5, -5, -5,
	      1,   -5, -5, -5, -5},
	     {3, 0},
	     2.0},
	    {"a NaN among equal smallest kept: the lowest slot replaced",
	     5,
	     {0,   0,  0,  0,  0,
	      1,   -5, -5, -5, -5,
	      nan, -5, -5, -5, -5,
	      1,   -5, -5, -5, -5,
	      2,   -5, -5, -5, -5,
	      3,   -5, -5, -5, -5},
	     {4, 0},
	     3.0},
	};
	// clang-format on
	enum Kind { kPlain, kScores, kNbest };
	struct Column {
		const char *name;
		uint32_t type; // 2 crf, 1 memm
		bool post;
		bool force; // the last position held at the last label
		Kind kind;
		uint32_t N;
	};
	const Column cols[] = {
	    {"viterbi", 2, false, false, kPlain, 1},
	    {"viterbi with position scores", 2, false, false, kScores, 1},
	    {"n-best of 1", 2, false, false, kNbest, 1},
	    {"n-best of 3", 2, false, false, kNbest, 3},
	    {"forced", 2, false, true, kScores, 1},
	    {"forced n-best of 3", 2, false, true, kNbest, 3},
	    {"posterior", 2, true, false, kScores, 1},
	    {"posterior n-best of 3", 2, true, false, kNbest, 3},
	    {"memm", 1, false, false, kScores, 1},
	    {"memm n-best of 3", 1, false, false, kNbest, 3},
	    {"memm forced", 1, false, true, kScores, 1},
	};
	for (const Row &r : rows) {
		const uint32_t Y = r.Y, T = 1 + (uint32_t)((r.w.size() - Y) / (Y * Y));
		ASSERT_EQ(r.w.size(), Y + (T - 1) * Y * Y) << r.name;
		// Position t reads unigram t (the scores of position 0, zeros later) and
		// bigram T + t (the block of position t).
		std::vector<std::vector<uint64_t>> uni(T), big(T);
		for (uint32_t t = 0; t < T; t++) {
			uni[t] = {t};
			if (t > 0)
				big[t] = {T + t};
		}
		for (const Column &c : cols) {
			SCOPED_TRACE(std::string(r.name) + " / " + c.name);
			Model m(c.type, Y, T, T);
			std::copy(r.w.begin(), r.w.begin() + Y, m.theta.begin());
			std::copy(r.w.begin() + Y, r.w.end(), m.theta.begin() + (uint64_t)T * Y + Y * Y);
			m.opt.lblpost = c.post;
			m.opt.force = c.force;
			Seq s(uni, big);
			if (c.force)
				s.s->pos[T - 1].lbl = Y - 1;
			Table psi((uint64_t)T * Y * Y);
			const int op = build_table(&m.mdl, s.s, psi.p);
			Path out((uint64_t)T * c.N);
			std::vector<double> sc(c.N), psc((uint64_t)T * c.N);
			if (c.kind == kNbest) {
				tag_nbviterbi(&m.mdl, s.s, c.N, out.data(), sc.data(), psc.data());
				NbestRef ref(psi.p, T, Y, c.N, op);
				EXPECT_EQ(out, ref.out);
				for (uint32_t n = 0; n < c.N; n++)
					EXPECT_EQ(bits_of(sc[n]), bits_of(ref.sc[n])) << "n=" << n;
				for (uint64_t i = 0; i < psc.size(); i++)
					EXPECT_EQ(bits_of(psc[i]), bits_of(ref.psc[i])) << "i=" << i;
				continue;
			}
			tag_viterbi(&m.mdl, s.s, out.data(), sc.data(),
			            c.kind == kScores ? psc.data() : nullptr);
			ViterbiRef ref(psi.p, T, Y, op);
			EXPECT_EQ(out, ref.out);
			EXPECT_EQ(bits_of(sc[0]), bits_of(ref.sc));
			if (c.kind == kScores) {
				for (uint32_t t = 0; t < T; t++)
					EXPECT_EQ(bits_of(psc[t]), bits_of(ref.psc[t])) << "t=" << t;
			}
			if (c.type == 2 && !c.post && !c.force) {
				EXPECT_EQ(out, r.want);
				EXPECT_TRUE(bits_of(sc[0]) == bits_of(r.want_sc) ||
				            (std::isnan(sc[0]) && std::isnan(r.want_sc)))
				    << sc[0];
			}
		}
	}
}

// Positions without bigram observations (every position of a maxent model) take the
// best previous label without trying each pair; the path and score must still be those of
// the definition, bit for bit: previous scores whose sums with a large unigram score round
// to the same value go to the lowest label, as do equal and signed-zero maxima, and sums
// that overflow or inputs that are not finite change nothing either.
TEST(Decoder, PositionsWithoutBigramsFollowTheDefinition) {
	const double nan = std::numeric_limits<double>::quiet_NaN(), ulp = 0x1p-52;
	struct Row {
		const char *name;
		uint32_t Y;
		std::vector<double> w; // the Y unigram scores of each position
	};
	// clang-format off
	const Row rows[] = {
	    {"sums that round equal: the lower label", 3, {1, 1 + ulp, 0.5,  1e17, 0, 0}},
	    {"a tie for one label only", 3, {1, 1 + ulp, 0.5,  0, 1e17, 3}},
	    {"three positions of ties", 4,
	     {2, 2 + 2 * ulp, 2 + 4 * ulp, 0,  -1e17, 1e17, 1, 1e17,  1e17, 0, 0, 1e17}},
	    {"equal maxima: the first", 3, {4, 4, 4,  1, 2, 2}},
	    {"signed zeros", 2, {-0.0, 0.0,  -0.0, -0.0}},
	    {"sums that overflow", 2, {1e308, 1.5e308,  1e308, -1e308,  -1.7e308, -1.7e308}},
	    {"infinite and NaN scores", 3, {kInf, 0, 1,  nan, 0, -kInf,  1, 2, 3}},
	};
	// clang-format on
	std::mt19937 rng(33);
	std::vector<Row> all(std::begin(rows), std::end(rows));
	// Random rows from a few magnitudes, so that rounding ties are common.
	const double pick[] = {0, 1, 1 + ulp, 1 + 2 * ulp, -1, 3e16, -3e16, 1e17, 0.5};
	for (int i = 0; i < 200; i++) {
		Row r{"random", 2 + (uint32_t)(rng() % 6), {}};
		const uint32_t T = 1 + rng() % 6;
		for (uint32_t k = 0; k < T * r.Y; k++)
			r.w.push_back(pick[rng() % std::size(pick)]);
		all.push_back(r);
	}
	for (const Row &r : all)
		for (uint32_t type : {0u, 2u}) {
			SCOPED_TRACE(std::string(r.name) + (type == 0 ? " / maxent" : " / crf"));
			const uint32_t Y = r.Y, T = (uint32_t)(r.w.size() / Y);
			Model m(type, Y, T, 0);
			std::copy(r.w.begin(), r.w.end(), m.theta.begin());
			std::vector<std::vector<uint64_t>> uni(T), big(T);
			for (uint32_t t = 0; t < T; t++)
				uni[t] = {t};
			Seq s(uni, big);
			Table psi((uint64_t)T * Y * Y);
			build_table(&m.mdl, s.s, psi.p);
			ViterbiRef ref(psi.p, T, Y, 0);
			Path out(T);
			double sc;
			tag_viterbi(&m.mdl, s.s, out.data(), &sc, nullptr);
			EXPECT_EQ(out, ref.out);
			EXPECT_EQ(bits_of(sc), bits_of(ref.sc));
		}
}

// Sizes that cannot be allocated end cleanly instead of wrapping to a short buffer.
TEST(DecoderDeathTest, HugeRequestsRunOutOfMemory) {
	Model m(2, 2, 1, 0);
	Seq s({{0}}, {{}});
	std::vector<uint32_t> out(4);
	EXPECT_EXIT(capture::as_command([&] {
		            tag_nbviterbi(&m.mdl, s.s, 4000000000u, out.data(), nullptr, nullptr);
	            }),
	            ::testing::ExitedWithCode(1), "^error: out of memory\n$");
	EXPECT_EXIT(capture::as_command([&] {
		            tag_nbviterbi(&m.mdl, s.s, 2000000000u, out.data(), nullptr, nullptr);
	            }),
	            ::testing::ExitedWithCode(1), "^error: out of memory\n$");
	// T*Y*Y = 65537 * 2^32: zero in 32-bit arithmetic.
	Model big(2, 65536, 0, 0);
	std::vector<std::vector<uint64_t>> none(65537);
	Seq long_seq(none, none);
	std::vector<uint32_t> lout(65537);
	EXPECT_EXIT(capture::as_command(
	                [&] { tag_viterbi(&big.mdl, long_seq.s, lout.data(), nullptr, nullptr); }),
	            ::testing::ExitedWithCode(1), "^error: out of memory\n$");
	// Y*N above 2^32 cannot be held in 32-bit back-pointers.
	EXPECT_EXIT(capture::as_command(
	                [&] { tag_nbviterbi(&big.mdl, s.s, 70000, out.data(), nullptr, nullptr); }),
	            ::testing::ExitedWithCode(1), "^error: out of memory\n$");
}

// Evaluation: same rates on one worker and on three; unknown references are errors.
TEST(Decoder, EvalIsIndependentOfThreads) {
	std::mt19937 rng(13);
	const uint32_t Y = 3;
	Model m(2, Y, 4, 2);
	m.randomize(rng);
	std::vector<std::unique_ptr<Seq>> seqs;
	std::vector<seq_t *> ptrs;
	uint64_t tok = 0;
	for (int i = 0; i < 40; i++) {
		uint32_t T = 1 + rng() % 6;
		std::vector<std::vector<uint64_t>> uni(T), big(T);
		for (uint32_t t = 0; t < T; t++) {
			uni[t] = {rng() % 4};
			big[t] = {4 + rng() % 2};
		}
		seqs.push_back(std::make_unique<Seq>(uni, big));
		for (uint32_t t = 0; t < T; t++)
			seqs.back()->s->pos[t].lbl = rng() % 4 == 3 ? LBL_NONE : rng() % Y;
		ptrs.push_back(seqs.back()->s);
		tok += T;
	}
	// Reference by hand through tag_viterbi.
	uint64_t terr = 0, serr = 0;
	for (seq_t *q : ptrs) {
		std::vector<uint32_t> out(q->len);
		tag_viterbi(&m.mdl, q, out.data(), nullptr, nullptr);
		bool bad = false;
		for (uint32_t t = 0; t < q->len; t++)
			if (q->pos[t].lbl != out[t])
				terr++, bad = true;
		serr += bad;
	}
	dat_t dat{true, 6, (uint32_t)ptrs.size(), ptrs.data()};
	double te1, se1, te3, se3;
	m.opt.nthread = 1;
	m.opt.jobsize = 4;
	tag_eval(&m.mdl, &dat, &te1, &se1);
	m.opt.nthread = 3;
	m.opt.jobsize = 1;
	tag_eval(&m.mdl, &dat, &te3, &se3);
	EXPECT_EQ(te1, 100.0 * terr / tok);
	EXPECT_EQ(se1, 100.0 * serr / ptrs.size());
	EXPECT_EQ(te1, te3);
	EXPECT_EQ(se1, se3);
	// Only the sequences of the set given are decoded.
	dat_t dev{true, 6, 1, ptrs.data()};
	tag_eval(&m.mdl, &dev, &te1, &se1);
	std::vector<uint32_t> out(ptrs[0]->len);
	tag_viterbi(&m.mdl, ptrs[0], out.data(), nullptr, nullptr);
	uint64_t e0 = 0;
	for (uint32_t t = 0; t < ptrs[0]->len; t++)
		e0 += ptrs[0]->pos[t].lbl != out[t];
	EXPECT_EQ(te1, 100.0 * e0 / ptrs[0]->len);
}

// A model file read through the loader and a sequence encoded by the reader.
TEST(Decoder, LoadedModelDecodes) {
	const char *text = "#mdl#2#3\n#rdr#1/0/0\n9:u:%x[0,0],\n#qrk#2\n1:A,\n1:B,\n"
	                   "#qrk#2\n3:u:x,\n3:u:y,\n0=0x1p+0\n1=-0x1.8p-1\n3=0x1p+1\n";
	mdl_t *mdl = testutil::load_model(text);
	iol_t *in = testutil::input_iol("x\ny\nz\n");
	raw_t *raw = rdr_readraw(in, false);
	seq_t *seq = rdr_raw2seq(mdl->reader, raw, false);
	ASSERT_EQ(seq->len, 3u);
	uint32_t out[3];
	double sc, psc[3];
	tag_viterbi(mdl, seq, out, &sc, psc);
	EXPECT_EQ(std::vector<uint32_t>(out, out + 3), (std::vector<uint32_t>{0, 1, 0}));
	EXPECT_EQ(sc, 3.0);
	EXPECT_EQ(std::vector<double>(psc, psc + 3), (std::vector<double>{1.0, 2.0, 0.0}));
	rdr_freeseq(seq);
	rdr_freeraw(raw);
	iol_free(in);
	mdl_free(mdl);
}

} // namespace

// ---- Constraints and probabilities --------------------------------------------------

// Constraints held by the test: each table 0 (allowed) or -inf (forbidden).
struct Cst {
	std::vector<double> buf;
	cst_t c{};
	explicit Cst(uint32_t Y) : buf((size_t)Y * Y + 2 * Y, 0.0) {
		c.nlbl = Y;
		c.trans = buf.data();
		c.start = c.trans + (size_t)Y * Y;
		c.end = c.start + Y;
	}
	// Each start, transition and end forbidden with probability p.
	void randomize(std::mt19937 &rng, double p) {
		std::bernoulli_distribution no(p);
		for (double &v : buf)
			v = no(rng) ? -kInf : 0.0;
	}
};

// Whether a path keeps the constraints and the labels forced on the sequence.
bool path_allowed(const cst_t &c, const seq_t *s, const Path &p) {
	for (uint32_t t = 0; t < p.size(); t++)
		if (s->pos[t].lbl != LBL_NONE && s->pos[t].lbl != p[t])
			return false;
	return cst_allows(&c, p.data(), (uint32_t)p.size(), 1);
}

// The unnormalised probability of a path under the model: exp of its plain score (crf,
// maxent) or the product of its local probabilities (memm).
double path_weight(mdl_t *m, const seq_t *s, const Path &p) {
	const uint32_t Y = m->nlbl, T = (uint32_t)p.size();
	Table psi((uint64_t)T * Y * Y);
	if (m->type == 1)
		return path_score(psi.p, Y, p, (tag_memmsc(m, s, psi.p), 1));
	tag_expsc(m, s, psi.p);
	return exp(path_score(psi.p, Y, p, 0));
}

// Every decoder under constraints against enumeration of all paths, for every scoring
// mode, on random tiny models and constraints, some positions forced: Viterbi (with and
// without position scores, which take different paths through the code), n-best (only
// allowed paths, all of them when fewer than N, in order of score), marginals and the
// probabilities (those of all paths sum to 1, forbidden ones are 0).
TEST(Decoder, ConstrainedDecodingMatchesEnumeration) {
	std::mt19937 rng(31);
	uint32_t nopath = 0, partial = 0;
	for (const Mode &mode : kModes) {
		for (int rep = 0; rep < 40; rep++) {
			const uint32_t Y = 2 + rng() % 2, T = 1 + rng() % 4;
			Model m(mode.type, Y, 3, 2);
			m.randomize(rng);
			m.opt.lblpost = mode.post;
			m.opt.sparse = mode.sparse;
			Seq s = random_seq(rng, T, 3, 2);
			if (rep % 4 == 3) {
				m.opt.force = true;
				s.s->pos[rng() % T].lbl = rng() % Y;
			}
			Cst c(Y);
			c.randomize(rng, rep % 5 == 0 ? 0.6 : 0.25);
			const std::string what = std::string(mode.name) + " rep " + std::to_string(rep);

			// Expected: the paths the decoders may give (forced labels kept), the weights
			// of those the constraints allow (the distribution does not see forcing), and
			// the decoders' table.
			std::vector<Path> ok;
			double Z = 0;
			std::vector<double> want(T * Y, 0.0);
			for (const Path &p : all_paths(Y, T)) {
				if (path_allowed(c.c, s.s, p))
					ok.push_back(p);
				if (!cst_allows(&c.c, p.data(), T, 1))
					continue;
				const double w = path_weight(&m.mdl, s.s, p);
				Z += w;
				for (uint32_t t = 0; t < T; t++)
					want[t * Y + p[t]] += w;
			}
			Table psi(T * Y * Y);
			int op;
			if (mode.post) {
				// Posterior scoring decodes with the marginals among allowed paths.
				for (uint32_t t = 0; t < T; t++)
					for (uint32_t yp = 0; yp < Y; yp++)
						for (uint32_t y = 0; y < Y; y++)
							psi.p[t * Y * Y + yp * Y + y] = want[t * Y + y] / Z;
				op = 1;
			} else {
				opt_t o = m.opt;
				o.force = false;
				mdl_t plain = m.mdl;
				plain.opt = &o;
				op = build_table(&plain, s.s, psi.p);
			}
			// Ranking in the log domain, as the decoders rank.
			auto key = [&](const Path &p) {
				double k = 0;
				for (uint32_t t = 0; t < T; t++) {
					const double e = psi.p[t * Y * Y + (t ? p[t - 1] : 0) * Y + p[t]];
					k += op ? log(e) : e;
				}
				return k;
			};
			std::stable_sort(ok.begin(), ok.end(),
			                 [&](const Path &a, const Path &b) { return key(a) > key(b); });

			// Exact, but for posteriors, whose expected table is formed another way.
			auto same = [&](double got, double want) {
				return mode.post ? fabs(got - want) <= 1e-9 : got == want;
			};
			Path out(T);
			std::vector<double> psc(T);
			double sc = 0;
			const bool found = tag_cviterbi(&m.mdl, &c.c, s.s, out.data(), &sc, psc.data());
			ASSERT_EQ(found, !ok.empty()) << what;
			Path fast(T);
			EXPECT_EQ(tag_cviterbi(&m.mdl, &c.c, s.s, fast.data(), nullptr, nullptr), found)
			    << what;
			std::vector<double> marg(T * Y);
			EXPECT_EQ(tag_cmarginals(&m.mdl, &c.c, s.s, marg.data()), Z > 0) << what;
			const uint32_t N = 1 + rng() % 10;
			std::vector<uint32_t> nout(T * N);
			std::vector<double> nsc(N), npsc(T * N);
			const uint32_t got = tag_cnbviterbi(&m.mdl, &c.c, s.s, N, nout.data(), nsc.data(),
			                                    npsc.data());
			ASSERT_EQ(got, std::min<size_t>(N, ok.size())) << what;
			std::vector<double> prob(N);
			const double logz = tag_logz(&m.mdl, &c.c, s.s, nout.data(), N, prob.data());
			if (Z == 0) {
				EXPECT_EQ(logz, -kInf) << what;
			}
			if (!found) {
				nopath++;
				continue;
			}
			partial += ok.size() < Y * (T > 1 ? Y : 1);
			EXPECT_TRUE(path_allowed(c.c, s.s, out)) << what;
			EXPECT_NEAR(key(out), key(ok[0]), 1e-12) << what;
			EXPECT_TRUE(same(sc, path_score(psi.p, Y, out, op))) << what;
			for (uint32_t t = 0; t < T; t++)
				EXPECT_TRUE(same(psc[t], psi.p[t * Y * Y + (t ? out[t - 1] : 0) * Y + out[t]]))
				    << what;
			if (!mode.post && mode.type != 1) {
				EXPECT_EQ(fast, out) << what;
			}
			for (uint32_t i = 0; i < T * Y; i++)
				EXPECT_NEAR(marg[i], want[i] / Z, 1e-9) << what;
			EXPECT_NEAR(logz, log(Z), 1e-9 * std::max(1.0, fabs(log(Z)))) << what;
			std::vector<Path> seen;
			for (uint32_t n = 0; n < got; n++) {
				Path p(T);
				for (uint32_t t = 0; t < T; t++)
					p[t] = nout[t * N + n];
				EXPECT_TRUE(path_allowed(c.c, s.s, p)) << what << " path " << n;
				EXPECT_EQ(std::count(seen.begin(), seen.end(), p), 0) << what << " path " << n;
				seen.push_back(p);
				EXPECT_NEAR(key(p), key(ok[n]), 1e-12) << what << " path " << n;
				EXPECT_TRUE(same(nsc[n], path_score(psi.p, Y, p, op))) << what << " path " << n;
				EXPECT_NEAR(prob[n], path_weight(&m.mdl, s.s, p) / Z, 1e-9) << what;
			}
			// The probabilities of every labelling: the allowed ones sum to 1.
			if (Z == 0)
				continue;
			const std::vector<Path> every = all_paths(Y, T);
			std::vector<uint32_t> flat(T * every.size());
			for (size_t n = 0; n < every.size(); n++)
				for (uint32_t t = 0; t < T; t++)
					flat[t * every.size() + n] = every[n][t];
			std::vector<double> pall(every.size());
			tag_logz(&m.mdl, &c.c, s.s, flat.data(), (uint32_t)every.size(), pall.data());
			double sum = 0;
			for (size_t n = 0; n < every.size(); n++) {
				if (!cst_allows(&c.c, every[n].data(), T, 1)) {
					EXPECT_EQ(pall[n], 0.0) << what;
				}
				sum += pall[n];
			}
			EXPECT_NEAR(sum, 1.0, 1e-9) << what;
		}
	}
	// The draws reach the cases that matter: no allowed path, and fewer than all.
	EXPECT_GT(nopath, 0u);
	EXPECT_GT(partial, 0u);
}

// Without constraints the probabilities are those of the model's own distribution.
TEST(Decoder, LogPartitionWithoutConstraints) {
	std::mt19937 rng(5);
	for (uint32_t type : {0u, 1u, 2u}) {
		const uint32_t Y = 3, T = 3;
		Model m(type, Y, 3, 2);
		m.randomize(rng);
		if (type == 0)
			std::fill(m.theta.begin() + m.boff[3], m.theta.end(), 0.0);
		Seq s = random_seq(rng, T, 3, 2);
		double Z = 0;
		for (const Path &p : all_paths(Y, T))
			Z += path_weight(&m.mdl, s.s, p);
		const double logz = tag_logz(&m.mdl, nullptr, s.s, nullptr, 0, nullptr);
		// A memm's local probabilities sum to 1 over the paths.
		EXPECT_NEAR(logz, type == 1 ? 0.0 : log(Z), 1e-9) << "type " << type;
		EXPECT_NEAR(Z, type == 1 ? 1.0 : Z, 1e-9);
	}
}

// The explanation of a label: with K large enough its parts, summed in list order, are
// exactly the position score; with small K the largest magnitudes come first.
TEST(Decoder, ExplanationsAddUpToThePositionScore) {
	std::mt19937 rng(8);
	for (int rep = 0; rep < 20; rep++) {
		const uint32_t Y = 3, T = 1 + rng() % 4;
		Model m(2, Y, 6, 2);
		m.randomize(rng);
		// Zero weights are left out of an explanation.
		m.theta[rng() % (6 * Y)] = 0.0;
		std::vector<std::vector<uint64_t>> uni(T), big(T);
		for (uint32_t t = 0; t < T; t++) {
			for (uint32_t i = 0; i < 4; i++)
				uni[t].push_back(rng() % 6);
			big[t] = {6, 7};
		}
		Seq s(uni, big);
		// Every other sequence carries values on its unigram observations.
		std::vector<double> vals(T * 4);
		std::uniform_real_distribution<double> val(-3.0, 3.0);
		for (uint32_t t = 0; rep % 2 == 1 && t < T; t++) {
			for (uint32_t i = 0; i < 4; i++)
				vals[t * 4 + i] = val(rng);
			s.s->pos[t].uval = vals.data() + t * 4;
		}
		Path out(T);
		std::vector<double> psc(T);
		tag_viterbi(&m.mdl, s.s, out.data(), nullptr, psc.data());
		for (uint32_t t = 0; t < T; t++) {
			const uint32_t yp = t ? out[t - 1] : 0;
			std::vector<tag_contrib_t> all(6), top(6);
			all.resize(tag_explain(&m.mdl, s.s, t, yp, out[t], 100, all.data()));
			top.resize(tag_explain(&m.mdl, s.s, t, yp, out[t], 2, top.data()));
			// Summed in list order as the score table sums: the unigram parts, then the
			// bigram ones, each from +0.
			double u = 0, b = 0;
			const pos_t &p = s.s->pos[t];
			size_t nb = 0;
			for (uint32_t n = 0; n < p.ucnt; n++) {
				double w = m.theta[m.uoff[p.uobs[n]] + out[t]];
				if (p.uval != nullptr)
					w *= p.uval[n];
				const bool listed = std::any_of(all.begin(), all.end(), [&](auto &c) {
					return !c.bigram && c.obs == p.uobs[n] && c.w == w;
				});
				EXPECT_EQ(listed, w != 0.0);
				u += w;
			}
			for (const tag_contrib_t &c : all)
				if (c.bigram) {
					b += c.w;
					nb++;
				}
			EXPECT_EQ(nb, t == 0 ? 0u : 2u);
			EXPECT_EQ(u + b, psc[t]) << "rep " << rep << " t " << t;
			size_t nu = all.size() - nb;
			ASSERT_EQ(top.size(), std::min<size_t>(nu, 2) + nb);
			for (size_t i = 0; i + 1 < nu; i++)
				EXPECT_GE(fabs(all[i].w), fabs(all[i + 1].w));
			for (size_t i = 0; i < std::min<size_t>(nu, 2); i++)
				EXPECT_EQ(top[i].w, all[i].w);
		}
	}
}
