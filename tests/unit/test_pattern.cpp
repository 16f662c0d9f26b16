// Patterns: compilation errors, positions and markers, and the matcher's dialect.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capture.h"
#include "pattern.h"

namespace {

// A token table over the given lines (no labels); owns everything it points to.
struct Table {
	std::vector<std::vector<std::string>> lines;
	std::vector<std::vector<char *>> rows;
	std::vector<uint32_t> cnts;
	std::vector<char **> mem;
	tok_t *tok;
	explicit Table(std::vector<std::vector<std::string>> l) : lines(std::move(l)) {
		for (auto &ln : lines) {
			rows.emplace_back();
			for (auto &t : ln)
				rows.back().push_back(t.data());
			cnts.push_back((uint32_t)ln.size());
		}
		mem.resize(sizeof(tok_t) / sizeof(char **) + 1 + lines.size());
		tok = (tok_t *)mem.data();
		tok->len = (uint32_t)lines.size();
		tok->lbl = nullptr;
		tok->cnts = cnts.data();
		for (size_t i = 0; i < lines.size(); i++)
			tok->toks[i] = rows[i].data();
	}
};

std::string apply(const std::string &src, const Table &t, uint32_t at) {
	pat_t *pat = pat_comp(xstrdup(src.c_str()));
	char *res = pat_exec(pat, t.tok, at);
	std::string s(res);
	xfree(res);
	pat_free(pat);
	return s;
}

// The text an m command extracts from a single-token subject, and t's verdict.
std::string match(const std::string &re, const std::string &subject) {
	Table t({{subject}});
	return apply("%m[0,0,\"" + re + "\"]", t, 0);
}
std::string test(const std::string &re, const std::string &subject) {
	Table t({{subject}});
	return apply("%t[0,0,\"" + re + "\"]", t, 0);
}

TEST(Pattern, CompileItems) {
	pat_t *pat = pat_comp(xstrdup("u:%x[-1,0]/%T[@ 0x10, 2,\"a\\\"b\"]%M[010,1,\"x\"]end"));
	ASSERT_EQ(pat->nitems, 6u);
	EXPECT_EQ(pat->ntoks, 2u);
	EXPECT_EQ(pat->items[0].type, 's');
	EXPECT_STREQ(pat->items[0].value, "u:");
	EXPECT_EQ(pat->items[1].type, 'x');
	EXPECT_EQ(pat->items[1].offset, -1);
	EXPECT_FALSE(pat->items[1].caps);
	EXPECT_FALSE(pat->items[1].absolute);
	EXPECT_EQ(pat->items[1].value, nullptr);
	EXPECT_EQ(pat->items[2].type, 's');
	EXPECT_STREQ(pat->items[2].value, "/");
	EXPECT_EQ(pat->items[3].type, 't');
	EXPECT_TRUE(pat->items[3].caps);
	EXPECT_TRUE(pat->items[3].absolute);
	EXPECT_EQ(pat->items[3].offset, 16);
	EXPECT_EQ(pat->items[3].column, 2u);
	EXPECT_STREQ(pat->items[3].value, "a\\\"b"); // the backslash stays
	EXPECT_EQ(pat->items[4].type, 'm');
	EXPECT_EQ(pat->items[4].offset, 8); // octal
	EXPECT_STREQ(pat->items[5].value, "end");
	pat_free(pat);
	pat = pat_comp(xstrdup("b"));
	EXPECT_EQ(pat->nitems, 1u);
	EXPECT_EQ(pat->ntoks, 0u);
	pat_free(pat);
}

TEST(Pattern, CompileErrors) {
	struct Case {
		const char *src, *err;
	};
	const Case cases[] = {
	    {"u:%y[0,0]", "unknown command type: 'y'"},
	    {"u:%Q[0,0]", "unknown command type: 'q'"},
	    {"u:%x", "invalid pattern: u:%x"},
	    {"u:%x[a,0]", "invalid pattern: u:%x[a,0]"},
	    {"u:%x[@,0]", "invalid pattern: u:%x[@,0]"},
	    {"u:%x[0;0]", "invalid pattern: u:%x[0;0]"},
	    {"u:%x[ @1,0]", "invalid pattern: u:%x[ @1,0]"},
	    {"u:%t[0,0]", "missing arg in pattern: u:%t[0,0]"},
	    {"u:%m[0,0,x]", "missing arg in pattern: u:%m[0,0,x]"},
	    {"u:%t[0,0,\"abc]", "unended argument: u:%t[0,0,\"abc]"},
	    {"u:%t[0,0,\"abc\\\"]", "unended argument: u:%t[0,0,\"abc\\\"]"},
	    {"u:%t[0,0,\"ab\\", "unended argument: u:%t[0,0,\"ab\\"},
	    {"u:%x[0,0", "missing end of pattern: u:%x[0,0"},
	    {"u:%x[0,0)", "missing end of pattern: u:%x[0,0)"},
	    {"u:%t[0,0,\"a\"x", "missing end of pattern: u:%t[0,0,\"a\"x"},
	};
	for (const Case &c : cases) {
		auto r = capture::run([&] { pat_comp(xstrdup(c.src)); });
		EXPECT_EQ(r.status, 1) << c.src;
		EXPECT_EQ(r.err, std::string("error: ") + c.err + "\n") << c.src;
	}
	// A lone final '%': the message holds no NUL byte of the terminator.
	auto r = capture::run([&] { pat_comp(xstrdup("u:%")); });
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "error: unknown command type: at end of pattern\n");
}

