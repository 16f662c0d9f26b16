// Line channels: reading lines from streams, formatted output, text sinks.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "capture.h"
#include "ioline.h"

namespace {

FILE *stream_of(const std::string &text) {
	FILE *f = tmpfile();
	fwrite(text.data(), 1, text.size(), f);
	rewind(f);
	return f;
}

// Every line a stream channel yields until end of input.
std::vector<std::string> read_all(const std::string &text) {
	FILE *f = stream_of(text);
	iol_t *iol = iol_new(f, nullptr);
	std::vector<std::string> lines;
	while (char *line = iol->gets_cb(iol->in)) {
		lines.push_back(line);
		free(line);
	}
	// End of input stays end of input.
	EXPECT_EQ(iol->gets_cb(iol->in), nullptr);
	iol_free(iol);
	fclose(f);
	return lines;
}

TEST(Gets, Edges) {
	using V = std::vector<std::string>;
	const std::string big(5000, 'x');
	struct Case {
		const char *name;
		std::string text;
		V lines;
	};
	const Case cases[] = {
	    {"empty input", "", V{}},
	    {"15 chars and line end", "123456789012345\n", V{"123456789012345"}},
	    {"16 chars and line end", "1234567890123456\nz\n", V{"1234567890123456", "z"}},
	    {"thousands of chars", big + "\n" + big + "y\n", V{big, big + "y"}},
	    {"last line without line end", "a\nlast", V{"a", "last"}},
	    {"long last line without line end", "a\n" + big, V{"a", big}},
	    {"line end alone", "\n", V{""}},
	    {"blank lines", "\n\na\n\n", V{"", "", "a", ""}},
	    {"CR LF reads as LF", "ab\r\ncd\r\n", V{"ab", "cd"}},
	    {"one CR only", "ab\r\r\n\r\n", V{"ab\r", ""}},
	    {"CR ending the last line", "ab\r", V{"ab"}},
	    {"lone CR is not a line end", "a\rb\n", V{"a\rb"}},
	    // A NUL byte cuts the text but never the line.
	    {"NUL inside", std::string("x\0yz\nnext\n", 10), V{"x", "next"}},
	    {"NUL first", std::string("\0abc\nz\n", 7), V{"", "z"}},
	    {"NUL first in a long line", std::string("\0", 1) + big + "\nz\n", V{"", "z"}},
	    {"NUL late in a long line", big + std::string("\0", 1) + "tail\nz", V{big, "z"}},
	    {"NUL alone at end", std::string("a\n\0", 3), V{"a", ""}},
	};
	for (const Case &c : cases)
		EXPECT_EQ(read_all(c.text), c.lines) << c.name;
}

// Every length around the growth steps 16, 22, 30, 42, 58, 81, 113, 159, 222.
TEST(Gets, EveryLengthUpTo300) {
	std::string text;
	std::vector<std::string> want;
	for (int n = 0; n <= 300; n++) {
		std::string line;
		for (int i = 0; i < n; i++)
			line += static_cast<char>('a' + (n + i) % 26);
		text += line + "\n";
		want.push_back(line);
	}
	EXPECT_EQ(read_all(text), want);
	text.pop_back();
	EXPECT_EQ(read_all(text), want);
	// The same lines alone and without a line end: at 15, 21, 29, ... the input
	// ends exactly where the buffer is full.
	for (int n = 1; n <= 300; n++)
		EXPECT_EQ(read_all(want[n]), std::vector<std::string>{want[n]}) << n;
}

// A last line without '\n' that ends exactly where the line buffer is full
// (15, 21, 29, ... bytes) comes out whole and terminated.
TEST(Gets, LastLineEndingAtTheBufferEdge) {
	std::vector<size_t> lens;
	for (size_t size = 16; size < 3000; size = size * 14 / 10)
		for (size_t d : {2, 1, 0})
			lens.push_back(size - d);
	for (const size_t n : lens) {
		SCOPED_TRACE(n);
		const std::string last(n, 'x');
		EXPECT_EQ(read_all(last), std::vector<std::string>{last});
		EXPECT_EQ(read_all("a b\n" + last), (std::vector<std::string>{"a b", last}));
		// A NUL inside still cuts the text only.
		std::string cut = last;
		cut[n / 2] = '\0';
		EXPECT_EQ(read_all(cut), std::vector<std::string>{last.substr(0, n / 2)});
	}
}

TEST(Gets, ReadErrorIsFatal) {
	capture::Result r = capture::run([] {
		// Static: still reachable when the process ends inside the call.
		static iol_t *iol = iol_new(fopen("/", "r"), nullptr);
		iol->gets_cb(iol->in);
	});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "error: cannot read from file\n\t<Is a directory>\n");
}

