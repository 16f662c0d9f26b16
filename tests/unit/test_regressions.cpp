// Inputs that once broke the toolkit (most found by the fuzz targets in fuzz/),
// kept so that the faults stay fixed.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "ioline.h"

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

} // namespace