TEST(Pattern, PositionsAndMarkers) {
	Table t({{"The", "DT"}, {"Cat", "NN"}, {"sat", "VBD"}});
	struct Case {
		const char *src;
		uint32_t at;
		const char *want;
	};
	const Case cases[] = {
	    {"u:w=%x[0,0]", 2, "u:w=sat"},
	    {"%x[0,1]", 1, "NN"},
	    {"%x[-1,0]", 0, "_x-1"},
	    {"%x[-2,0]", 0, "_x-2"},
	    {"%x[-3,0]", 0, "_x-3"},
	    {"%x[-4,1]", 0, "_x-4"},
	    {"%x[-5,0]", 0, "_x-#"},
	    {"%x[-6,0]", 0, "_x-#"},
	    {"%x[1,0]", 2, "_x+1"},
	    {"%x[2,0]", 2, "_x+2"},
	    {"%x[3,0]", 2, "_x+3"},
	    {"%x[4,0]", 2, "_x+4"},
	    {"%x[5,7]", 2, "_x+#"}, // markers do not look at the column
	    {"%x[-2147483648,0]", 2, "_x-#"},
	    {"%x[2147483647,0]", 2, "_x+#"},
	    {"%x[@-1,0]", 0, "sat"},
	    {"%x[@-3,1]", 2, "DT"},
	    {"%x[@-4,1]", 2, "_x-1"},
	    {"%x[@0,0]", 1, "_x-1"},
	    {"%x[@1,0]", 2, "The"},
	    {"%x[@3,0]", 0, "sat"},
	    {"%x[@4,0]", 0, "_x+1"},
	    {"%x[-1,0]/%x[0,0]/%x[1,0]", 1, "The/Cat/sat"},
	    {"%X[0,0]", 1, "cat"},
	    {"U:%X[0,0]%x[0,0]", 1, "U:catCat"}, // literals and x are never converted
	    {"%t[-1,0,\"^_x-1$\"]", 0, "true"},  // tests see the marker text
	    {"%T[0,0,\"C\"]", 1, "true"},
	    {"%t[0,0,\"C\"]", 0, "false"},
	    {"a%m[0,0,\"z\"]b", 1, "ab"},
	    {"%M[0,0,\"C.t\"]", 1, "cat"},
	    {"%m[-1,0,\"_x\"]:%m[1,0,\"a\"]:%x[0,1]", 0, "_x:a:DT"},
	};
	for (const Case &c : cases)
		EXPECT_EQ(apply(c.src, t, c.at), c.want) << c.src << " at " << c.at;
}

TEST(Pattern, MissingTokens) {
	Table t({{"a", "b"}, {"c"}});
	EXPECT_EQ(apply("%x[1,0]", t, 0), "c");
	EXPECT_EXIT(capture::as_command([&] { apply("%x[1,1]", t, 0); }),
	            ::testing::ExitedWithCode(1),
	            "^error: missing tokens, cannot apply pattern\n$");
	EXPECT_EXIT(capture::as_command([&] { apply("%t[0,2,\"a\"]", t, 0); }),
	            ::testing::ExitedWithCode(1), "missing tokens, cannot apply pattern");
}

