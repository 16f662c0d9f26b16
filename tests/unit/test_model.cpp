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
#include "decoder.h"
#include "model.h"
#include "modelfile.h"
#include "quark.h"
#include "reader.h"
#include "testutil.h"

namespace {

using testutil::load_model;
using testutil::Output;

// A model synchronised over the given labels and observation keys, without patterns.
mdl_t *make_model(const std::vector<std::string> &labels, const std::vector<std::string> &obs) {
	// Labels and observation keys go into the reader's databases before the model exists, so the
	// one mdl_sync call sizes the whole feature index from them. Patterns are left empty.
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
void load_dies(const std::string &text, void (*load)(mdl_t *) = mdl_load,
               const char *name = nullptr) {
	// Nothing is freed, because the load is expected to end the process inside EXPECT_EXIT. The
	// text goes through a real FILE so that both loaders read it as they would read a model file.
	FILE *f = tmpfile();
	fwrite(text.data(), 1, text.size(), f);
	rewind(f);
	iol_t *iol = iol_new(f, nullptr);
	// With the default null name, error messages carry no "  at" line, as WeightLinesScanfRejects
	// expects. expect_load_errors passes "m.mdl" so that messages end with "  at m.mdl:N".
	iol_setname(iol, name);
	mdl_t *mdl = mdl_new(rdr_new(iol, false));
	load(mdl);
}

// Returns exactly the text mdl_save writes, so whole model files can be compared as strings.
std::string save(mdl_t *mdl) {
	Output out;
	mdl_save(mdl, out.iol);
	return out.str();
}

// Copies the representation of a double so tests compare weights bit for bit. This tells +0 from
// -0 and avoids NaN never comparing equal.
uint64_t bits(double d) {
	uint64_t u;
	memcpy(&u, &d, sizeof(u));
	return u;
}

// Labels A, B; observations u:x (kind 1), b:y (kind 2), *:z (kind 3).
const std::vector<std::string> kLabels = {"A", "B"};
// The prefix sets the kind: u gives a unigram block of Y weights, b a bigram block of Y*Y, * both.
// With Y = 2 that is 2 + 4 + (2 + 4) = 12 features.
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
	// A fresh model points at the shared default options and owns no weight or kind arrays until
	// it is synchronised.
	EXPECT_EQ(mdl->opt, &opt_defaults);
	EXPECT_EQ(mdl->reader, rdr);
	EXPECT_EQ(mdl->nlbl, 0u);
	EXPECT_EQ(mdl->nobs, 0u);
	EXPECT_EQ(mdl->nftr, 0u);
	EXPECT_EQ(mdl->theta, nullptr);
	EXPECT_EQ(mdl->kind, nullptr);
	mdl_free(mdl);
	// mdl_free accepts a null model.
	mdl_free(nullptr);
}

// Blocks are laid out in observation order: u:x takes [0,2), b:y takes [2,6), and *:z takes [6,8)
// for unigrams and [8,12) for bigrams. Every weight starts at +0, and both databases end up
// locked.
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

// A key without a kind prefix, here "x", gets kind 0 and no slots, so "u:a" still starts at offset
// 0 and the model has only Y = 2 features.
TEST(ModelSync, KeyOfAnotherKindHasNoWeights) {
	mdl_t *mdl = make_model(kLabels, {"x", "u:a"});
	EXPECT_EQ(mdl->kind[0], 0);
	EXPECT_EQ(mdl->uoff[1], 0u);
	EXPECT_EQ(mdl->nftr, 2u);
	mdl_free(mdl);
}

TEST(ModelSync, SecondSyncWithoutNewKeysChangesNothing) {
	mdl_t *mdl = make_model(kLabels, kObs);
	// A marker weight, used to show that an idle resync neither reallocates nor resets theta.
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
	// Unlocked first so that qrk_str2id can add u:w, which becomes id 3.
	qrk_lock(mdl->reader->obs, false);
	qrk_str2id(mdl->reader->obs, "u:w");
	mdl_sync(mdl);
	ASSERT_EQ(mdl->nftr, 14u);
	EXPECT_EQ(mdl->nobs, 4u);
	// The new key is appended after the last block, at offset 12. Existing offsets and weights
	// stay where they were, and the two new weights start at +0.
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
	// Stderr is captured because a change in the label count is reported as a warning rather than
	// ending the process.
	testing::internal::CaptureStderr();
	mdl_sync(mdl);
	EXPECT_EQ(testing::internal::GetCapturedStderr(),
	          "warning: labels count changed, discarding the model\n");
	EXPECT_EQ(mdl->nlbl, 3u);
	// u:x 3, b:y 9, *:z 3 + 9.
	ASSERT_EQ(mdl->nftr, 24u);
	// With Y = 3 the blocks are u:x [0,3), b:y [3,12), *:z unigram [12,15) and bigram [15,24).
	// Every weight is reset to +0, since old offsets no longer fit.
	EXPECT_EQ(mdl->boff[1], 3u);
	EXPECT_EQ(mdl->uoff[2], 12u);
	EXPECT_EQ(mdl->boff[2], 15u);
	for (uint64_t f = 0; f < 24; f++)
		EXPECT_EQ(bits(mdl->theta[f]), 0u) << f;
	mdl_free(mdl);
}

TEST(ModelSyncDeath, EmptyDatabases) {
	// Synchronising with no labels, or with no observations, ends the process with status 1 and
	// this message.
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
	// The single observation is a unigram, so the model has Y = 65535 features and no Y*Y block is
	// allocated.
	mdl_t *mdl = make_model(labels, {"u:x"});
	EXPECT_EQ(mdl->nftr, 65535u);
	mdl_free(mdl);
}

TEST(ModelCompact, KeepsOnlyActiveObservations) {
	mdl_t *mdl = make_model(kLabels, kObs);
	// Only *:z's weights, theta[6..11], are set: unigram 0.5 and -1, then bigram 0, 2, 0 and
	// 1e-300. u:x and b:y keep all-zero blocks, so compaction drops them.
	const double w[6] = {0.5, -1, 0, 2, 0, 1e-300};
	for (int i = 0; i < 6; i++)
		mdl->theta[6 + i] = w[i];
	testing::internal::CaptureStderr();
	mdl_compact(mdl);
	EXPECT_EQ(testing::internal::GetCapturedStderr(),
	          "    - Scan the model\n    - Compact it\n");
	ASSERT_EQ(mdl->nobs, 1u);
	// The survivor is renumbered to id 0, its blocks move to [0,2) and [2,6), and its weights keep
	// their order, zeros included.
	EXPECT_STREQ(qrk_id2str(mdl->reader->obs, 0), "*:z");
	// The database is locked, so looking up a removed key yields QRK_NONE instead of adding it
	// again.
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
	// A NaN weight is not equal to zero, so it keeps its observation just as a finite non-zero
	// weight would.
	mdl->theta[0] = NAN;        // u:x, label A
	mdl->theta[2 + 3] = -0.125; // b:y, B -> B
	testing::internal::CaptureStderr();
	mdl_compact(mdl);
	testing::internal::GetCapturedStderr();
	// *:z has only zero weights and is dropped. u:x and b:y keep their relative order, so b:y's
	// bigram block stays at [2,6) and the marked weight stays at index 5.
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
	// -0.0 compares equal to zero, so no observation survives and compaction ends the process as
	// an empty model would.
	mdl->theta[4] = -0.0;
	// The pattern is not anchored at the start, because the progress lines printed before the
	// failure come first on stderr.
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
	// The type is set before sync and written in the header. The 2 after it in "#mdl#2#2" is the
	// count of weight lines that follow.
	mdl->type = 2;
	mdl_sync(mdl);
	mdl->theta[0] = 1.0;
	mdl->theta[1] = -0.75;
	// Both weights are non-zero, so both are written, one "index=value" line each with the value
	// in hexadecimal floating point.
	EXPECT_EQ(save(mdl), kTenLines);
	mdl_free(mdl);

	mdl = load_model(kTenLines);
	EXPECT_EQ(mdl->type, 2u);
	EXPECT_EQ(mdl->nftr, 2u);
	EXPECT_EQ(mdl->theta[0], 1.0);
	EXPECT_EQ(mdl->theta[1], -0.75);
	// Loading the file and saving it again gives back the same ten lines.
	EXPECT_EQ(save(mdl), kTenLines);
	mdl_free(mdl);
}

// A host's locale neither changes the numbers of the model file nor is changed by saving
// or loading: weights keep the point, decimal ones read back, figures print with a point.
TEST(ModelFile, HostLocaleWithDecimalComma) {
	// Returns the name of a locale with a decimal comma that it switched to, or an empty string
	// when the host has none.
	const std::string name = testutil::set_comma_locale();
	if (name.empty())
		GTEST_SKIP() << "no locale with a decimal comma";
	ASSERT_STREQ(localeconv()->decimal_point, ",");
	mdl_t *mdl = load_model(kTenLines);
	EXPECT_EQ(save(mdl), kTenLines);
	mdl_free(mdl);
	std::string decimal = kTenLines;
	// Swaps the 9-character hexadecimal weight for a decimal one, to check that a decimal point is
	// still read under a comma locale.
	decimal.replace(decimal.find("-0x1.8p-1"), 9, "-0.75");
	mdl = load_model(decimal);
	EXPECT_EQ(mdl->theta[1], -0.75);
	mdl_free(mdl);
	// Static so that the capture-less lambda, which must convert to a plain function pointer for
	// info_redirect, can still append to it.
	static std::string shown;
	info_redirect([](void *, const char *t) { shown += t; }, nullptr);
	info("%.2f", 0.5);
	info_redirect(nullptr, nullptr);
	EXPECT_EQ(shown, "0.50");
	// The locale that was set before loading and saving is still the current one afterwards. It is
	// reset to "C" at the end so that later tests are not affected.
	EXPECT_EQ(setlocale(LC_ALL, nullptr), name);
	EXPECT_STREQ(localeconv()->decimal_point, ",");
	setlocale(LC_ALL, "C");
}

TEST(ModelSave, AllZeroWeightsWriteCountZero) {
	mdl_t *mdl = make_model({"A"}, {"u:x"});
	mdl->theta[0] = -0.0;
	// A -0 weight is not written, so the header announces 0 weight lines and none follow. The type
	// stays at its default of 0.
	EXPECT_EQ(save(mdl), "#mdl#0#0\n#rdr#0/0/0\n#qrk#1\n1:A,\n#qrk#1\n3:u:x,\n");
	mdl_free(mdl);
}

// A model its own reader would refuse is never written: not a byte goes out.
TEST(ModelSave, NonFiniteWeightIsRefused) {
	for (double bad : {NAN, INFINITY, -INFINITY}) {
		SCOPED_TRACE(bad);
		mdl_t *mdl = make_model({"A", "B"}, {"u:x"});
		// theta[1] is u:x under label B. The loop tries each non-finite value on a fresh model.
		mdl->theta[1] = bad;
		Output out;
		try {
			mdl_save(mdl, out.iol);
			ADD_FAILURE() << "saved";
		} catch (const tarvik_error &e) {
			EXPECT_EQ(e.text, "cannot save a model with weights that are not finite");
		}
		// The refusal comes before any output, so the channel is still empty after the exception.
		EXPECT_EQ(out.str(), "");
		mdl_free(mdl);
	}
}

TEST(ModelFile, RoundTripIsBitExact) {
	// Extremes, subnormals, both zeros and values with no exact decimal form, cycled over all 24
	// weights.
	const std::vector<double> w = {DBL_MIN, -DBL_MAX,  4.9406564584124654e-324,
	                               -0.0,    -4.9406564584124654e-324, 0.1,
	                               1e300,   -2.5e-310, 1.0 / 3.0,
	                               DBL_MAX, 2.2250738585072009e-308,  -1e-300,
	                               0.0,     -1.0 / 7.0};
	// Keys with colons, commas, blanks, and the empty key (kind 0, no weights).
	mdl_t *mdl = make_model({"A", "B, C:", "l b"}, {"u:a:b,c d", "", "*:,,", "b: :"});
	mdl->type = 1;
	// With Y = 3: "u:a:b,c d" has 3 weights, "" has none (kind 0), "*:,," has 3 + 9 and "b: :" has
	// 9.
	ASSERT_EQ(mdl->nftr, 3u + 3 + 9 + 9);
	for (uint64_t f = 0; f < mdl->nftr; f++)
		mdl->theta[f] = w[f % w.size()];
	const std::string text = save(mdl);
	// Keys are written with their length in front, so an empty key becomes "0:," and the
	// 9-character key keeps its own commas, colons and blank.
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
		if (a == 0.0) {
			EXPECT_EQ(bits(b), 0u) << f; // -0 is not written, so it loads as +0
		} else {
			EXPECT_EQ(bits(a), bits(b)) << f;
		}
	}
	// No -0 is ever written, so saving the loaded model reproduces the same text.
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
		// The test expects the reader's autouni to follow opt.maxent as given to load_model,
		// because a two-field "#rdr#2/1" line does not set it. The two patterns are "u:%x[0,0]"
		// and "b".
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
                                    "1=-inf",
                                    "1=INFINITY",
                                    "1=0x1.fffffffffffff8p+1023",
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
// One label and two unigram keys give F = 2, so valid indexes are 0 and 1. The header announces
// one weight line, and each test appends exactly one.
const std::string kWeightHead = "#mdl#2#1\n#rdr#0/0/0\n#qrk#1\n1:A,\n#qrk#2\n3:u:x,\n3:u:y,\n";

// What sscanf makes of a weight line of a model with two features; a value that
// is not finite is refused on top of that.
bool scanf_accepts(const char *line, unsigned long long *idx, double *val) {
	// sscanf skips blanks before each number and ignores whatever follows the value, so "1=2.5abc"
	// counts as accepted while "1 =1" does not. The index must also be below F = 2, and the value
	// must be finite.
	return sscanf(line, "%llu=%la\n", idx, val) == 2 && *idx < 2 && isfinite(*val);
}

// Only the lines the oracle accepts are loaded here. Each must put the very same bits at the very
// same index.
TEST(ModelLoad, WeightLinesReadAsScanfReadsThem) {
	for (const char *line : kWeightLines) {
		unsigned long long idx = 0;
		double val = 0;
		if (!scanf_accepts(line, &idx, &val))
			continue;
		mdl_t *mdl = load_model(kWeightHead + line + "\n");
		EXPECT_EQ(bits(mdl->theta[idx]), bits(val)) << line;
		mdl_free(mdl);
	}
}

// Each line the oracle refuses must end both loaders with the plain format error, which has no
// location because no name was set.
TEST(ModelLoadDeath, WeightLinesScanfRejects) {
	for (const char *line : kWeightLines) {
		unsigned long long idx = 0;
		double val = 0;
		if (scanf_accepts(line, &idx, &val))
			continue;
		for (auto load : {mdl_load, mdl_loadtag})
			EXPECT_EXIT(capture::as_command([&] { load_dies(kWeightHead + line + "\n", load); }),
			            testing::ExitedWithCode(1), "^error: invalid model format\n$")
			    << line;
	}
}

// One bad model file and the regular expression its stderr must match.
struct LoadError {
	const char *text;
	const char *err;
};

// Both loaders refuse a file alike, and name the line at fault alike.
void expect_load_errors(const std::vector<LoadError> &cases) {
	// Each case runs in its own process once per loader, under the name m.mdl, so that line
	// numbers appear in the messages.
	for (const auto &c : cases)
		for (auto load : {mdl_load, mdl_loadtag})
			EXPECT_EXIT(capture::as_command([&] { load_dies(c.text, load, "m.mdl"); }),
			            testing::ExitedWithCode(1), c.err)
			    << c.text << (load == mdl_load ? " (whole)" : " (for labelling)");
}

TEST(ModelLoadDeath, ModelHeaderAndWeights) {
	const char *bad1 = "^error: invalid model format\n  at m.mdl:1\n$";
	const char *bad7 = "^error: invalid model format\n  at m.mdl:7\n$";
	expect_load_errors({
	    {"", bad1},
	    {"#mdx#2#1\n", bad1},
	    {"mdl#1\n", bad1},
	    // Types other than maxent, memm and crf.
	    {"#mdl#3#0\n#rdr#0/0/0\n", bad1},
	    {"#mdl#9#1\n#rdr#0/0/0\n", bad1},
	    // More weights announced than lines present: the end of input is line 8.
	    {"#mdl#2#2\n#rdr#0/0/0\n#qrk#1\n1:A,\n#qrk#1\n3:u:x,\n0=1\n",
	     "^error: invalid model format\n  at m.mdl:8\n$"},
	    // Index past the feature count (F = 1).
	    {"#mdl#2#1\n#rdr#0/0/0\n#qrk#1\n1:A,\n#qrk#1\n3:u:x,\n1=1\n", bad7},
	    {"#mdl#2#1\n#rdr#0/0/0\n#qrk#1\n1:A,\n#qrk#1\n3:u:x,\n99999999999=1\n", bad7},
	    {"#mdl#2#1\n#rdr#0/0/0\n#qrk#1\n1:A,\n#qrk#1\n3:u:x,\n\n", bad7},
	    // Past a first weight line without its line end.
	    {"#mdl#2#2\n#rdr#0/0/0\n#qrk#1\n1:A,\n#qrk#1\n3:u:x,\n0=1",
	     "^error: invalid model format\n  at m.mdl:8\n$"},
	});
}

TEST(ModelLoadDeath, ReaderAndDatabaseSections) {
	expect_load_errors({
	    {"#mdl#2#0\n#rdx#0/0/0\n", "^error: broken file, invalid reader format\n  at m.mdl:2\n$"},
	    {"#mdl#2#0\n", "^error: broken file, invalid reader format\n  at m.mdl:2\n$"},
	    {"#mdl#2#0\n#rdr#0/0/0\n#qrk#x\n", "^error: invalid format\n  at m.mdl:3\n$"},
	    {"#mdl#2#0\n#rdr#0/0/0\n#qrk#1\n1:A,\n#qrk#1\n4:u:x,\n",
	     "invalid format\n  at m.mdl:6\n$"},
	    {"#mdl#2#0\n#rdr#0/0/0\n#qrk#1\n1:A,\n#qrk#x\n",
	     "^error: invalid format\n  at m.mdl:5\n$"},
	    {"#mdl#2#0\n#rdr#0/0/0\n#qrk#1\n1:A,\n#qrk#2\n3:u:x,\n",
	     "^error: invalid format\n  at m.mdl:7\n$"},
	    {"#mdl#2#0\n#rdr#0/0/0\n#qrk#0\n#qrk#1\n3:u:x,\n",
	     "^error: cannot synchronize an empty model\n$"},
	    {"#mdl#2#0\n#rdr#0/0/0\n#qrk#1\n1:A,\n#qrk#0\n",
	     "^error: cannot synchronize an empty model\n$"},
	    // Neither labels nor observations: nothing to decode over.
	    {"#mdl#2#0\n#rdr#0/0/0\n#qrk#0\n#qrk#0\n",
	     "^error: cannot synchronize an empty model\n$"},
	});
}

// ---- Loading for labelling ------------------------------------------------

// A channel handing out the lines of a text one by one, as a host's callback does.
struct LineFeed {
	// The text to hand out and the offset of the next line in it.
	std::string text;
	size_t pos = 0;
};

// Returns a new copy of the next line without its '\n', or nullptr once the text is used up. A
// last line with no line end is returned whole.
char *feed_gets(void *in) {
	LineFeed *f = static_cast<LineFeed *>(in);
	if (f->pos >= f->text.size())
		return nullptr;
	size_t end = f->text.find('\n', f->pos);
	if (end == std::string::npos)
		end = f->text.size();
	// As a C string: a NUL byte cuts the line, as the stream reader does.
	char *line = xstrdup(f->text.substr(f->pos, end - f->pos).c_str());
	// After a last line with no line end, pos passes the end of the text, and the next call
	// returns nullptr.
	f->pos = end + 1;
	return line;
}

// A model loaded by load from text, read from a seekable stream (in blocks) or from a
// callback (line by line).
mdl_t *load_via(const std::string &text, bool stream, void (*load)(mdl_t *),
                LineFeed *feed = nullptr) {
	iol_t *iol;
	// A stream wraps the whole text. A callback gets feed as its argument, so feed must stay alive
	// while the channel is read.
	if (stream) {
		iol = testutil::input_iol(text);
	} else {
		feed->text = text;
		iol = iol_new2(feed_gets, feed, nullptr, nullptr);
	}
	mdl_t *mdl = mdl_new(rdr_new(iol, false));
	load(mdl);
	return mdl;
}

// A CRF model file with labels A and B, no pattern, the given keys and weight lines.
std::string crf_text(const std::vector<std::string> &keys, const std::vector<std::string> &w) {
	// The first count is the number of weight lines, and each key is written with its length in
	// front, as mdl_save writes it.
	std::string t = "#mdl#2#" + std::to_string(w.size()) + "\n#rdr#0/0/0\n#qrk#2\n1:A,\n1:B,\n";
	t += "#qrk#" + std::to_string(keys.size()) + "\n";
	for (const auto &k : keys)
		t += std::to_string(k.size()) + ":" + k + ",\n";
	for (const auto &l : w)
		t += l + "\n";
	return t;
}

uint64_t nweights(uint8_t kind, uint64_t Y) {
	// Bit 1 of the kind adds a unigram block of Y weights, and bit 2 a bigram block of Y*Y. For
	// example, kind 3 with Y = 2 gives 2 + 4 = 6.
	return ((kind & 1) ? Y : 0) + ((kind & 2) ? Y * Y : 0);
}

// The weights of an observation's blocks, unigram block first; empty when the model
// does not know the key.
std::vector<double> weights_of(mdl_t *mdl, const std::string &key) {
	// The lookup may return QRK_NONE, which happens for keys the labelling load has dropped.
	const uint64_t o = qrk_str2id(mdl->reader->obs, key.c_str());
	if (o == QRK_NONE)
		return {};
	const uint64_t Y = mdl->nlbl;
	std::vector<double> w;
	if (mdl->kind[o] & 1)
		w.insert(w.end(), mdl->theta + mdl->uoff[o], mdl->theta + mdl->uoff[o] + Y);
	if (mdl->kind[o] & 2)
		w.insert(w.end(), mdl->theta + mdl->boff[o], mdl->theta + mdl->boff[o] + Y * Y);
	return w;
}

// Keys u:a u:b b:c *:d x:e u:f b:g hold the weights [0,2) [2,4) [4,8) [8,14) none
// [14,16) [16,20).
const std::vector<std::string> kKeys = {"u:a", "u:b", "b:c", "*:d", "x:e", "u:f", "b:g"};

TEST(ModelLoadTag, KeepsOnlyObservationsWithWeights) {
	struct Case {
		const char *name;
		std::string text;
		std::vector<std::string> kept;
	};
	std::string nul = crf_text({"u:a", "u:b"}, {"2=1"});
	// Replaces the 7 bytes "3:u:b,\n" with 12 bytes that put a NUL and "tail" after the key's
	// comma. The length is explicit because of the NUL. The only weight, index 2, belongs to u:b.
	nul.replace(nul.find("3:u:b,\n"), 7, std::string("3:u:b,\0tail\n", 12));
	std::string noend = crf_text({"u:a", "u:b"}, {"1=-1", "3=1"});
	// Drops the final '\n', so "3=1" ends the input without a line end.
	noend.pop_back();
	const std::vector<Case> cases = {
	    {"few weights, in order",
	     crf_text(kKeys, {"2=0x1p+0", "3=-0.5", "11=0.25", "17=2"}),
	     {"u:b", "*:d", "b:g"}},
	    // As many lines as half the weights: read into a vector of every weight.
	    {"many weights, zeros among them",
	     crf_text(kKeys, {"0=0", "1=0", "2=1", "3=0", "4=0", "5=0", "6=0", "7=-0", "8=0", "9=0",
	                      "10=1e-300", "19=3"}),
	     {"u:b", "*:d", "b:g"}},
	    // The last line of an index wins, even when it sets 0.
	    {"out of order, repeated",
	     crf_text(kKeys, {"17=2", "2=1", "2=0", "9=-1", "0=1", "0=0x0p+0", "3=4", "15=1e-300"}),
	     {"u:b", "*:d", "u:f", "b:g"}},
	    {"many weights, out of order, repeated",
	     crf_text(kKeys, {"19=1", "0=1", "0=0", "1=0", "5=1", "5=0", "4=2", "14=1", "8=0",
	                      "13=0", "12=0", "2=0"}),
	     {"b:c", "u:f", "b:g"}},
	    {"negative zero", crf_text(kKeys, {"0=-0", "2=1"}), {"u:b"}},
	    {"all zero", crf_text(kKeys, {}), {}},
	    // A key listed twice is one observation; such a file is kept whole.
	    {"key twice", crf_text({"u:a", "u:b", "u:a", "u:c"}, {"4=1"}), {"u:a", "u:b", "u:c"}},
	    {"NUL byte after a key", nul, {"u:b"}},
	    {"no final line end", noend, {"u:a", "u:b"}},
	};
	for (const Case &c : cases) {
		for (bool stream : {true, false}) {
			SCOPED_TRACE(std::string(c.name) + (stream ? ", stream" : ", callback"));
			LineFeed f1, f2;
			mdl_t *whole = load_via(c.text, stream, mdl_load, &f1);
			mdl_t *tag = load_via(c.text, stream, mdl_loadtag, &f2);
			ASSERT_EQ(tag->nlbl, 2u);
			ASSERT_EQ(tag->nobs, c.kept.size());
			uint64_t F = 0;
			for (uint64_t o = 0; o < tag->nobs; o++) {
				EXPECT_EQ(qrk_id2str(tag->reader->obs, o), c.kept[o]);
				// A kept key has the same kind as in the whole model, so its blocks have the same
				// sizes.
				EXPECT_EQ(tag->kind[o], whole->kind[qrk_str2id(whole->reader->obs, c.kept[o].c_str())]);
				F += nweights(tag->kind[o], 2);
			}
			EXPECT_EQ(tag->nftr, F);
			EXPECT_TRUE(qrk_lock(tag->reader->obs, true));
			EXPECT_TRUE(qrk_lock(tag->reader->lbl, true));
			// Kept observations have their weights, bit for bit; the others none.
			for (uint64_t o = 0; o < whole->nobs; o++) {
				const std::string key = qrk_id2str(whole->reader->obs, o);
				const std::vector<double> w = weights_of(whole, key), t = weights_of(tag, key);
				// Any key dropped by the labelling load must have only zero weights in the whole
				// model; -0 passes this check too.
				if (t.empty()) {
					for (double v : w)
						EXPECT_EQ(v, 0.0) << key;
					continue;
				}
				ASSERT_EQ(t.size(), w.size()) << key;
				for (size_t i = 0; i < w.size(); i++)
					EXPECT_EQ(bits(t[i]), bits(w[i])) << key << " " << i;
			}
			mdl_free(whole);
			mdl_free(tag);
		}
	}
}

// Reading stops after the last weight line: what follows in the stream is still there.
TEST(ModelLoadTag, StreamLeftAfterTheLastWeightLine) {
	// Stream input is read in blocks, yet both loaders must leave the FILE just after the last
	// weight line; the fgets on the same FILE checks that.
	const std::string text = crf_text(kKeys, {"2=1", "9=-1"}) + "rest of the input\n";
	for (auto load : {mdl_load, mdl_loadtag}) {
		FILE *f = tmpfile();
		fwrite(text.data(), 1, text.size(), f);
		rewind(f);
		mdl_t *mdl = mdl_new(rdr_new(iol_new(f, nullptr), false));
		load(mdl);
		char buf[64];
		ASSERT_NE(fgets(buf, sizeof(buf), f), nullptr);
		EXPECT_STREQ(buf, "rest of the input\n");
		mdl_free(mdl);
		fclose(f);
	}
}

// Labels, scores, n-best lists and posteriors of a model loaded for labelling are those
// of the whole model, for every scoring of every model type.
TEST(ModelLoadTag, DecodesAsTheWholeModel) {
	// Three labels; of twelve observations half have no non-zero weight.
	std::vector<std::string> keys;
	for (int i = 0; i < 12; i++)
		keys.push_back(std::string(1, "ub*"[i % 3]) + ":" + std::to_string(i));
	std::string w;
	uint64_t F = 0, nact = 0;
	for (int i = 0; i < 12; i++) {
		const uint64_t n = nweights(keys[i][0] == 'u' ? 1 : keys[i][0] == 'b' ? 2 : 3, 3);
		for (uint64_t d = 0; d < n; d++)
			if (i % 2 == 0 && (d * 7 + i) % 3 != 0) {
				w += std::to_string(F + d) + "=" + std::to_string(((int)(d * 37 + i * 11) % 19 - 9) / 4.0) + "\n";
				nact++;
			}
		F += n;
	}
	// The sequences mix keys the labelling load keeps, odd keys it drops (b:1, u:3, *:5 and
	// others) and tokens the model lacks (u:4, u:12).
	const std::string data = "u:0 b:1 *:2 u:3 B\n"
	                         "u:6 *:8 b:7 u:9 *:11 A\n"
	                         "*:5 u:4 C\n"
	                         "u:12 b:10 *:2 *:8 A\n"
	                         "u:0 u:6 b:4 B\n";
	for (int type : {0, 1, 2}) {
		const std::string text = "#mdl#" + std::to_string(type) + "#" + std::to_string(nact) +
		                         "\n#rdr#0/0/0\n#qrk#3\n1:A,\n1:B,\n1:C,\n#qrk#12\n" + [&] {
			                         std::string k;
			                         for (const auto &s : keys)
				                         k += std::to_string(s.size()) + ":" + s + ",\n";
			                         return k;
		                         }() + w;
		for (int mode = 0; mode < 4; mode++) {
			SCOPED_TRACE("type " + std::to_string(type) + ", scoring " + std::to_string(mode));
			opt_t opt = opt_defaults;
			// The two bits of mode select the four combinations of lblpost and force.
			opt.lblpost = mode & 1;
			opt.force = mode & 2;
			mdl_t *whole = load_model(text, &opt);
			rdr_t *rdr = rdr_new(testutil::input_iol(text), false);
			mdl_t *tag = mdl_new(rdr);
			// The options are set before mdl_loadtag so that both models load and score under the
			// same settings.
			tag->opt = &opt;
			mdl_loadtag(tag);
			ASSERT_LT(tag->nobs, whole->nobs);
			iol_t *in = testutil::input_iol(data);
			raw_t *raw = rdr_readraw(in, false);
			seq_t *sw = rdr_raw2seq(whole->reader, raw, true);
			seq_t *st = rdr_raw2seq(tag->reader, raw, true);
			// N = 4 paths for the n-best run. The single-path run fills only the first T entries,
			// and the rest stay zero in both vectors.
			const uint32_t T = raw->len, N = 4;
			std::vector<uint32_t> ow(T * N), ot(T * N);
			std::vector<double> sw_(N), st_(N), pw(T * N), pt(T * N);
			tag_viterbi(whole, sw, ow.data(), sw_.data(), pw.data());
			tag_viterbi(tag, st, ot.data(), st_.data(), pt.data());
			// The paths, the best score and the T posteriors must match exactly between the whole
			// model and the one loaded for labelling.
			EXPECT_EQ(ow, ot);
			EXPECT_EQ(bits(sw_[0]), bits(st_[0]));
			for (uint32_t t = 0; t < T; t++)
				EXPECT_EQ(bits(pw[t]), bits(pt[t])) << t;
			tag_nbviterbi(whole, sw, N, ow.data(), sw_.data(), pw.data());
			tag_nbviterbi(tag, st, N, ot.data(), st_.data(), pt.data());
			EXPECT_EQ(ow, ot);
			for (uint32_t n = 0; n < N; n++)
				EXPECT_EQ(bits(sw_[n]), bits(st_[n])) << n;
			// For the n-best run, all T*N posterior entries are compared, not only the first
			// path's.
			for (uint32_t i = 0; i < T * N; i++)
				EXPECT_EQ(bits(pw[i]), bits(pt[i])) << i;
			rdr_freeseq(sw);
			rdr_freeseq(st);
			rdr_freeraw(raw);
			iol_free(in);
			mdl_free(whole);
			mdl_free(tag);
		}
	}
}

} // namespace