TEST(Print, Stream) {
	char *buf = nullptr;
	size_t size = 0;
	FILE *f = open_memstream(&buf, &size);
	iol_t *iol = iol_new(nullptr, f);
	EXPECT_EQ(iol->write_cb, nullptr);
	EXPECT_EQ(iol->in, nullptr);
	EXPECT_EQ(iol->out, f);
	EXPECT_EQ(iol->print_cb(iol->out, "%u:%s,\n", 3u, "abc"), 7);
	EXPECT_EQ(iol->print_cb(iol->out, "%llu=%la\n", 1ull, -0.75), 12);
	fclose(f);
	EXPECT_EQ(std::string(buf, size), "3:abc,\n1=-0x1.8p-1\n");
	free(buf);
	iol_free(iol);
	iol_free(nullptr);
}

std::vector<std::string> g_texts;
std::vector<int32_t> g_lens;

void collect(const char *txt, int32_t len) {
	g_texts.emplace_back(txt, static_cast<size_t>(len));
	g_lens.push_back(len);
}

char *no_line(void *) {
	return nullptr;
}

TEST(Sprint, TextSink) {
	iol_t *iol = iol_new3(no_line, collect);
	EXPECT_EQ(iol->in, iol);
	EXPECT_EQ(iol->out, iol);
	EXPECT_EQ(iol->write_cb, collect);
	EXPECT_EQ(iol->gets_cb(iol->in), nullptr);
	g_texts.clear();
	g_lens.clear();
	// Lengths around each doubling of the buffer, up to the last one that fits.
	const int sizes[] = {0, 5, 127, 128, 255, 256, 4095, 4096, 8190, 8191};
	for (int n : sizes) {
		const std::string s(static_cast<size_t>(n), 'a' + n % 26);
		EXPECT_EQ(iol->print_cb(iol->out, "%s", s.c_str()), n);
		ASSERT_FALSE(g_texts.empty());
		EXPECT_EQ(g_texts.back(), s);
		EXPECT_EQ(g_lens.back(), n);
	}
	EXPECT_EQ(iol->print_cb(iol->out, "%d-%s|%.2f\n", -4, "x", 0.125), 10);
	EXPECT_EQ(g_texts.back(), "-4-x|0.12\n");
	iol_free(iol);
}

TEST(Sprint, TooLongIsFatal) {
	for (int n : {8192, 20000}) {
		capture::Result r = capture::run([n] {
			g_texts.clear();
			static iol_t *iol = iol_new3(no_line, collect);
			const std::string s(static_cast<size_t>(n), 'a');
			iol->print_cb(iol->out, "%s", s.c_str());
			printf("delivered %zu\n", g_texts.size());
		});
		EXPECT_EQ(r.status, 1) << n;
		EXPECT_EQ(r.err, "error: iol_sprintf\n") << n;
		EXPECT_EQ(r.out, "") << n;
	}
}

} // namespace

