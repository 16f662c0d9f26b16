// Inputs that once broke the toolkit (most found by the fuzz targets in fuzz/),
// kept so that the faults stay fixed.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "ioline.h"
#include "model.h"
#include "reader.h"
#include "testutil.h"

namespace {

std::vector<std::string> read_lines(const std::string &text) {
	FILE *f = tmpfile();
	fwrite(text.data(), 1, text.size(), f);
	rewind(f);
	iol_t *iol = iol_new(f, nullptr);
	std::vector<std::string> lines;
	while (char *line = iol->gets_cb(iol->in)) {
		lines.push_back(line);
		free(line);
	}
	iol_free(iol);
	fclose(f);
	return lines;
}

// A last line without '\n' that ends exactly where the line buffer is full
// (15, 21, 29, ... bytes) was returned unterminated: read past the buffer.
TEST(Regressions, LastLineEndingAtTheBufferEdge) {
	std::vector<size_t> lens;
	for (size_t size = 16; size < 3000; size = size * 14 / 10)
		for (size_t d : {2, 1, 0})
			lens.push_back(size - d);
	for (const size_t n : lens) {
		SCOPED_TRACE(n);
		const std::string last(n, 'x');
		EXPECT_EQ(read_lines(last), std::vector<std::string>{last});
		EXPECT_EQ(read_lines("a b\n" + last), (std::vector<std::string>{"a b", last}));
		// A NUL inside still cuts the text only.
		std::string cut = last;
		cut[n / 2] = '\0';
		EXPECT_EQ(read_lines(cut), std::vector<std::string>{last.substr(0, n / 2)});
	}
}

// A model file may hold patterns that begin with a command: they are counted
// as neither unigram nor bigram and have no slot, but their results begin
// with the token's letter and were stored past the sequence's block.
TEST(Regressions, ModelPatternBeginningWithACommand) {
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

} // namespace
