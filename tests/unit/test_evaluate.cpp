// Check-mode statistics: token counts per label, chunk counts by the CoNLL rules, the report.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "capture.h"
#include "evaluate.h"

namespace {

using Seqs = std::vector<std::vector<std::string>>;

// Covers every prefix B, I, E, S, L and U with one type, plus O, so evl_check turns chunk scoring
// on for these labels.
const std::vector<std::string> kChunkLabels = {"O",    "B-NP", "I-NP", "E-NP", "S-NP", "L-NP",
                                               "U-NP", "B-VP", "I-VP", "E-VP", "S-VP"};

std::vector<std::string> split(const std::string &s) {
	std::istringstream in(s);
	std::vector<std::string> r;
	for (std::string w; in >> w;)
		r.push_back(w);
	return r;
}

// Sequences written as "tag tag | tag tag" (| separates sequences).
Seqs seqs(const std::string &s) {
	// The list starts with one empty sequence, so text without "|" gives exactly one sequence and
	// "" gives one empty sequence; each "|" opens a new one.
	Seqs r(1);
	for (const std::string &w : split(s)) {
		if (w == "|")
			r.emplace_back();
		else
			r.back().push_back(w);
	}
	return r;
}

// nref and nprd count chunks, nok sums the correct chunks over types, and cacc counts positions
// whose tags agree once L is read as E and U as S. For example, ref "B-NP B-NP" makes two
// one-token chunks, while pred "B-NP I-NP" makes one two-token chunk. That gives nok 0, and only
// position 0 agrees, so cacc is 1.
TEST(Evaluate, ChunkBoundaries) {
	struct Case {
		const char *name, *ref, *prd;
		uint64_t nref, nprd, nok, cacc;
	};
	const Case cases[] = {
	    {"same chunks", "B-NP I-NP O B-VP", "B-NP I-NP O B-VP", 2, 2, 2, 4},
	    {"B after B splits", "B-NP B-NP", "B-NP I-NP", 2, 1, 0, 1},
	    {"I after O opens", "O I-NP I-NP", "O B-NP I-NP", 1, 1, 1, 2},
	    {"I of another type opens", "B-NP I-VP", "B-NP I-NP", 2, 1, 0, 1},
	    {"I after E opens", "B-NP E-NP I-NP", "B-NP I-NP I-NP", 2, 1, 0, 2},
	    {"E closes", "B-NP E-NP E-NP", "B-NP E-NP S-NP", 2, 2, 2, 2},
	    {"E and I end alike before O", "B-NP E-NP O", "B-NP I-NP O", 1, 1, 1, 2},
	    {"E after S opens", "S-NP E-NP", "S-NP S-NP", 2, 2, 2, 1},
	    {"I after S opens", "S-NP E-NP", "S-NP I-NP", 2, 2, 2, 1},
	    {"S is a chunk", "S-NP S-VP O", "S-NP B-VP O", 2, 2, 2, 2},
	    {"L and U read as E and S", "B-NP L-NP U-VP", "B-NP E-NP S-VP", 2, 2, 2, 3},
	    {"chunk at the end of a sequence", "O B-NP I-NP", "O B-NP I-NP", 1, 1, 1, 3},
	    {"prediction ends early", "B-NP I-NP I-NP", "B-NP I-NP O", 1, 1, 0, 2},
	    {"prediction runs on", "B-NP O", "B-NP I-NP", 1, 1, 0, 1},
	    {"different type same span", "B-NP I-NP", "B-VP I-VP", 1, 1, 0, 0},
	    {"sequences split chunks", "B-NP | I-NP", "B-NP | I-NP", 2, 2, 2, 2},
	    {"open match closed by the boundary", "B-NP I-NP | O", "B-NP I-NP | O", 1, 1, 1, 3},
	    {"unknown reference still chunks", "b-np O", "B-NP O", 1, 1, 0, 1},
	    {"all O", "O O", "O O", 0, 0, 0, 2},
	};
	for (const Case &c : cases) {
		evl_ptr e = evl_check(kChunkLabels, seqs(c.ref), seqs(c.prd));
		ASSERT_TRUE(e->chunks) << c.name;
		EXPECT_EQ(e->nref, c.nref) << c.name;
		EXPECT_EQ(e->nprd, c.nprd) << c.name;
		uint64_t ok = 0, tok = 0;
		// Correct chunks are kept per type only, so the total is summed here.
		for (uint32_t i = 0; i < evl_ntypes(e.get()); i++) {
			evl_type_t t;
			evl_type(e.get(), i, &t);
			ok += t.nok;
		}
		EXPECT_EQ(ok, c.nok) << c.name;
		for (const auto &s : seqs(c.ref))
			tok += s.size();
		// ctok counts every reference token, including ones with unknown labels such as "b-np".
		EXPECT_EQ(e->ctok, tok) << c.name;
		EXPECT_EQ(e->cacc, c.cacc) << c.name;
	}
}

// The four types come out in byte order (AB, M, ZZ, x), uppercase before lowercase. The unknown
// label "B-x" still adds a reference chunk of type x. M is predicted at positions 2 and 4, but
// only position 4 matches the reference span.
TEST(Evaluate, TypesSortedWithTheirCounts) {
	const std::vector<std::string> labels = {"O", "B-ZZ", "I-ZZ", "B-AB", "B-M"};
	evl_ptr e = evl_check(labels, seqs("B-ZZ I-ZZ B-AB O B-M | B-x"),
	                      seqs("B-ZZ I-ZZ B-M O B-M | O"));
	struct Want {
		const char *name;
		uint64_t nref, nprd, nok;
	};
	const Want want[] = {{"AB", 1, 0, 0}, {"M", 1, 2, 1}, {"ZZ", 1, 1, 1}, {"x", 1, 0, 0}};
	ASSERT_EQ(evl_ntypes(e.get()), 4u);
	for (uint32_t i = 0; i < 4; i++) {
		evl_type_t t;
		evl_type(e.get(), i, &t);
		EXPECT_STREQ(t.name, want[i].name);
		EXPECT_EQ(t.nref, want[i].nref) << want[i].name;
		EXPECT_EQ(t.nprd, want[i].nprd) << want[i].name;
		EXPECT_EQ(t.nok, want[i].nok) << want[i].name;
	}
	EXPECT_EQ(e->nunk, 1u);
	// unk keeps the first unknown reference label met, and nunk counts all of them.
	EXPECT_STREQ(e->unk, "B-x");
}

TEST(Evaluate, ChunkSectionOnlyForChunkLabels) {
	struct Case {
		std::vector<std::string> labels;
		bool chunks;
	};
	// Chunk scoring stays on only while each label is O or a known prefix, a dash and a non-empty
	// type. One label like "o", "B-", "X-NP" or "BNP", or an empty label list, turns it off.
	const Case cases[] = {
	    {{"O", "B-NP", "I-NP", "E-NP", "S-NP", "L-X", "U-Y"}, true},
	    {{"A", "B"}, false},
	    {{"O", "B-NP", "o"}, false},
	    {{"O", "B-"}, false},
	    {{"O", "X-NP"}, false},
	    {{"O", "BNP"}, false},
	    {{}, false},
	};
	for (const Case &c : cases) {
		evl_ptr e = evl_check(c.labels, {}, {});
		EXPECT_EQ(e->chunks, c.chunks) << testing::PrintToString(c.labels);
	}
}

// Token counts: unknown references count as positions only, never as errors.
TEST(Evaluate, TokenCounts) {
	struct Case {
		const char *ref, *prd;
		uint64_t tcnt, terr, scnt, serr, nunk;
	};
	// tcnt counts every position, but terr and serr only count mismatches at known references. In
	// the third row, the Z positions add to tcnt but never to terr. Only the first sequence has an
	// error (A against B), so serr is 1 of 3.
	const Case cases[] = {
	    {"A A B", "A B B", 3, 1, 1, 1, 0},
	    {"A Z B", "A B B", 3, 0, 1, 0, 1},
	    {"A Z | Z B | A", "B A | A B | A", 5, 1, 3, 1, 2},
	};
	for (const Case &c : cases) {
		evl_ptr e = evl_check({"A", "B"}, seqs(c.ref), seqs(c.prd));
		EXPECT_EQ(e->tcnt, c.tcnt) << c.ref;
		EXPECT_EQ(e->terr, c.terr) << c.ref;
		EXPECT_EQ(e->scnt, c.scnt) << c.ref;
		EXPECT_EQ(e->serr, c.serr) << c.ref;
		EXPECT_EQ(e->nunk, c.nunk) << c.ref;
	}
	evl_ptr e = evl_check({"A", "B"}, seqs("A A B"), seqs("A B B"));
	// The six values fit reference counts {2, 1}, predicted counts {1, 2} and correct counts {1,
	// 1} for A and B, in that order.
	const uint64_t stat[] = {2, 1, 1, 2, 1, 1};
	for (int i = 0; i < 6; i++)
		EXPECT_EQ(e->stat[i], stat[i]) << i;
}

// Returns what evl_report writes to the error stream when run under capture::as_command.
std::string report(const evl_t *e) {
	return capture::run([&] { capture::as_command([&] { evl_report(e); }); }).err;
}

TEST(Evaluate, Report) {
	struct Case {
		const char *name;
		std::vector<std::string> labels;
		const char *ref, *prd;
		std::string want;
	};
	// In the worked example, A has Pr 1/1 and Rc 1/2, so F1 = 2·1·0.5/1.5 = 0.67. The (all) row is
	// 2 correct out of 3 positions. In the chunk case, the chunks are NP[0,1], VP[3], NP[4]
	// against NP[0], VP[3], VP[4], so only VP[3] is correct. The trailing number on each type row
	// is its predicted chunk count.
	const Case cases[] = {
	    {"worked example", {"A", "B"}, "A A B", "A B B",
	     "    Nb sequences  : 1\n"
	     "    Token error   : 33.33%\n"
	     "    Sequence error: 100.00%\n"
	     "* Per label statistics\n"
	     "    A       Pr=1.00  Rc=0.50  F1=0.67\n"
	     "    B       Pr=0.50  Rc=1.00  F1=0.67\n"
	     "    (all)   Pr=0.67  Rc=0.67  F1=0.67\n"},
	    {"unknown references", {"A", "B"}, "a Z B", "A B B",
	     "warning: 2 reference labels unknown to the model were not scored (first: 'a')\n"
	     "    Nb sequences  : 1\n"
	     "    Token error   :  0.00%\n"
	     "    Sequence error:  0.00%\n"
	     "* Per label statistics\n"
	     "    A       Pr=nan  Rc=nan  F1=nan\n"
	     "    B       Pr=1.00  Rc=1.00  F1=1.00\n"
	     "    (all)   Pr=1.00  Rc=1.00  F1=1.00\n"},
	    {"no known reference", {"A", "B"}, "a Z", "A B",
	     "warning: 2 reference labels unknown to the model were not scored (first: 'a')\n"
	     "    Nb sequences  : 1\n"
	     "    Token error   :  0.00%\n"
	     "    Sequence error:  0.00%\n"
	     "* Per label statistics\n"
	     "    A       Pr=nan  Rc=nan  F1=nan\n"
	     "    B       Pr=nan  Rc=nan  F1=nan\n"
	     "    (all)   Pr=0.00  Rc=0.00  F1=0.00\n"
	     "error: no reference label of the input is known to the model\n"},
	    {"chunks", {"O", "B-NP", "I-NP", "B-VP"}, "B-NP I-NP O B-VP B-NP", "B-NP O O B-VP B-VP",
	     "    Nb sequences  : 1\n"
	     "    Token error   : 40.00%\n"
	     "    Sequence error: 100.00%\n"
	     "* Per label statistics\n"
	     "    O       Pr=0.50  Rc=1.00  F1=0.67\n"
	     "    B-NP    Pr=1.00  Rc=0.50  F1=0.67\n"
	     "    I-NP    Pr=nan  Rc=0.00  F1=nan\n"
	     "    B-VP    Pr=0.50  Rc=1.00  F1=0.67\n"
	     "    (all)   Pr=0.60  Rc=0.60  F1=0.60\n"
	     "* Chunk statistics (3 reference chunks, 3 predicted, 1 correct)\n"
	     "    accuracy:  60.00%; precision:  33.33%; recall:  33.33%; FB1:  33.33\n"
	     "    NP         precision:   0.00%; recall:   0.00%; FB1:   0.00  1\n"
	     "    VP         precision:  50.00%; recall: 100.00%; FB1:  66.67  2\n"},
	};
	for (const Case &c : cases) {
		evl_ptr e = evl_check(c.labels, seqs(c.ref), seqs(c.prd));
		EXPECT_EQ(report(e.get()), c.want) << c.name;
	}
}

// Nothing read: no table of nan, the error alone.
TEST(Evaluate, ReportOnNothing) {
	evl_ptr e = evl_check({"O", "B-NP"}, {}, {});
	EXPECT_EQ(report(e.get()), "error: no reference label of the input is known to the model\n");
}

// Chunks pair by equal span; a chunk with no counterpart of its span goes to (none).
TEST(Evaluate, ChunkConfusion) {
	evl_ptr e = evl_check(kChunkLabels, seqs("B-NP I-NP O B-VP B-NP | B-VP I-VP"),
	                      seqs("B-NP I-NP O B-NP B-VP | B-VP O"));
	// Index evl_ntypes, here 2, addresses the (none) row and column.
	ASSERT_EQ(evl_ntypes(e.get()), 2u); // NP, VP; index 2 is (none)
	const uint64_t want[3][3] = {{1, 1, 0}, {1, 0, 1}, {0, 1, 0}};
	for (uint32_t r = 0; r < 3; r++)
		for (uint32_t p = 0; p < 3; p++)
			EXPECT_EQ(evl_chunk_confusion(e.get(), r, p), want[r][p]) << r << " " << p;
	const std::string out =
	    capture::run([&] { capture::as_command([&] { evl_report_confusion(e.get()); }); }).err;
	EXPECT_EQ(out.substr(out.find("* Chunk confusion")),
	          "* Chunk confusion over equal spans (rows: reference, columns: predicted)\n"
	          "            NP  VP  (none)  total\n"
	          "    NP       1   1       0      2\n"
	          "    VP       1   0       1      2\n"
	          "    (none)   0   1       0      1\n"
	          "    total    2   2       1      5\n"
	          "    boundary errors: 1 reference and 1 predicted chunks without a chunk of the "
	          "same span\n");
}

// Averages run over the labels met on either side, the ignored ones left out; a label
// never right counts 0, not NaN.
TEST(Evaluate, Averages) {
	struct Case {
		const char *name, *ref, *prd;
		std::vector<const char *> ignore;
		uint32_t n;
		double pr, rc, f1, wpr, wrc, wf1;
	};
	// In the worked example, A has Pr 1 and Rc 0.5, and B has Pr 0.5 and Rc 1. The plain means are
	// 0.75 and 0.75. Weighting by reference count (A 2, B 1) gives wpr (2·1 + 0.5)/3 = 5/6 and wrc
	// (2·0.5 + 1)/3 = 2/3.
	const Case cases[] = {
	    {"worked example", "A A B", "A B B", {}, 2, 0.75, 0.75, 2.0 / 3, 5.0 / 6, 2.0 / 3, 2.0 / 3},
	    {"absent label left out", "A A", "A A", {}, 1, 1, 1, 1, 1, 1, 1},
	    {"never right", "A B", "B A", {}, 2, 0, 0, 0, 0, 0, 0},
	    {"ignored", "A A B", "A B B", {"A"}, 1, 0.5, 1, 2.0 / 3, 0.5, 1, 2.0 / 3},
	    {"nothing left", "A A", "A A", {"A", "B"}, 0, 0, 0, 0, 0, 0, 0},
	};
	for (const Case &c : cases) {
		// C is a model label that never appears on either side, so it never enters n.
		evl_ptr e = evl_check({"A", "B", "C"}, seqs(c.ref), seqs(c.prd));
		for (const char *name : c.ignore)
			EXPECT_TRUE(evl_ignore(e.get(), name)) << c.name;
		evl_avg_t a;
		evl_averages(e.get(), false, &a);
		EXPECT_EQ(a.n, c.n) << c.name;
		const double got[] = {a.pr, a.rc, a.f1, a.wpr, a.wrc, a.wf1};
		const double want[] = {c.pr, c.rc, c.f1, c.wpr, c.wrc, c.wf1};
		for (int i = 0; i < 6; i++)
			EXPECT_DOUBLE_EQ(got[i], want[i]) << c.name << " " << i;
	}
	// evl_ignore accepts a chunk type or a full label and returns false for a name it does not
	// know. A name it refused is then not reported as ignored.
	evl_ptr e = evl_check(kChunkLabels, {}, {});
	EXPECT_TRUE(evl_ignore(e.get(), "NP"));  // a chunk type
	EXPECT_TRUE(evl_ignore(e.get(), "B-NP")); // a label
	EXPECT_FALSE(evl_ignore(e.get(), "XP"));
	EXPECT_FALSE(evl_ignored(e.get(), "XP"));
}

} // namespace
