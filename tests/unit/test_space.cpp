// The feature space of a training run: the frequency cut-off, the seen pairs, and the
// gradient over the kept features only.
#include <gtest/gtest.h>
#include <math.h>

#include <random>
#include <string>
#include <vector>

#include "gradient.h"
#include "space.h"
#include "trainutil.h"
#include "vmath.h"

namespace {

using trainutil::Model;

// Two patterns make the same key, so a position lists u:w=... twice; "b" is at every position.
const char *kCutPatterns = "u:w=%x[0,0]\nu:w=%x[0,0]\nb\n";
// Counts of positions: u:w=a 3, b 5, u:w=b 1, u:w=c 1; identifiers in that order.
const char *kCutData = "a X\nb Y\na X\n\nc Y\na X\n\n";

struct Reader {
	rdr_ptr rdr{rdr_new(nullptr, false)};
	dat_ptr dat;
	Reader(const char *pat, const char *data) {
		iol_t *p = testutil::input_iol(pat);
		rdr_loadpat(rdr.get(), p);
		iol_free(p);
		iol_t *d = testutil::input_iol(data);
		dat.reset(rdr_readdat(rdr.get(), d, true));
		iol_free(d);
		qrk_lock(rdr->obs, true);
	}
	std::vector<std::string> keys() const {
		std::vector<std::string> k;
		for (uint64_t o = 0; o < qrk_count(rdr->obs); o++)
			k.push_back(qrk_id2str(rdr->obs, o));
		return k;
	}
};

TEST(SpaceCutoff, DropsObservationsMetAtFewerPositions) {
	struct Case {
		uint32_t minfreq;
		uint64_t keep; // observations spared (a preloaded model's)
		uint64_t dropped;
		std::vector<std::string> keys;
	};
	const Case cases[] = {
	    {1, 0, 0, {"u:w=a", "b", "u:w=b", "u:w=c"}},
	    {2, 0, 2, {"u:w=a", "b"}},
	    // Met at exactly minfreq positions is kept; twice at a position counts once.
	    {3, 0, 2, {"u:w=a", "b"}},
	    {4, 0, 3, {"b"}},
	    {4, 1, 2, {"u:w=a", "b"}},
	    {6, 0, 4, {}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE("minfreq " + std::to_string(c.minfreq) + " keep " +
		             std::to_string(c.keep));
		Reader r(kCutPatterns, kCutData);
		EXPECT_EQ(spc_cutoff(r.rdr.get(), r.dat.get(), c.keep, c.minfreq, nullptr),
		          c.dropped);
		EXPECT_EQ(r.keys(), c.keys);
		EXPECT_TRUE(r.rdr->obs->lock);
	}
}

// The sequences forget the dropped observations and name the kept ones by their new
// identifiers.
TEST(SpaceCutoff, SequencesAreRenumbered) {
	Reader r(kCutPatterns, kCutData);
	ASSERT_EQ(spc_cutoff(r.rdr.get(), r.dat.get(), 0, 2, nullptr), 2u);
	const seq_t *s0 = r.dat->seq[0], *s1 = r.dat->seq[1];
	ASSERT_EQ(s0->pos[0].ucnt, 2u);
	EXPECT_EQ(s0->pos[0].uobs[0], 0u);
	EXPECT_EQ(s0->pos[0].uobs[1], 0u);
	EXPECT_EQ(s0->pos[1].ucnt, 0u);
	EXPECT_EQ(s1->pos[0].ucnt, 0u);
	EXPECT_EQ(s1->pos[1].ucnt, 2u);
	for (const seq_t *s : {s0, s1})
		for (uint32_t t = 0; t < s->len; t++) {
			ASSERT_EQ(s->pos[t].bcnt, 1u);
			EXPECT_EQ(s->pos[t].bobs[0], 1u);
		}
}

// The pairs of the data: (u:w=a, X), (u:w=b, Y), (u:w=c, Y), and the transitions X->Y and
// Y->X of block "b" (places 0*2+1 and 1*2+0); a transition into position 0 is none.
TEST(SpaceSeen, ListsThePairsOfTheData) {
	Model m("crf", "u:w=%x[0,0]\nb\n", kCutData);
	spc_ptr spc(spc_seen(m.mdl, m.dat, nullptr));
	ASSERT_EQ(spc->nobs, 4u);
	ASSERT_EQ(spc->n, 5u);
	const uint64_t a = m.obs("u:w=a"), b = m.obs("b"), wb = m.obs("u:w=b"), c = m.obs("u:w=c");
	const uint32_t X = m.lbl("X"), Y = m.lbl("Y");
	EXPECT_EQ(spc_find(spc.get(), a, false, X), spc->first[2 * a]);
	EXPECT_EQ(spc_find(spc.get(), a, false, Y), UINT64_MAX);
	EXPECT_EQ(spc_find(spc.get(), wb, false, Y), spc->first[2 * wb]);
	EXPECT_EQ(spc_find(spc.get(), c, false, X), UINT64_MAX);
	EXPECT_EQ(spc->first[2 * b + 1] - spc->first[2 * b], 0u);
	ASSERT_EQ(spc->first[2 * b + 2] - spc->first[2 * b + 1], 2u);
	EXPECT_EQ(spc->at[spc->first[2 * b + 1]], X * 2 + Y);
	EXPECT_EQ(spc->at[spc->first[2 * b + 1] + 1], Y * 2 + X);
	EXPECT_EQ(spc->first[2 * spc->nobs], spc->n);

	// Clearing leaves the kept weights and zeroes the others; scatter and gather are inverse.
	for (uint64_t f = 0; f < m.mdl->nftr; f++)
		m.mdl->theta[f] = 1.0 + (double)f;
	std::vector<double> x(spc->n);
	spc_gather(spc.get(), m.mdl, x.data());
	spc_clear(spc.get(), m.mdl);
	uint64_t nonzero = 0;
	for (uint64_t f = 0; f < m.mdl->nftr; f++)
		nonzero += m.mdl->theta[f] != 0.0;
	EXPECT_EQ(nonzero, spc->n);
	EXPECT_EQ(m.mdl->theta[m.mdl->uoff[a] + X], x[spc->first[2 * a]]);
	EXPECT_EQ(m.mdl->theta[m.mdl->boff[b] + Y * 2 + X],
	          1.0 + (double)(m.mdl->boff[b] + 2 * Y + X));
	std::vector<double> back(spc->n);
	for (double &v : x)
		v = -v;
	spc_scatter(spc.get(), m.mdl, x.data());
	spc_gather(spc.get(), m.mdl, back.data());
	EXPECT_EQ(back, x);
}

std::string random_data(uint32_t nseq, uint32_t seed) {
	static const char *words[] = {"a", "b", "c", "d", "e"};
	static const char *labels[] = {"A", "B", "C", "D"};
	std::mt19937 rng(seed);
	std::string out;
	for (uint32_t s = 0; s < nseq; s++) {
		const uint32_t len = 1 + rng() % 6;
		for (uint32_t t = 0; t < len; t++)
			out += std::string(words[rng() % 5]) + " " + labels[rng() % 4] + "\n";
		out += "\n";
	}
	return out;
}

// f and g at the kept weights x, the others 0, through the gradient over the kept features.
double reduced(const Model &m, const std::vector<double> &x, std::vector<double> &g) {
	mdl_t *mdl = m.mdl;
	const spc_t *spc = mdl->space;
	double *buf = xvm_new(spc->n);
	grd_ptr grd(grd_new(mdl, m.dat, buf));
	grd->x = x.data();
	EXPECT_EQ(grd->n, spc->n);
	const double fx = grd_gradient(grd.get());
	g.assign(buf, buf + spc->n);
	grd.reset();
	xvm_free(buf);
	return fx;
}

// The gradient over the kept features is the full gradient's at those features, and
// matches central finite differences of f over the kept weights; every model type, dense
// and sparse forward-backward, one and two workers, unigram occurrences with values or not.
TEST(SpaceGradient, KeptFeaturesMatchFullGradientAndFiniteDifferences) {
	for (const char *type : {"crf", "memm", "maxent"})
		for (bool sparse : {false, true})
			for (uint32_t W : {1u, 2u})
				for (bool values : {false, true}) {
					SCOPED_TRACE(std::string(type) + (sparse ? " sparse" : "") +
					             " W" + std::to_string(W) +
					             (values ? " values" : ""));
					Model m(type, "u:w=%x[0,0]\nu:p=%x[-1,0]\nb\n*:c=%x[0,0]\n",
					        random_data(12, 7));
					// Every unigram occurrence's value, in (-2, 2).
					std::vector<double> vals;
					std::mt19937 vr(5);
					for (uint32_t q = 0; values && q < m.dat->nseq; q++)
						for (uint32_t t = 0; t < m.dat->seq[q]->len;
						     t++)
							for (uint32_t n = 0;
							     n < m.dat->seq[q]->pos[t].ucnt;
							     n++)
								vals.push_back(
								    std::uniform_real_distribution<
								        double>(-2, 2)(vr));
					for (uint64_t at = 0, q = 0;
					     values && q < m.dat->nseq; q++)
						for (uint32_t t = 0; t < m.dat->seq[q]->len;
						     t++) {
							pos_t *pos = &m.dat->seq[q]->pos[t];
							pos->uval = vals.data() + at;
							at += pos->ucnt;
						}
					m.opt.rho1 = 0.0;
					m.opt.rho2 = 0.3;
					m.opt.sparse = sparse;
					m.opt.nthread = W;
					m.mdl->space = spc_seen(m.mdl, m.dat, nullptr);
					const spc_t *spc = m.mdl->space;
					ASSERT_LT(spc->n, m.mdl->nftr);
					std::mt19937 rng(3);
					std::uniform_real_distribution<double> u(-1.0, 1.0);
					std::vector<double> x(spc->n), g, gf;
					for (double &v : x)
						v = u(rng);
					const double fx = reduced(m, x, g);

					// The full gradient at the same weights (the others are 0
					// in theta).
					spc_t *keep = m.mdl->space;
					m.mdl->space = nullptr;
					double *buf = xvm_new(m.mdl->nftr);
					grd_ptr grd(grd_new(m.mdl, m.dat, buf));
					const double ff = grd_gradient(grd.get());
					gf.assign(buf, buf + m.mdl->nftr);
					grd.reset();
					xvm_free(buf);
					m.mdl->space = keep;
					EXPECT_NEAR(fx, ff, 1e-12 * fabs(ff));
					for (uint64_t o = 0; o < spc->nobs; o++)
						for (int bi = 0; bi < 2; bi++)
							for (uint64_t j = spc->first[2 * o + bi];
							     j < spc->first[2 * o + bi + 1]; j++)
								EXPECT_NEAR(g[j],
								            gf[spc_dense(spc, m.mdl,
								                         o, bi, j)],
								            1e-12)
								    << "kept " << j;

					const double h = 1e-6;
					std::vector<double> scratch;
					for (uint64_t j = 0; j < spc->n; j++) {
						std::vector<double> xp = x, xm = x;
						xp[j] += h;
						xm[j] -= h;
						const double fd = (reduced(m, xp, scratch) -
						                   reduced(m, xm, scratch)) /
						                  (2 * h);
						EXPECT_NEAR(g[j], fd,
						            1e-6 * std::max(1.0, fabs(fd)))
						    << "kept " << j;
					}
				}
}

} // namespace
