// Model record, feature index, compaction and the model file.
#include <gtest/gtest.h>
#include <locale.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <cfloat>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "capture.h"
#include "model.h"
#include "quark.h"
#include "reader.h"
#include "testutil.h"

namespace {

using testutil::load_model;
using testutil::Output;

// A model synchronised over the given labels and observation keys, without patterns.
mdl_t *make_model(const std::vector<std::string> &labels, const std::vector<std::string> &obs) {
	rdr_t *rdr = rdr_new(nullptr, false);
	for (const auto &l : labels)
		qrk_str2id(rdr->lbl, l.c_str());
	for (const auto &o : obs)
		qrk_str2id(rdr->obs, o.c_str());
	mdl_t *mdl = mdl_new(rdr);
	mdl_sync(mdl);
	return mdl;
}

// Loads a model file held in a temporary file; for tests where loading ends the process.
void load_dies(const std::string &text) {
	FILE *f = tmpfile();
	fwrite(text.data(), 1, text.size(), f);
	rewind(f);
	mdl_t *mdl = mdl_new(rdr_new(iol_new(f, nullptr), false));
	mdl_load(mdl);
}

std::string save(mdl_t *mdl) {
	Output out;
	mdl_save(mdl, out.iol);
	return out.str();
}

uint64_t bits(double d) {
	uint64_t u;
	memcpy(&u, &d, sizeof(u));
	return u;
}

// Labels A, B; observations u:x (kind 1), b:y (kind 2), *:z (kind 3).
const std::vector<std::string> kLabels = {"A", "B"};
const std::vector<std::string> kObs = {"u:x", "b:y", "*:z"};

// The model file of a CRF with pattern u:%x[0,0], labels A and B, observation u:x and the
// weights 1 and -0.75.
const char *kTenLines = "#mdl#2#2\n"
                        "#rdr#1/0/0\n"
                        "9:u:%x[0,0],\n"
                        "#qrk#2\n"
                        "1:A,\n"
                        "1:B,\n"
                        "#qrk#1\n"
                        "3:u:x,\n"
                        "0=0x1p+0\n"
                        "1=-0x1.8p-1\n";

TEST(ModelNew, StartsEmptyWithDefaults) {
	rdr_t *rdr = rdr_new(nullptr, false);
	mdl_t *mdl = mdl_new(rdr);
	EXPECT_EQ(mdl->opt, &opt_defaults);
	EXPECT_EQ(mdl->reader, rdr);
	EXPECT_EQ(mdl->nlbl, 0u);
	EXPECT_EQ(mdl->nobs, 0u);
	EXPECT_EQ(mdl->nftr, 0u);
	EXPECT_EQ(mdl->theta, nullptr);
	EXPECT_EQ(mdl->kind, nullptr);
	EXPECT_EQ(mdl->train, nullptr);
	EXPECT_EQ(mdl->devel, nullptr);
	EXPECT_EQ(mdl->werr, nullptr);
	EXPECT_EQ(mdl->total, 0.0);
	mdl_free(mdl);
	mdl_free(nullptr);
}

TEST(ModelSync, FeatureIndexOfTheThreeKinds) {
	mdl_t *mdl = make_model(kLabels, kObs);
	EXPECT_EQ(mdl->nlbl, 2u);
	EXPECT_EQ(mdl->nobs, 3u);
	EXPECT_EQ(mdl->nftr, 12u);
	EXPECT_EQ(mdl->kind[0], 1);
	EXPECT_EQ(mdl->kind[1], 2);
	EXPECT_EQ(mdl->kind[2], 3);
	EXPECT_EQ(mdl->uoff[0], 0u);
	EXPECT_EQ(mdl->boff[1], 2u);
	EXPECT_EQ(mdl->uoff[2], 6u);
	EXPECT_EQ(mdl->boff[2], 8u);
	for (uint64_t f = 0; f < 12; f++)
		EXPECT_EQ(bits(mdl->theta[f]), 0u) << f;
	EXPECT_TRUE(mdl->reader->lbl->lock);
	EXPECT_TRUE(mdl->reader->obs->lock);
	mdl_free(mdl);
}

TEST(ModelSync, KeyOfAnotherKindHasNoWeights) {
	mdl_t *mdl = make_model(kLabels, {"x", "u:a"});
	EXPECT_EQ(mdl->kind[0], 0);
	EXPECT_EQ(mdl->uoff[1], 0u);
	EXPECT_EQ(mdl->nftr, 2u);
	mdl_free(mdl);
}

TEST(ModelSync, SecondSyncWithoutNewKeysChangesNothing) {
	mdl_t *mdl = make_model(kLabels, kObs);
	mdl->theta[3] = 1.5;
	double *theta = mdl->theta;
	qrk_lock(mdl->reader->lbl, false);
	qrk_lock(mdl->reader->obs, false);
	mdl_sync(mdl);
	EXPECT_EQ(mdl->theta, theta);
	EXPECT_EQ(mdl->nftr, 12u);
	EXPECT_EQ(mdl->theta[3], 1.5);
	// Nothing changed, so nothing was locked either.
	EXPECT_FALSE(mdl->reader->obs->lock);
	mdl_free(mdl);
}

TEST(ModelSync, ResyncKeepsWeightsAndAppendsZeros) {
	mdl_t *mdl = make_model(kLabels, kObs);
	for (uint64_t f = 0; f < 12; f++)
		mdl->theta[f] = (double)f + 0.25;
	qrk_lock(mdl->reader->obs, false);
	qrk_str2id(mdl->reader->obs, "u:w");
	mdl_sync(mdl);
	ASSERT_EQ(mdl->nftr, 14u);
	EXPECT_EQ(mdl->nobs, 4u);
	EXPECT_EQ(mdl->uoff[3], 12u);
	EXPECT_EQ(mdl->uoff[2], 6u);
	EXPECT_EQ(mdl->boff[2], 8u);
	for (uint64_t f = 0; f < 12; f++)
		EXPECT_EQ(mdl->theta[f], (double)f + 0.25) << f;
	EXPECT_EQ(bits(mdl->theta[12]), 0u);
	EXPECT_EQ(bits(mdl->theta[13]), 0u);
	EXPECT_TRUE(mdl->reader->obs->lock);
	mdl_free(mdl);
}

TEST(ModelSync, LabelCountChangeDiscardsWeights) {
	mdl_t *mdl = make_model(kLabels, kObs);
	for (uint64_t f = 0; f < 12; f++)
		mdl->theta[f] = 1.0;
	qrk_lock(mdl->reader->lbl, false);
	qrk_str2id(mdl->reader->lbl, "C");
	testing::internal::CaptureStderr();
	mdl_sync(mdl);
	EXPECT_EQ(testing::internal::GetCapturedStderr(),
	          "warning: labels count changed, discarding the model\n");
	EXPECT_EQ(mdl->nlbl, 3u);
	// u:x 3, b:y 9, *:z 3 + 9.
	ASSERT_EQ(mdl->nftr, 24u);
	EXPECT_EQ(mdl->boff[1], 3u);
	EXPECT_EQ(mdl->uoff[2], 12u);
	EXPECT_EQ(mdl->boff[2], 15u);
	for (uint64_t f = 0; f < 24; f++)
		EXPECT_EQ(bits(mdl->theta[f]), 0u) << f;
	mdl_free(mdl);
}

TEST(ModelSyncDeath, EmptyDatabases) {
	EXPECT_EXIT(capture::as_command([&] { make_model({}, {"u:x"}); }),
	            testing::ExitedWithCode(1), "^error: cannot synchronize an empty model\n$");
	EXPECT_EXIT(capture::as_command([&] { make_model({"A"}, {}); }), testing::ExitedWithCode(1),
	            "^error: cannot synchronize an empty model\n$");
}

TEST(ModelSyncDeath, LabelSquareMustFit32Bits) {
	// 65535 labels: Y * Y still fits; 65536 would wrap to 0.
	std::vector<std::string> labels;
	for (int i = 0; i < 65536; i++)
		labels.push_back(std::to_string(i));
	EXPECT_EXIT(capture::as_command([&] { make_model(labels, {"u:x"}); }),
	            testing::ExitedWithCode(1), "^error: too many labels: 65536\n$");
	labels.pop_back();
	mdl_t *mdl = make_model(labels, {"u:x"});
	EXPECT_EQ(mdl->nftr, 65535u);
	mdl_free(mdl);
}

TEST(ModelCompact, KeepsOnlyActiveObservations) {
	mdl_t *mdl = make_model(kLabels, kObs);
	const double w[6] = {0.5, -1, 0, 2, 0, 1e-300};
	for (int i = 0; i < 6; i++)
		mdl->theta[6 + i] = w[i];
	testing::internal::CaptureStderr();
	mdl_compact(mdl);
	EXPECT_EQ(testing::internal::GetCapturedStderr(),
	          "    - Scan the model\n    - Compact it\n");
	ASSERT_EQ(mdl->nobs, 1u);
	EXPECT_STREQ(qrk_id2str(mdl->reader->obs, 0), "*:z");
	EXPECT_EQ(qrk_str2id(mdl->reader->obs, "u:x"), QRK_NONE);
	EXPECT_EQ(mdl->uoff[0], 0u);
	EXPECT_EQ(mdl->boff[0], 2u);
	ASSERT_EQ(mdl->nftr, 6u);
	for (int i = 0; i < 6; i++)
		EXPECT_EQ(bits(mdl->theta[i]), bits(w[i])) << i;
	EXPECT_TRUE(mdl->reader->obs->lock);
	mdl_free(mdl);
}

TEST(ModelCompact, NanAndBigramOnlyWeightsKeepTheirObservation) {
	mdl_t *mdl = make_model(kLabels, kObs);
	mdl->theta[0] = NAN;        // u:x, label A
	mdl->theta[2 + 3] = -0.125; // b:y, B -> B
	testing::internal::CaptureStderr();
	mdl_compact(mdl);
	testing::internal::GetCapturedStderr();
	ASSERT_EQ(mdl->nobs, 2u);
	EXPECT_STREQ(qrk_id2str(mdl->reader->obs, 0), "u:x");
	EXPECT_STREQ(qrk_id2str(mdl->reader->obs, 1), "b:y");
	ASSERT_EQ(mdl->nftr, 6u);
	EXPECT_TRUE(isnan(mdl->theta[0]));
	EXPECT_EQ(mdl->theta[2 + 3], -0.125);
	mdl_free(mdl);
}

TEST(ModelCompactDeath, AllZeroWeights) {
	mdl_t *mdl = make_model(kLabels, kObs);
	mdl->theta[4] = -0.0;
	EXPECT_EXIT(capture::as_command([&] { mdl_compact(mdl); }), testing::ExitedWithCode(1),
	            "error: cannot synchronize an empty model\n$");
	mdl_free(mdl);
}

TEST(ModelSave, TenLineExample) {
	rdr_t *rdr = rdr_new(nullptr, false);
	iol_t *pat = testutil::input_iol("u:%x[0,0]\n");
	rdr_loadpat(rdr, pat);
	iol_free(pat);
	qrk_str2id(rdr->lbl, "A");
	qrk_str2id(rdr->lbl, "B");
	qrk_str2id(rdr->obs, "u:x");
	mdl_t *mdl = mdl_new(rdr);
	mdl->type = 2;
	mdl_sync(mdl);
	mdl->theta[0] = 1.0;
	mdl->theta[1] = -0.75;
	EXPECT_EQ(save(mdl), kTenLines);
	mdl_free(mdl);

	mdl = load_model(kTenLines);
	EXPECT_EQ(mdl->type, 2u);
	EXPECT_EQ(mdl->nftr, 2u);
	EXPECT_EQ(mdl->theta[0], 1.0);
	EXPECT_EQ(mdl->theta[1], -0.75);
	EXPECT_EQ(save(mdl), kTenLines);
	EXPECT_STREQ(setlocale(LC_ALL, nullptr), "C");
	mdl_free(mdl);
}

TEST(ModelSave, AllZeroWeightsWriteCountZero) {
	mdl_t *mdl = make_model({"A"}, {"u:x"});
	mdl->theta[0] = -0.0;
	EXPECT_EQ(save(mdl), "#mdl#0#0\n#rdr#0/0/0\n#qrk#1\n1:A,\n#qrk#1\n3:u:x,\n");
	mdl_free(mdl);
}

TEST(ModelFile, RoundTripIsBitExact) {
	const double nan = std::numeric_limits<double>::quiet_NaN();
	const std::vector<double> w = {DBL_MIN, -DBL_MAX,  4.9406564584124654e-324,
	                               -0.0,    nan,       0.1,
	                               1e300,   -2.5e-310, 1.0 / 3.0,
	                               DBL_MAX, -nan,      std::numeric_limits<double>::infinity(),
	                               0.0,     -1.0 / 7.0};
	// Keys with colons, commas, blanks, and the empty key (kind 0, no weights).
	mdl_t *mdl = make_model({"A", "B, C:", "l b"}, {"u:a:b,c d", "", "*:,,", "b: :"});
	mdl->type = 1;
	ASSERT_EQ(mdl->nftr, 3u + 3 + 9 + 9);
	for (uint64_t f = 0; f < mdl->nftr; f++)
		mdl->theta[f] = w[f % w.size()];
	const std::string text = save(mdl);
	EXPECT_NE(text.find("\n0:,\n"), std::string::npos);
	EXPECT_NE(text.find("\n9:u:a:b,c d,\n"), std::string::npos);
	mdl_t *back = load_model(text);
	EXPECT_EQ(back->type, 1u);
	ASSERT_EQ(back->nlbl, 3u);
	ASSERT_EQ(back->nobs, 4u);
	ASSERT_EQ(back->nftr, mdl->nftr);
	EXPECT_STREQ(qrk_id2str(back->reader->lbl, 1), "B, C:");
	EXPECT_STREQ(qrk_id2str(back->reader->lbl, 2), "l b");
	EXPECT_STREQ(qrk_id2str(back->reader->obs, 0), "u:a:b,c d");
	EXPECT_STREQ(qrk_id2str(back->reader->obs, 1), "");
	EXPECT_STREQ(qrk_id2str(back->reader->obs, 3), "b: :");
	for (uint64_t f = 0; f < mdl->nftr; f++) {
		const double a = mdl->theta[f], b = back->theta[f];
		if (isnan(a)) {
			// %a keeps the sign of a NaN, not its payload.
			EXPECT_TRUE(isnan(b)) << f;
			EXPECT_EQ(signbit(a), signbit(b)) << f;
		} else if (a == 0.0) {
			EXPECT_EQ(bits(b), 0u) << f; // -0 is not written, so it loads as +0
		} else {
			EXPECT_EQ(bits(a), bits(b)) << f;
		}
	}
	EXPECT_EQ(save(back), text);
	mdl_free(back);
	mdl_free(mdl);
}

TEST(ModelLoad, OlderHeaders) {
	// #mdl#N: type 0 with N weight lines.
	std::string text = "#mdl#3\n#rdr#0/0/0\n#qrk#1\n1:A,\n#qrk#1\n3:u:x,\n0=1\n0=2\n0=0x1p-2\n";
	mdl_t *mdl = load_model(text);
	EXPECT_EQ(mdl->type, 0u);
	EXPECT_EQ(mdl->theta[0], 0.25); // a repeated index keeps the last value
	mdl_free(mdl);

	// #rdr#npats/ntoks keeps the reader's own autouni.
	for (bool autouni : {false, true}) {
		opt_t opt = opt_defaults;
		opt.maxent = autouni;
		mdl = load_model(
		    "#mdl#2#0\n#rdr#2/1\n9:u:%x[0,0],\n1:b,\n#qrk#1\n1:A,\n#qrk#1\n3:u:x,\n", &opt);
		EXPECT_EQ(mdl->reader->autouni, autouni);
		EXPECT_EQ(mdl->reader->npats, 2u);
		EXPECT_EQ(mdl->reader->ntoks, 1u);
		mdl_free(mdl);
	}
}

// Weight lines of every shape; the fast parser must accept exactly what "%llu=%la\n" reads.
const char *const kWeightLines[] = {"1=0.5",
                                    "1=-1e-3",
                                    "0=0x1.8p-1",
                                    "1= 2",
                                    "1=2.5abc",
                                    " 1=3",
                                    "+1=4",
                                    "1=inf",
                                    "1=-nan",
                                    "1=nan",
                                    "1=1e",
                                    "1=0x",
                                    "1=.5",
                                    "01=-.5e1",
                                    "1=1e999",
                                    "1=-0x1p-1074",
                                    "1=\t7\r",
                                    "1 =1",
                                    "1=",
                                    "=1",
                                    "x=1",
                                    "1=x",
                                    "1",
                                    "2=1",
                                    "-1=1",
                                    "18446744073709551616=1",
                                    "1=0X1P+1",
                                    "1=+0x1p0",
                                    "1=0x1.fffffffffffffp+1023",
                                    "1=0x0.0000000000001p-1022",
                                    "1=-0x0.8p-1022",
                                    "1=0x1p-1022",
                                    "1=0x1p-1023",
                                    "1=0x1.fffffffffffff0p+0",
                                    "1=0x1p+1024",
                                    "1=0x2p+0",
                                    "1=0x1.Ap+0",
                                    "1=0x1.p+0",
                                    "1=0x1p0",
                                    "1=0x1p+00001",
                                    "1=0x0p+0",
                                    "1=0x1.8p-1 ",
                                    "1=0x1.8",
                                    "1=-0x1.23456789abcdep-7",
                                    ""};
const std::string kWeightHead = "#mdl#2#1\n#rdr#0/0/0\n#qrk#1\n1:A,\n#qrk#2\n3:u:x,\n3:u:y,\n";

// What sscanf makes of a weight line of a model with two features.
bool scanf_accepts(const char *line, unsigned long long *idx, double *val) {
	return sscanf(line, "%llu=%la\n", idx, val) == 2 && *idx < 2;
}

TEST(ModelLoad, WeightLinesReadAsScanfReadsThem) {
	for (const char *line : kWeightLines) {
		unsigned long long idx = 0;
		double val = 0;
		if (!scanf_accepts(line, &idx, &val))
			continue;
		mdl_t *mdl = load_model(kWeightHead + line + "\n");
		if (isnan(val))
			EXPECT_TRUE(isnan(mdl->theta[idx])) << line;
		else
			EXPECT_EQ(bits(mdl->theta[idx]), bits(val)) << line;
		mdl_free(mdl);
	}
}

TEST(ModelLoadDeath, WeightLinesScanfRejects) {
	for (const char *line : kWeightLines) {
		unsigned long long idx = 0;
		double val = 0;
		if (scanf_accepts(line, &idx, &val))
			continue;
		EXPECT_EXIT(capture::as_command([&] { load_dies(kWeightHead + line + "\n"); }),
		            testing::ExitedWithCode(1), "^error: invalid model format\n$")
		    << line;
	}
}

struct LoadError {
	const char *text;
	const char *err;
};

void expect_load_errors(const std::vector<LoadError> &cases) {
	for (const auto &c : cases)
		EXPECT_EXIT(capture::as_command([&] { load_dies(c.text); }),
		            testing::ExitedWithCode(1), c.err)
		    << c.text;
}

TEST(ModelLoadDeath, ModelHeaderAndWeights) {
	const char *bad = "^error: invalid model format\n$";
	expect_load_errors({
	    {"", bad},
	    {"#mdx#2#1\n", bad},
	    {"mdl#1\n", bad},
	    // More weights announced than lines present.
	    {"#mdl#2#2\n#rdr#0/0/0\n#qrk#1\n1:A,\n#qrk#1\n3:u:x,\n0=1\n", bad},
	    // Index past the feature count (F = 1).
	    {"#mdl#2#1\n#rdr#0/0/0\n#qrk#1\n1:A,\n#qrk#1\n3:u:x,\n1=1\n", bad},
	    {"#mdl#2#1\n#rdr#0/0/0\n#qrk#1\n1:A,\n#qrk#1\n3:u:x,\n99999999999=1\n", bad},
	    {"#mdl#2#1\n#rdr#0/0/0\n#qrk#1\n1:A,\n#qrk#1\n3:u:x,\n\n", bad},
	});
}

TEST(ModelLoadDeath, ReaderAndDatabaseSections) {
	expect_load_errors({
	    {"#mdl#2#0\n#rdx#0/0/0\n", "^error: broken file, invalid reader format\n$"},
	    {"#mdl#2#0\n", "^error: broken file, invalid reader format\n$"},
	    {"#mdl#2#0\n#rdr#0/0/0\n#qrk#x\n", "^error: invalid format\n\t<.*>\n$"},
	    {"#mdl#2#0\n#rdr#0/0/0\n#qrk#1\n1:A,\n#qrk#1\n4:u:x,\n", "invalid format\n\t<.*>\n$"},
	    {"#mdl#2#0\n#rdr#0/0/0\n#qrk#0\n#qrk#1\n3:u:x,\n",
	     "^error: cannot synchronize an empty model\n$"},
	    {"#mdl#2#0\n#rdr#0/0/0\n#qrk#1\n1:A,\n#qrk#0\n",
	     "^error: cannot synchronize an empty model\n$"},
	});
}

} // namespace