TEST(Pattern, Dialect) {
	struct Case {
		const char *re, *subject, *m; // m: what the match extracts, null when none
	};
	const Case cases[] = {
	    {"a.*b", "abab", "ab"}, // the star takes the fewest repetitions
	    {"^b", "abab", nullptr},
	    {"^a", "abab", "a"},
	    {"b$", "abab", "b"},
	    {"..$", "abcd", "cd"},
	    {"", "abab", ""},
	    {"a*", "baa", ""},
	    {"ba*", "baa", "b"},
	    {"ba*$", "baa", "baa"},
	    {"ab?", "abb", "ab"}, // ? takes one first
	    {"ab?c", "ac", "ac"},
	    {"x?", "ab", ""},
	    {"c.", "abc", nullptr}, // no atom matches the end of the text
	    {"\\d\\d", "ab12", "12"},
	    {"\\D", "12a", "a"},
	    {"\\u\\l*$", "xHello", "Hello"},
	    {"\\l", "ABc", "c"},
	    {"\\L", "abC", "C"},
	    {"\\U", "ABc", "c"},
	    {"\\a\\a", "1a2bc", "bc"},
	    {"\\A", "ab1", "1"},
	    {"\\w*-", "ab1-c", "ab1-"},
	    {"\\W", "ab-c", "-"},
	    {"\\p", "ab,c", ","},
	    {"\\P", ",;a", "a"},
	    {"\\s", "ab", nullptr},
	    {"\\S", "ab", "a"},
	    {"\\.", "a.b", "."},
	    {"a\\*", "a*", "a*"},
	    {"\\?", "a?", "?"},
	    {"\\\\", "a\\b", "\\"},
	    {"\\^", "a^b", "^"},
	    {"\\$", "a$b", "$"},
	    {"a^", "a^b", "a^"}, // ^ is ordinary past the start
	    {"$a", "x$a", "$a"}, // $ is ordinary before the end
	    {"\\z", "xz", "z"},  // any other escaped letter is itself
	    // Bytes of 128 and above belong to no class.
	    {"\\a", "\xc3\xa9z", "z"},
	    {"\\A", "\xc3\xa9z", "\xc3"},
	    {"\\W\\W", "a\xc3\xa9", "\xc3\xa9"},
	    {"\\p", "\xa1!", "!"},
	    {"\xa9", "\xc3\xa9", "\xa9"},
	    {".", "\xff", "\xff"},
	};
	for (const Case &c : cases) {
		EXPECT_EQ(match(c.re, c.subject), c.m ? c.m : "") << c.re << " on " << c.subject;
		EXPECT_EQ(test(c.re, c.subject), c.m ? "true" : "false")
		    << c.re << " on " << c.subject;
	}
}

TEST(Pattern, UnescapedQuantifier) {
	Table t({{"abc"}, {"xyz"}});
	EXPECT_EXIT(capture::as_command([&] { apply("%t[0,0,\"*\"]", t, 0); }),
	            ::testing::ExitedWithCode(1), "^error: unescaped \\* or \\? in regexp: \\*\n$");
	EXPECT_EXIT(capture::as_command([&] { apply("%t[0,0,\"^?a\"]", t, 0); }),
	            ::testing::ExitedWithCode(1),
	            "^error: unescaped \\* or \\? in regexp: \\?a\n$");
	// Reached only where the first atom matches.
	EXPECT_EQ(apply("%t[0,0,\"ab?*\"]", t, 1), "false");
	EXPECT_EXIT(capture::as_command([&] { apply("%t[0,0,\"ab?*c\"]", t, 0); }),
	            ::testing::ExitedWithCode(1),
	            "^error: unescaped \\* or \\? in regexp: \\*c\n$");
}

// An expression can only end in a lone backslash when built by hand (in a
// pattern the backslash would protect the closing quote): it matches nothing
// there and the matcher stops at the terminator.
TEST(Pattern, LoneFinalBackslash) {
	Table t({{"a\\"}, {"a"}});
	pat_t *pat = pat_comp(xstrdup("%t[0,0,\"x\"]"));
	xfree(pat->items[0].value);
	pat->items[0].value = xstrdup("a\\");
	for (uint32_t at : {0u, 1u}) {
		char *res = pat_exec(pat, t.tok, at);
		EXPECT_STREQ(res, "false");
		xfree(res);
	}
	pat_free(pat);
}

// Backtracking work stays bounded on heavy expressions over long tokens.
TEST(Pattern, HeavyBacktrackingFinishes) {
	const std::string as(10000, 'a');
	EXPECT_EQ(test("a*a*a*a*b", as), "false");
	EXPECT_TRUE(match("a*a*a*a*a$", as) == as);
	EXPECT_EQ(match("^a*a*a*a*b", as + "b"), as + "b");
	std::string re;
	for (int i = 0; i < 40; i++)
		re += "a?";
	re += std::string(40, 'a');
	EXPECT_EQ(match(re, std::string(40, 'a')), std::string(40, 'a'));
	EXPECT_EQ(test(re, std::string(39, 'a')), "false");
}

// Every length of piece, after every alignment of what is already there, comes out whole.
TEST(Pattern, BufferPiecesOfEveryLength) {
	std::string src;
	for (int i = 0; i < 40; i++)
		src.push_back((char)('A' + i));
	for (size_t pre = 0; pre < 9; pre++) {
		pat_buf buf;
		buf.put("012345678", pre);
		std::string want = std::string("012345678").substr(0, pre);
		for (size_t n = 0; n <= src.size(); n++) {
			buf.put(src.data(), n);
			buf.push('|');
			want += src.substr(0, n) + "|";
		}
		EXPECT_EQ(std::string(buf.data(), buf.size()), want) << "after " << pre;
	}
}

} // namespace