// Errors in what a named channel read point at its line; end of input counts
// as the line after the last.
TEST(Place, LinesReadAndErrors) {
	FILE *f = stream_of("a\n\nb\n");
	iol_t *iol = iol_new(f, nullptr);
	EXPECT_EQ(iol->name, nullptr);
	EXPECT_EQ(iol->line, 0u);
	struct Step {
		const char *line; // expected, NULL at end of input
		uint64_t count;
	};
	const Step steps[] = {{"a", 1}, {"", 2}, {"b", 3}, {nullptr, 4}};
	for (const Step &s : steps) {
		char *line = iol_readline(iol);
		EXPECT_EQ(iol->line, s.count);
		if (s.line == nullptr) {
			EXPECT_EQ(line, nullptr);
		} else {
			ASSERT_NE(line, nullptr);
			EXPECT_STREQ(line, s.line);
		}
		free(line);
	}
	auto text = [&](bool reason) {
		try {
			errno = ENOSPC;
			if (reason)
				iol_pfatal(iol, "bad %s", "thing");
			iol_fatal(iol, "bad %s", "thing");
		} catch (const tarvik_error &e) {
			return e.text;
		}
		return std::string("<nothing thrown>");
	};
	EXPECT_EQ(text(false), "bad thing");
	EXPECT_EQ(text(true), "bad thing\n\t<No space left on device>");
	iol_setname(iol, "data.txt");
	iol_setname(iol, "<stdin>"); // replaces, and the first copy is freed
	EXPECT_EQ(text(false), "bad thing\n  at <stdin>:4");
	EXPECT_EQ(text(true), "bad thing\n\t<No space left on device>\n  at <stdin>:4");
	iol_free(iol);
	fclose(f);
}

namespace {

// A source of lines as a host gives them: split at '\n' only, the rest kept.
struct HostLines {
	std::vector<std::string> lines;
	size_t next = 0;
	static char *gets(void *in) {
		HostLines *h = static_cast<HostLines *>(in);
		return h->next < h->lines.size() ? xstrdup(h->lines[h->next++].c_str()) : nullptr;
	}
};

} // namespace

// Lines from a stream or from a host read a CRLF line end as LF and skip a UTF-8
// byte-order mark opening the input, with one warning naming the channel. (The model
// loader's own line paths are checked end to end.)
TEST(Lines, CrlfAndByteOrderMark) {
	using V = std::vector<std::string>;
	const std::string bom = "\xEF\xBB\xBF";
	const std::string warned =
	    "warning: skipped the UTF-8 byte-order mark at the start of 'in.txt'\n";
	struct Case {
		const char *name;
		std::string text;
		V lines;
		bool warns;
	};
	const Case cases[] = {
	    {"mark and CR LF", bom + "a b\r\nc\r\n", V{"a b", "c"}, true},
	    {"mark alone", bom, V{""}, true},
	    {"mark on an empty first line", bom + "\r\nx\n", V{"", "x"}, true},
	    {"mark twice: the second is text", bom + bom + "x\n", V{bom + "x"}, true},
	    {"mark on a later line is text", "a\r\n" + bom + "b\n", V{"a", bom + "b"}, false},
	    {"part of a mark is text", "\xEF\xBBx\n", V{"\xEF\xBBx"}, false},
	    {"CR then CR LF", "x\r\r\n", V{"x\r"}, false},
	};
	for (const Case &c : cases)
		for (const bool from_host : {false, true}) {
			SCOPED_TRACE(std::string(c.name) + (from_host ? ", host lines" : ", stream"));
			const capture::Result r = capture::run([&] {
				FILE *f = stream_of(c.text);
				HostLines host;
				for (size_t at = 0; at < c.text.size();) {
					const size_t nl = std::min(c.text.find('\n', at), c.text.size());
					host.lines.push_back(c.text.substr(at, nl - at));
					at = nl + 1;
				}
				iol_ptr iol(from_host ? iol_new2(HostLines::gets, &host, nullptr, nullptr)
				                      : iol_new(f, nullptr));
				iol_setname(iol.get(), "in.txt");
				while (char *line = iol_readline(iol.get())) {
					printf("%s|", line);
					free(line);
				}
			});
			std::string want;
			for (const std::string &l : c.lines)
				want += l + "|";
			EXPECT_EQ(r.out, want);
			EXPECT_EQ(r.err, c.warns ? warned : "");
		}
}
