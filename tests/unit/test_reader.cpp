// Sequence reader: data format, raw features, patterns, maximum-entropy
// reading, locked vocabularies, pattern files and the reader's model section.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capture.h"
#include "model.h"
#include "modelfile.h"
#include "reader.h"
#include "testutil.h"

namespace {

using namespace std::string_literals;
using Keys = std::vector<std::string>;

struct Reader {
	rdr_t *r;
	dat_t *dat = nullptr;
	explicit Reader(bool autouni = false, iol_t *iol = nullptr) : r(rdr_new(iol, autouni)) {}
	~Reader() {
		rdr_freedat(dat);
		rdr_free(r);
	}
	void pats(const std::string &text) {
		iol_t *iol = testutil::input_iol(text);
		rdr_loadpat(r, iol);
		iol_free(iol);
	}
	dat_t *read(const std::string &text, bool lbl = true) {
		rdr_freedat(dat);
		iol_t *iol = testutil::input_iol(text);
		dat = rdr_readdat(r, iol, lbl);
		iol_free(iol);
		return dat;
	}
	Keys keys(const uint64_t *ids, uint32_t n) const {
		Keys k;
		for (uint32_t i = 0; i < n; i++)
			k.push_back(qrk_id2str(r->obs, ids[i]));
		return k;
	}
	Keys uni(uint32_t s, uint32_t t) const {
		const pos_t &p = dat->seq[s]->pos[t];
		return keys(p.uobs, p.ucnt);
	}
	Keys bi(uint32_t s, uint32_t t) const {
		const pos_t &p = dat->seq[s]->pos[t];
		return keys(p.bobs, p.bcnt);
	}
	std::string label(uint32_t s, uint32_t t) const {
		return qrk_id2str(r->lbl, dat->seq[s]->pos[t].lbl);
	}
	Keys vocab() const {
		Keys k;
		for (uint64_t i = 0; i < qrk_count(r->obs); i++)
			k.push_back(qrk_id2str(r->obs, i));
		return k;
	}
};

// A channel over a temporary file: unlike testutil's string channels it
// carries NUL bytes and empty texts exactly.
struct FileInput {
	FILE *f = tmpfile();
	iol_t *iol;
	explicit FileInput(const std::string &text) {
		fwrite(text.data(), 1, text.size(), f);
		rewind(f);
		iol = iol_new(f, nullptr);
	}
	~FileInput() {
		iol_free(iol);
		fclose(f);
	}
};

// The same for a channel handed over to a reader (its stream stays open).
iol_t *file_iol(const std::string &text) {
	FILE *f = tmpfile();
	fwrite(text.data(), 1, text.size(), f);
	rewind(f);
	return iol_new(f, nullptr);
}

Keys readraw(const std::string &text, bool autouni) {
	Keys out;
	FileInput in(text);
	iol_t *iol = in.iol;
	while (raw_t *raw = rdr_readraw(iol, autouni)) {
		std::string s;
		for (uint32_t i = 0; i < raw->len; i++)
			s += std::string(i ? "|" : "") + raw->lines[i];
		out.push_back(s);
		rdr_freeraw(raw);
	}
	return out;
}

TEST(Reader, BlankLinesSeparateSequences) {
	EXPECT_TRUE(readraw("\n\n\n", false).empty());
	EXPECT_TRUE(readraw("", false).empty());
	const std::string text = "\n\na X\nb Y \n\n\n \t \nc Z\r\n\r\nd W";
	EXPECT_EQ(readraw(text, false), Keys({"a X|b Y ", "c Z", "d W"}));
	EXPECT_EQ(readraw(text, true), Keys({"a X", "b Y ", "c Z", "d W"}));
	Reader rd;
	EXPECT_EQ(rd.read(" \n\t\n\n"), nullptr);
}

TEST(Reader, LongSequenceAndLongLine) {
	std::string text, tok(100000, 'x');
	for (int i = 0; i < 100; i++)
		text += "u:" + std::to_string(i) + " L\n";
	text += "\nu:" + tok + " L\n";
	Reader rd;
	ASSERT_NE(rd.read(text), nullptr);
	ASSERT_EQ(rd.dat->nseq, 2u);
	EXPECT_EQ(rd.dat->seq[0]->len, 100u);
	EXPECT_EQ(rd.dat->mlen, 100u);
	EXPECT_TRUE(rd.dat->lbl);
	EXPECT_EQ(rd.uni(0, 99), Keys({"u:99"}));
	EXPECT_EQ(rd.uni(1, 0), Keys({"u:" + tok}));
}

TEST(Reader, RawFeatureLists) {
	Reader rd;
	ASSERT_NE(rd.read("u:a b:c *:d L\n"), nullptr);
	const seq_t *seq = rd.dat->seq[0];
	EXPECT_EQ(rd.uni(0, 0), Keys({"u:a", "*:d"}));
	EXPECT_EQ(rd.bi(0, 0), Keys({"b:c", "*:d"}));
	// One block: the unigram list, then the bigram list right after it.
	EXPECT_EQ(seq->pos[0].uobs, seq->raw);
	EXPECT_EQ(seq->pos[0].bobs, seq->raw + 2);
	EXPECT_EQ(std::vector<uint64_t>(seq->raw, seq->raw + 4),
	          std::vector<uint64_t>({0, 1, 2, 1}));
	EXPECT_EQ(rd.label(0, 0), "L");
}

// Keys are numbered as first met: sequence by sequence, position by position,
// unigram candidates before bigram-only tokens; labels after the observations.
TEST(Reader, IdentifierOrder) {
	Reader rd;
	ASSERT_NE(rd.read("u:1 b:2 u:3 L1\nb:4 *:5 u:1 L2\n\n\tb:6   u:7 L2\nL3\n"), nullptr);
	EXPECT_EQ(rd.vocab(), Keys({"u:1", "u:3", "b:2", "*:5", "b:4", "u:7", "b:6"}));
	EXPECT_EQ(rd.uni(0, 1), Keys({"*:5", "u:1"}));
	EXPECT_EQ(rd.bi(0, 1), Keys({"b:4", "*:5"}));
	EXPECT_EQ(qrk_id2str(rd.r->lbl, 0), "L1"s);
	EXPECT_EQ(rd.label(1, 1), "L3");
	EXPECT_EQ(rd.dat->seq[1]->pos[1].ucnt, 0u); // a line with its label only
	EXPECT_EQ(rd.dat->seq[1]->pos[1].bcnt, 0u);
}

TEST(Reader, UnlabelledData) {
	Reader rd;
	ASSERT_NE(rd.read("u:a *:b\n", false), nullptr);
	EXPECT_FALSE(rd.dat->lbl);
	EXPECT_EQ(rd.dat->seq[0]->pos[0].lbl, LBL_NONE);
	EXPECT_EQ(rd.uni(0, 0), Keys({"u:a", "*:b"}));
	EXPECT_EQ(qrk_count(rd.r->lbl), 0u);
}

TEST(Reader, InvalidFeature) {
	struct Case {
		const char *text, *bad;
	};
	const Case cases[] = {
	    {"u:a L\nx:b L\n", "x:b"}, {"u:a -b L\n", "-b"}, {"u:a L\n\nb:c U:d L\n", "U:d"}};
	for (const Case &c : cases) {
		auto r = capture::run([&] {
			Reader rd;
			rd.read(c.text);
		});
		EXPECT_EQ(r.status, 1) << c.text;
		EXPECT_EQ(r.err, "error: invalid feature: "s + c.bad + "\n") << c.text;
	}
}

TEST(Reader, LineEndsHighBytesAndNul) {
	Reader rd;
	const std::string text =
	    "u:\xc3\xa9 *:\xff L\xe2\x82\xac\r\nu:a L\0junk\n\0abc\nu:b M\r\n"s;
	FileInput in(text);
	rd.dat = rdr_readdat(rd.r, in.iol, true);
	ASSERT_NE(rd.dat, nullptr);
	ASSERT_EQ(rd.dat->nseq, 2u); // the line starting with NUL is blank
	EXPECT_EQ(rd.uni(0, 0), Keys({"u:\xc3\xa9", "*:\xff"}));
	EXPECT_EQ(rd.label(0, 0), "L\xe2\x82\xac");
	EXPECT_EQ(rd.label(0, 1), "L");
	EXPECT_EQ(rd.label(1, 0), "M");
}

TEST(Reader, MaximumEntropyRawFeatures) {
	Reader rd(true);
	ASSERT_NE(rd.read("a b:x A\n\n\nc A\nd B\ne *:y A\nB\n"), nullptr);
	ASSERT_EQ(rd.dat->nseq, 5u);
	for (uint32_t s = 0; s < 5; s++) {
		EXPECT_EQ(rd.dat->seq[s]->len, 1u);
		EXPECT_EQ(rd.dat->seq[s]->pos[0].bobs, nullptr);
		EXPECT_EQ(rd.dat->seq[s]->pos[0].bcnt, 0u);
	}
	EXPECT_EQ(rd.uni(0, 0), Keys({"ua", "ub:x"})); // any first character, prefix "u"
	EXPECT_EQ(rd.uni(3, 0), Keys({"ue", "u*:y"}));
	EXPECT_EQ(rd.dat->seq[4]->pos[0].ucnt, 0u);
	EXPECT_EQ(rd.label(4, 0), "B");
	EXPECT_EQ(rd.dat->mlen, 1u);
}

// Every maximum-entropy key has unigram weights only, so no pattern result
// may reach a bigram list there, whatever its first character.
TEST(Reader, MaximumEntropyPatternsFillUnigramsOnly) {
	Reader rd(true);
	rd.pats("u:w=%x[0,0]\nb\n*:p=%x[-1,0]\n");
	ASSERT_NE(rd.read("a A\nc B\n"), nullptr);
	ASSERT_EQ(rd.dat->nseq, 2u);
	for (uint32_t s = 0; s < 2; s++)
		EXPECT_EQ(rd.dat->seq[s]->pos[0].bcnt, 0u);
	EXPECT_EQ(rd.uni(0, 0), Keys({"uu:w=a", "ub", "u*:p=_x-1"}));
	EXPECT_EQ(rd.uni(1, 0), Keys({"uu:w=c", "ub", "u*:p=_x-1"}));
}

TEST(Reader, PatternLists) {
	Reader rd;
	rd.pats("u:w=%x[0,0]\nb\n*:x=%x[-1,0]\n");
	ASSERT_NE(rd.read("a X\nb Y\n"), nullptr);
	EXPECT_EQ(rd.vocab(), Keys({"u:w=a", "b", "*:x=_x-1", "u:w=b", "*:x=a"}));
	EXPECT_EQ(rd.uni(0, 0), Keys({"u:w=a", "*:x=_x-1"}));
	EXPECT_EQ(rd.bi(0, 0), Keys({"b", "*:x=_x-1"}));
	EXPECT_EQ(rd.uni(0, 1), Keys({"u:w=b", "*:x=a"}));
	EXPECT_EQ(rd.bi(0, 1), Keys({"b", "*:x=a"}));
	const seq_t *seq = rd.dat->seq[0];
	// Position t owns nuni unigram slots then nbi bigram slots.
	EXPECT_EQ(seq->pos[1].uobs, seq->raw + 4);
	EXPECT_EQ(seq->pos[1].bobs, seq->raw + 6);
	EXPECT_EXIT(capture::as_command([&] { rd.read("a X\nb\n"); }), ::testing::ExitedWithCode(1),
	            "^error: missing tokens, cannot apply pattern\n$");
}

TEST(Reader, LockedVocabularies) {
	Reader rd;
	rd.pats("u:%x[0,0]\nb\n");
	ASSERT_NE(rd.read("a X\nb Y\n"), nullptr);
	qrk_lock(rd.r->lbl, true);
	qrk_lock(rd.r->obs, true);
	// Packed, as training leaves it: the grouped lookups make the index again first.
	qrk_pack(rd.r->obs);
	ASSERT_NE(rd.read("new Z\nb Y\n"), nullptr);
	EXPECT_EQ(rd.dat->seq[0]->pos[0].ucnt, 0u);
	EXPECT_EQ(rd.dat->seq[0]->pos[0].lbl, LBL_NONE);
	EXPECT_EQ(rd.uni(0, 1), Keys({"u:b"}));
	EXPECT_EQ(rd.bi(0, 0), Keys({"b"}));
	EXPECT_EQ(rd.label(0, 1), "Y");
	EXPECT_EQ(qrk_count(rd.r->obs), 3u);
	EXPECT_EQ(qrk_count(rd.r->lbl), 2u);

	Reader raw;
	raw.read("u:a L\n");
	qrk_lock(raw.r->obs, true);
	ASSERT_NE(raw.read("u:z *:a u:a M\n", true), nullptr);
	EXPECT_EQ(raw.uni(0, 0), Keys({"u:a"}));
	EXPECT_EQ(raw.dat->seq[0]->pos[0].bcnt, 0u);
}

// Known keys of a position are looked up together and the others one by one
// in pattern order; prefixes of stored keys, and more patterns than one group
// of lookups, must give what one lookup per key gives.
TEST(Reader, GroupedLookupsMatchSingleOnes) {
	std::string pats;
	std::vector<int> offs;
	for (int i = 0; i < 40; i++) {
		offs.push_back(i % 2 ? 0 : i % 5 - 2);
		pats += "u%x[" + std::to_string(offs.back()) + ",0]\n";
	}
	Reader rd;
	rd.pats(pats);
	ASSERT_NE(rd.read("ab X\na X\nabc X\n\xff\xfe X\n"), nullptr);
	const uint64_t known = qrk_count(rd.r->obs);
	qrk_lock(rd.r->obs, true);
	const Keys words = {"a", "abcd", "ab", "\xff"};
	ASSERT_NE(rd.read("a Y\nabcd Y\nab Y\n\xff Y\n"), nullptr);
	EXPECT_EQ(qrk_count(rd.r->obs), known);
	const seq_t *seq = rd.dat->seq[0];
	for (int t = 0; t < 4; t++) {
		std::vector<uint64_t> want;
		for (int off : offs) {
			const int p = t + off;
			const std::string tok = p < 0   ? "_x-" + std::to_string(-p)
			                        : p > 3 ? "_x+" + std::to_string(p - 3)
			                                : words[p];
			const uint64_t id = qrk_str2id(rd.r->obs, ("u" + tok).c_str());
			if (id != QRK_NONE)
				want.push_back(id);
		}
		const pos_t &pos = seq->pos[t];
		EXPECT_EQ(std::vector<uint64_t>(pos.uobs, pos.uobs + pos.ucnt), want)
		    << "position " << t;
	}
	EXPECT_EQ(seq->pos[1].ucnt, 12u); // "abcd" and "\xff" are unknown, three neighbours known
}

TEST(Reader, PatternFile) {
	Reader rd;
	rd.pats("# comment line\n\n   \t\nU:%x[0,0] # trailing comment\nb\t\r\n*:%X[1,2]#\n");
	ASSERT_EQ(rd.r->npats, 3u);
	EXPECT_EQ(rd.r->nuni, 2u);
	EXPECT_EQ(rd.r->nbi, 2u);
	EXPECT_EQ(rd.r->ntoks, 2u);
	EXPECT_STREQ(rd.r->pats[0]->src, "u:%x[0,0]");
	EXPECT_STREQ(rd.r->pats[1]->src, "b");
	rd.pats("u:%x[-1,1]\n"); // appended to those already there
	ASSERT_EQ(rd.r->npats, 4u);
	EXPECT_EQ(rd.r->nuni, 3u);
	EXPECT_EQ(rd.r->ntoks, 2u);
}

const std::string kClassHint = "  hint: classes are written \\a \\d \\l \\p \\s \\u \\w (upper "
                               "case for the complement), and \\[ matches '['";

TEST(Reader, PatternFileErrors) {
	struct Case {
		const char *text;
		std::string err;
	};
	const Case cases[] = {
	    {"u:%x[0,0]\nx:%x[0,0]\n", "unknown pattern type 'x'"},
	    {"  u:%x[0,0]\n", "unknown pattern type ' '"},
	    {"x:%y[0,0]\n", "unknown command type: 'y'"}, // compilation comes first
	    {"u:%t[0,0,\"a#b\"]\n", "unended argument: u:%t[0,0,\"a"},
	    // A class of another regexp language would match only its own text.
	    {"u:%t[0,0,\"^[A-Z]\"]\n",
	     "unsupported bracket class '[A-Z]' in regexp: u:%t[0,0,\"^[A-Z]\"]\n" + kClassHint},
	    {"U:%x[0,0]/%M[0,1,\"\\d[^\\]]*x\"]\n",
	     "unsupported bracket class '[^\\]]' in regexp: u:%x[0,0]/%M[0,1,\"\\d[^\\]]*x\"]\n" +
	         kClassHint},
	};
	for (const Case &c : cases) {
		auto r = capture::run([&] {
			Reader rd;
			rd.pats(c.text);
		});
		EXPECT_EQ(r.status, 1) << c.text;
		EXPECT_EQ(r.err, "error: "s + c.err + "\n") << c.text;
	}
	// Brackets that are no class: escaped, unclosed, or outside an expression.
	Reader rd;
	rd.pats("u:%t[0,0,\"\\[A-Z]\"]\nu:%m[0,0,\"a[b\"]\nu:[%x[0,0]]\n");
	EXPECT_EQ(rd.r->npats, 3u);
}

TEST(Reader, ProgressEveryThousand) {
	std::string s999;
	for (int i = 0; i < 999; i++)
		s999 += "u:a L\n\n";
	auto r = capture::run([&] {
		Reader rd;
		rd.read(s999);
	});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "");
	r = capture::run([&] {
		Reader rd;
		rd.read(s999 + s999 + "u:b L\nu:c L\n\n\n" + "u:a L\n\n");
		if (rd.dat->nseq != 2000)
			abort();
	});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "   1000 sequences loaded\n   2000 sequences loaded\n");
}

