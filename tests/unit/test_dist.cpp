// Data-parallel training without MPI: the byte-range shards of a data file, and the
// single-process answers of the hooks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dist.h"
#include "reader.h"

namespace {

using Seqs = std::vector<std::vector<std::string>>;

// Writes the text to an anonymous temporary file and rewinds it, so reads start at byte 0; the
// caller closes the file.
FILE *file_of(const std::string &text) {
	FILE *f = tmpfile();
	fwrite(text.data(), 1, text.size(), f);
	rewind(f);
	return f;
}

// Appends the sequences that rdr_readraw finds on the channel.
void read_all(iol_t *iol, bool autouni, Seqs &out) {
	while (raw_t *raw = rdr_readraw(iol, autouni)) {
		out.emplace_back(raw->lines, raw->lines + raw->len);
		rdr_freeraw(raw);
	}
}

// Reads the whole text through one plain channel with no byte ranges, giving the list of sequences
// that every sharded read must reproduce exactly.
Seqs whole(const std::string &text, bool autouni) {
	FILE *f = file_of(text);
	iol_t *iol = iol_new(f, nullptr);
	Seqs out;
	read_all(iol, autouni, out);
	iol_free(iol);
	fclose(f);
	return out;
}

// The sequences of the ranges [0, cuts[0]), [cuts[0], cuts[1]), ..., [cuts.back(), size).
Seqs sharded(FILE *f, uint64_t size, const std::vector<uint64_t> &cuts, bool autouni) {
	Seqs out;
	uint64_t lo = 0;
	// The loop runs cuts.size() + 1 times, so the last range always ends at size; for example,
	// cuts {4, 9} with size 18 read [0, 4), [4, 9) and [9, 18) in that order. One FILE serves
	// every range and every call.
	for (size_t i = 0; i <= cuts.size(); i++) {
		const uint64_t hi = i < cuts.size() ? cuts[i] : size;
		iol_t *iol = dst_shardiol(f, lo, hi, autouni);
		read_all(iol, autouni, out);
		dst_shardfree(iol);
		lo = hi;
	}
	return out;
}

struct ShardCase {
	const char *name;
	std::string text;
	bool autouni;
};

// Each text puts cut points where a boundary is easy to get wrong: inside blank or
// white-space-only lines, inside a long line, between \r and \n, on a NUL byte, or at a text with
// no final line end.
const ShardCase shard_cases[] = {
    {"plain", "a A\nb B\n\nc C\n\nd D\ne E\nf F\n", false},
    {"blank lines before, between and after", "\n\n a A\n\n \t\n\nb B\nc C\n\n\n", false},
    {"white-space lines separate", "a A\n  \t \nb B\n\r\nc C\n", false},
    {"no final line end", "a A\n\nb B\nc C", false},
    {"one long line", std::string(100, 'x') + " L\n\n" + std::string(5, 'y') + " L\n", false},
    {"line ends \\r\\n", "a A\r\nb B\r\n\r\nc C\r\n", false},
    {"a NUL makes a blank line", std::string("a A\n\0x\nb B\n", 11), false},
    {"maxent: every line a sequence", "a A\nb B\n\n\nc C\nd D\n", true},
    {"single line", "a A", false},
};

// For every first cut from 0 to S inclusive, and for second cuts stepping by 3 from there, the
// joined shards must equal the whole-file read. No sequence may be lost, repeated or reordered at
// a boundary, and empty first or last ranges are covered too.
TEST(DistShard, EverySplitGivesEverySequenceOnceInOrder) {
	for (const ShardCase &c : shard_cases) {
		SCOPED_TRACE(c.name);
		const Seqs all = whole(c.text, c.autouni);
		// A text with no sequence would make every comparison pass between two empty lists.
		ASSERT_FALSE(all.empty());
		const uint64_t S = c.text.size();
		FILE *f = file_of(c.text);
		for (uint64_t a = 0; a <= S; a++) {
			ASSERT_EQ(sharded(f, S, {a}, c.autouni), all) << "cut at " << a;
			// Three ranges; the middle one is often empty or inside a sequence.
			for (uint64_t b = a; b <= S; b += 3)
				ASSERT_EQ(sharded(f, S, {a, b}, c.autouni), all) << "cuts at " << a << ", " << b;
		}
		fclose(f);
	}
}

// A range takes exactly the sequences whose first byte lies in [lo, hi). So [1, 9) gets nothing
// because "c C" starts at 9, [1, 10) gets "c C" whole, and [15, 18) gets nothing because "d D"
// starts at 14.
TEST(DistShard, RangesTakeTheSequencesStartingInThem) {
	// Sequences start at bytes 0, 9 and 14.
	const std::string text = "a A\nb B\n\nc C\n\nd D\n";
	struct {
		uint64_t lo, hi;
		Seqs want;
	} cases[] = {
	    {0, 1, {{"a A", "b B"}}},
	    {1, 9, {}},
	    {1, 10, {{"c C"}}},
	    {9, 10, {{"c C"}}},
	    {10, 14, {}},
	    {10, 15, {{"d D"}}},
	    {0, 18, {{"a A", "b B"}, {"c C"}, {"d D"}}},
	    {15, 18, {}},
	};
	for (const auto &c : cases) {
		FILE *f = file_of(text);
		iol_t *iol = dst_shardiol(f, c.lo, c.hi, false);
		Seqs got;
		read_all(iol, false, got);
		dst_shardfree(iol);
		fclose(f);
		EXPECT_EQ(got, c.want) << "[" << c.lo << ", " << c.hi << ")";
	}
}

// Without MPI, the rank is 0, the size is 1, and dst_total returns its argument unchanged.
TEST(DistSingle, HooksAreThoseOfOneProcess) {
	EXPECT_EQ(dst_rank(), 0u);
	EXPECT_EQ(dst_size(), 1u);
	EXPECT_EQ(dst_total(12345), 12345u);
	// One process reads the whole file, with the reader's identifiers.
	const std::string text = "u:a u:b L1\nu:c L2\n\nu:b u:d L2\n";
	FILE *f = file_of(text);
	rdr_t *rdr = rdr_new(nullptr, false);
	// seq[1] is "u:b u:d L2". The expected ids 1 and 3 for u:b and u:d, and 1 for L2, fit ids
	// given in order of first appearance across the file, and four distinct observations are
	// interned.
	dat_t *dat = dst_readdat(rdr, f, "data", true, true);
	fclose(f);
	ASSERT_EQ(dat->nseq, 2u);
	EXPECT_EQ(dat->seq[1]->pos[0].uobs[0], 1u);
	EXPECT_EQ(dat->seq[1]->pos[0].uobs[1], 3u);
	EXPECT_EQ(dat->seq[1]->pos[0].lbl, 1u);
	EXPECT_EQ(qrk_count(rdr->obs), 4u);
	rdr_freedat(dat);
	rdr_free(rdr);
}

// A file of blank lines alone still yields a dataset object, holding zero sequences.
TEST(DistSingle, EmptyDataGiveAnEmptyDataset) {
	FILE *f = file_of("\n\n");
	rdr_t *rdr = rdr_new(nullptr, false);
	dat_t *dat = dst_readdat(rdr, f, "data", true, true);
	fclose(f);
	ASSERT_NE(dat, nullptr);
	EXPECT_EQ(dat->nseq, 0u);
	rdr_freedat(dat);
	rdr_free(rdr);
}

} // namespace