const char *const kSection = "#rdr#2/1/0\n"
                             "11:u:w=%x[0,0],\n"
                             "1:b,\n"
                             "#qrk#2\n"
                             "1:X,\n"
                             "1:Y,\n"
                             "#qrk#3\n"
                             "5:u:w=a,\n"
                             "1:b,\n"
                             "7:u:w=b c,\n";

// A model file may hold patterns that begin with a command: they are counted
// as neither unigram nor bigram and have no slot, and their results, which
// begin with the token's letter, are stored nowhere.
TEST(Reader, ModelPatternBeginningWithACommand) {
	const std::string model = "#mdl#2#1\n#rdr#2/0/0\n7:%x[0,0],\n7:%x[0,0],\n"
	                          "#qrk#2\n1:A,\n1:B,\n#qrk#3\n1:u,\n2:*x,\n1:b,\n0=0x1p+0\n";
	mdl_t *mdl = testutil::load_model(model);
	ASSERT_EQ(mdl->reader->nuni, 0u);
	ASSERT_EQ(mdl->reader->nbi, 0u);
	iol_t *in = testutil::input_iol("u\n*x\nb\nu\n");
	raw_t *raw = rdr_readraw(in, false);
	ASSERT_NE(raw, nullptr);
	seq_t *seq = rdr_raw2seq(mdl->reader, raw, false);
	ASSERT_EQ(seq->len, 4u);
	for (uint32_t t = 0; t < seq->len; t++) {
		EXPECT_EQ(seq->pos[t].ucnt, 0u) << t;
		EXPECT_EQ(seq->pos[t].bcnt, 0u) << t;
	}
	rdr_freeseq(seq);
	rdr_freeraw(raw);
	fclose((FILE *)in->in);
	iol_free(in);
	fclose((FILE *)mdl->reader->iol->in);
	mdl_free(mdl);
}

TEST(Reader, SaveLoadRoundTrip) {
	Reader rd;
	rd.pats("u:w=%x[0,0]\nb\n");
	rd.r->ntoks = 1;
	qrk_str2id(rd.r->lbl, "X");
	qrk_str2id(rd.r->lbl, "Y");
	for (const char *k : {"u:w=a", "b", "u:w=b c"})
		qrk_str2id(rd.r->obs, k);
	testutil::Output out;
	rdr_save(rd.r, out.iol);
	EXPECT_EQ(out.str(), kSection);

	Reader back(false, testutil::input_iol(kSection));
	rdr_load(back.r);
	EXPECT_EQ(back.r->npats, 2u);
	EXPECT_EQ(back.r->nuni, 1u);
	EXPECT_EQ(back.r->nbi, 1u);
	EXPECT_EQ(back.r->ntoks, 1u);
	EXPECT_FALSE(back.r->autouni);
	testutil::Output again;
	rdr_save(back.r, again.iol);
	EXPECT_EQ(again.str(), kSection);
}

TEST(Reader, LoadHeaderForms) {
	// The older header keeps the reader's own setting; the newer one sets it.
	Reader me(true, testutil::input_iol("#rdr#1/0\n9:U:%x[0,0],\n#qrk#0\n#qrk#0\n"));
	rdr_load(me.r);
	EXPECT_TRUE(me.r->autouni);
	EXPECT_EQ(me.r->nuni, 1u); // counted by its first character in lower case
	Reader set(false, testutil::input_iol("#rdr#1/0/1\n1:x,\n#qrk#0\n#qrk#0\n"));
	rdr_load(set.r);
	EXPECT_TRUE(set.r->autouni);
	EXPECT_EQ(set.r->npats, 1u); // an unknown kind counts for neither list
	EXPECT_EQ(set.r->nuni + set.r->nbi, 0u);
	Reader unset(true, testutil::input_iol("#rdr#0/0/0\n#qrk#0\n#qrk#0\n"));
	rdr_load(unset.r);
	EXPECT_FALSE(unset.r->autouni);
}

TEST(Reader, LoadErrors) {
	struct Case {
		const char *text, *err;
	};
	const Case cases[] = {
	    {"", "error: broken file, invalid reader format\n"},
	    {"#rdr#x\n", "error: broken file, invalid reader format\n"},
	    {"#mdl#1/2\n", "error: broken file, invalid reader format\n"},
	    // A huge pattern count is not trusted for an allocation.
	    {"#rdr#4000000000/0/0\n9:u:%x[0,0],\n", "error: invalid format\n"},
	    {"#rdr#1/0/0\n9:u:%y[0,0],\n", "error: unknown command type: 'y'\n"},
	    {"#rdr#0/0/0\n#qrk#1\n", "error: invalid format\n"},
	};
	for (const Case &c : cases) {
		auto r = capture::run([&] {
			Reader rd(false, file_iol(c.text));
			rdr_load(rd.r);
		});
		EXPECT_EQ(r.status, 1) << c.text;
		EXPECT_EQ(r.err, c.err) << c.text;
	}
}

} // namespace

namespace {

std::vector<double> values(const pos_t &p) {
	return p.uval == nullptr ? std::vector<double>{} : std::vector<double>(p.uval, p.uval + p.ucnt);
}

// Attribute lines: the label first, attributes with their values, a repeated attribute
// summed into one occurrence, the label bigram at every position, escapes undone.
TEST(AttributeReading, KeysValuesAndLabels) {
	Reader rd;
	rd.r->attrs = true;
	rd.read("A\tw=a\tlen:0.5\tw=a:2\r\nB\tx\\:y\t\tz\\\\:-0x1p-1\n\nC\tw=a\n\n");
	ASSERT_EQ(rd.dat->nseq, 2u);
	EXPECT_EQ(rd.uni(0, 0), (Keys{"uw=a", "ulen"}));
	EXPECT_EQ(values(rd.dat->seq[0]->pos[0]), (std::vector<double>{3.0, 0.5}));
	EXPECT_EQ(rd.uni(0, 1), (Keys{"ux:y", "uz\\"}));
	EXPECT_EQ(values(rd.dat->seq[0]->pos[1]), (std::vector<double>{1.0, -0.5}));
	EXPECT_EQ(rd.bi(0, 0), (Keys{"b"}));
	EXPECT_EQ(rd.bi(0, 1), (Keys{"b"}));
	EXPECT_EQ(rd.label(0, 0), "A");
	EXPECT_EQ(rd.label(0, 1), "B");
	// A sequence whose values are all 1 has none: it takes the plain sums.
	EXPECT_EQ(rd.dat->seq[1]->pos[0].uval, nullptr);
	EXPECT_EQ(rd.label(1, 0), "C");
	// Unlabelled reading skips the first field; a locked vocabulary drops what it lacks.
	qrk_lock(rd.r->obs, true);
	rd.read("whatever\tw=a\tnew:3\n", false);
	EXPECT_EQ(rd.uni(0, 0), (Keys{"uw=a"}));
	EXPECT_EQ(rd.dat->seq[0]->pos[0].lbl, LBL_NONE);
}

} // namespace
