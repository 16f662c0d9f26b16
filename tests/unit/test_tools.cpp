// Diagnostics, allocators and counted strings.
#include <errno.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include "capture.h"
#include "ioline.h"
#include "modelfile.h"
#include "tools.h"

// Huge requests must reach the allocator's failure path, not a sanitizer report.
extern "C" const char *__asan_default_options() {
	// With this option a huge request makes the allocator return null, so the toolkit's own
	// out-of-memory check runs and reports it.
	return "allocator_may_return_null=1";
}

namespace {

// Each case runs through capture::run, which yields exit status, stderr and stdout: fatal and
// pfatal must exit with status 1, warning and info must return 0, and none may write to stdout.
TEST(Diagnostics, ExactLayout) {
	struct Case {
		const char *name;
		std::function<void()> fn;
		int status;
		const char *err;
	};
	const Case cases[] = {
	    {"fatal", [] { fatal("bad value %d in <%s>", 3, "x"); }, 1,
	     "error: bad value 3 in <x>\n"},
	    {"pfatal",
	     [] {
		     // The failed open leaves errno at ENOENT, which pfatal appends after a newline and
		     // tab in angle brackets.
		     FILE *f = fopen("/nonexistent/file", "r");
		     (void)f;
		     pfatal("cannot open input data file");
	     },
	     1, "error: cannot open input data file\n\t<No such file or directory>\n"},
	    {"warning", [] { warning("%s", "careful"); }, 0, "warning: careful\n"},
	    {"info", [] { info("%7u sequences loaded\n", 2000u); }, 0,
	     "   2000 sequences loaded\n"},
	    {"info no newline", [] { info("* Load"); }, 0, "* Load"},
	};
	for (const Case &c : cases) {
		capture::Result r = capture::run(c.fn);
		EXPECT_EQ(r.status, c.status) << c.name;
		EXPECT_EQ(r.err, c.err) << c.name;
		EXPECT_EQ(r.out, "") << c.name;
	}
}

// A redirected thread's info text goes to its sink whole, long texts included; other threads
// and the restored stream write to standard error as before.
TEST(Diagnostics, InfoRedirect) {
	// The sink appends every redirected text to got, and got is printed on stdout at the end, so
	// redirected text and stderr text can be checked apart.
	capture::Result r = capture::run([] {
		std::string got;
		info_redirect([](void *ud, const char *text) { *static_cast<std::string *>(ud) += text; },
		              &got);
		// A 300-byte text checks that a long text reaches the sink in one piece and not cut.
		const std::string longer(300, 'x');
		info("%7u sequences loaded\n", 2000u);
		info("%s|", longer.c_str());
		// The new thread has no redirect of its own, so its text goes to stderr; the join keeps it
		// before "back".
		std::thread([] { info("other thread\n"); }).join();
		// A null callback ends the redirect for this thread.
		info_redirect(nullptr, nullptr);
		info("back\n");
		printf("%s", got.c_str());
	});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, "   2000 sequences loaded\n" + std::string(300, 'x') + "|");
	EXPECT_EQ(r.err, "other thread\nback\n");
}

// Zero-byte requests must still give non-null pointers, growing a block must keep its bytes, xfree
// must accept null, and xrealloc of null must allocate.
TEST(Memory, Allocators) {
	void *p = xmalloc(0);
	ASSERT_NE(p, nullptr);
	p = xrealloc(p, 0);
	ASSERT_NE(p, nullptr);
	char *q = static_cast<char *>(xrealloc(p, 100));
	memset(q, 'a', 100);
	q = static_cast<char *>(xrealloc(q, 200));
	EXPECT_EQ(q[99], 'a');
	xfree(q);
	xfree(nullptr);

	char *d = xstrdup("a:b, c");
	EXPECT_STREQ(d, "a:b, c");
	xfree(d);
	// xstrndup copies at most the given count of bytes and terminates the copy; a count of 0 gives
	// an empty string.
	char *n = xstrndup("abcdef", 3);
	EXPECT_STREQ(n, "abc");
	xfree(n);
	n = xstrndup("", 0);
	EXPECT_STREQ(n, "");
	xfree(n);
	char *r = static_cast<char *>(xrealloc(nullptr, 10));
	ASSERT_NE(r, nullptr);
	xfree(r);
}

// A sanitizer notes a failed allocation on stderr before the toolkit reports it.
std::string without_sanitizer_notes(const std::string &err) {
	// Splits err into lines, keeping each newline, and drops every line that starts with "=="; a
	// last line without a newline is handled whole.
	std::string res;
	size_t pos = 0;
	while (pos < err.size()) {
		size_t end = err.find('\n', pos);
		end = end == std::string::npos ? err.size() : end + 1;
		if (err.compare(pos, 2, "==") != 0)
			res += err.substr(pos, end - pos);
		pos = end;
	}
	return res;
}

// Each call either cannot be allocated or overflows a size computation, and must end the process
// with status 1 and only the out-of-memory message.
TEST(Memory, ExhaustionIsFatal) {
	const std::function<void()> fns[] = {
	    [] { xmalloc(UINT64_MAX - 64); },
	    [] {
		    static void *block = xmalloc(8); // reachable, so not a leak at exit
		    xrealloc(block, UINT64_MAX - 64);
	    },
	    [] { xmul(UINT64_C(1) << 33, UINT64_C(1) << 31); },
	    [] { xadd(UINT64_MAX, 1); },
	    [] { xstrndup("", UINT64_MAX); },
	};
	for (const auto &fn : fns) {
		capture::Result r = capture::run(fn);
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(without_sanitizer_notes(r.err), "error: out of memory\n");
	}
	// 2^32 times (2^32 - 1) is 2^64 - 2^32, which still fits, so the results just inside the range
	// come back exactly.
	EXPECT_EQ(xmul(UINT64_C(1) << 32, (UINT64_C(1) << 32) - 1),
	          UINT64_MAX - (UINT64_C(1) << 32) + 1);
	EXPECT_EQ(xadd(UINT64_MAX - 1, 1), UINT64_MAX);
}

// A line source over a fixed list of lines.
std::vector<std::string> g_lines;
size_t g_next;

// Hands out the lines of g_lines one at a time as fresh copies and returns null once all are used;
// g_next must be reset before each use.
char *list_gets(void *) {
	if (g_next == g_lines.size())
		return nullptr;
	return xstrdup(g_lines[g_next++].c_str());
}

std::string g_written;
int32_t g_print_result;

// Formats into a 512-byte buffer and appends to g_written; errno is set to ENOSPC on every call so
// that a negative g_print_result is reported with that reason.
int32_t collect_print(void *, const char *fmt, ...) {
	char buf[512];
	va_list args;
	va_start(args, fmt);
	int n = vsnprintf(buf, sizeof(buf), fmt, args);
	va_end(args);
	g_written += buf;
	errno = ENOSPC;
	return g_print_result < 0 ? g_print_result : n;
}

// A counted string is written as its byte length, a colon, the text, a comma and a newline; the
// two-byte UTF-8 sequence counts as 2.
TEST(CountedString, Write) {
	iol_t *iol = iol_new2(nullptr, nullptr, collect_print, nullptr);
	g_written.clear();
	g_print_result = 0;
	ns_writestr(iol, "u:%x[0,0]");
	ns_writestr(iol, "");
	ns_writestr(iol, "a:b, c");
	ns_writestr(iol, "\xc3\xa9");
	EXPECT_EQ(g_written, "9:u:%x[0,0],\n0:,\n6:a:b, c,\n2:\xc3\xa9,\n");

	// A negative print result is fatal, so it runs in a captured process and must report the write
	// error with errno's reason.
	capture::Result r = capture::run([iol] {
		g_print_result = -1;
		ns_writestr(iol, "x");
	});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "error: cannot write to file\n\t<No space left on device>\n");
	iol_free(iol);
}

TEST(CountedString, ReadValid) {
	struct Case {
		const char *line, *text;
	};
	const Case cases[] = {
	    {"9:u:%x[0,0],", "u:%x[0,0]"},
	    {"0:,", ""},
	    {"6:a:b, c,", "a:b, c"},
	    {"3:a,b,", "a,b"},           // a comma inside the text
	    {"1:,,", ","},               // the text is a comma
	    {"2:ab,trailing", "ab"},     // only the expected comma matters
	    {" \t2:ab,", "ab"},          // blanks before the length, as "%d" skips them
	    {"+2:ab,", "ab"},            // explicit sign
	    {"2 junk:ab,", "ab"},        // the colon need not follow the number
	    {"2:\xc3\xa9,", "\xc3\xa9"}, // lengths count bytes
	};
	// One reader serves all cases; resetting g_lines and g_next gives each read a single fresh
	// line.
	iol_t *iol = iol_new2(list_gets, nullptr, nullptr, nullptr);
	for (const Case &c : cases) {
		g_lines = {c.line};
		g_next = 0;
		char *s = ns_readstr(iol);
		EXPECT_STREQ(s, c.text) << c.line;
		xfree(s);
	}
	iol_free(iol);
}

// Builds the expected dump: the line, the text from the colon on, the text left after the expected
// comma, the length read, and the bytes in hex, between two bars.
std::string block(const std::string &line, const std::string &colon, const std::string &comma,
                  const std::string &len, const std::string &hex) {
	const std::string bar = "\n====================================\n";
	return bar + "line=>> " + line + " <<\ncolon='" + colon + "', comma='" + comma +
	       "', len='" + len + "'\n" + hex + bar;
}

TEST(CountedString, ReadErrors) {
	struct Case {
		const char *name;
		std::vector<std::string> lines; // empty: end of input
		std::string out;                // diagnostic block expected on stdout
	};
	const std::string long_line = "31:abcdefghijklmnopqrstuvwxyzABCD,";
	// Cases with an empty out fail before any length is read and print no dump. 4294967298 is 2^32
	// + 2, so its length shows as 2; bytes above 127 show sign-extended, as ffffffc3; the long
	// line's hex stops after 26 bytes.
	const Case cases[] = {
	    {"end of input", {}, ""},
	    {"empty line", {""}, ""},
	    {"no number", {"abc:x,"}, ""},
	    {"sign only", {"-:x,"}, ""},
	    {"no colon", {"3abc,"}, ""},
	    {"one too large", {"4:abc,"}, block("4:abc,", ":abc,", "", "4", "34-3a-61-62-63-2c-")},
	    {"too small", {"2:abc,"}, block("2:abc,", ":abc,", "c,", "2", "32-3a-61-62-63-2c-")},
	    {"negative", {"-1:abc,"}, block("-1:abc,", ":abc,", "", "-1", "2d-31-3a-61-62-63-2c-")},
	    {"far past the end", {"99:a,"}, block("99:a,", ":a,", "", "99", "39-39-3a-61-2c-")},
	    {"beyond 32 bits",
	     {"4294967298:ab,"},
	     block("4294967298:ab,", ":ab,", "", "2",
	           "34-32-39-34-39-36-37-32-39-38-3a-61-62-2c-")},
	    {"bytes above 127",
	     {"2:\xc3\xa9x,"},
	     block("2:\xc3\xa9x,", ":\xc3\xa9x,", "x,", "2", "32-3a-ffffffc3-ffffffa9-78-2c-")},
	    {"only 26 bytes shown",
	     {long_line},
	     block(
	         long_line, long_line.substr(2), "", "31",
	         "33-31-3a-61-62-63-64-65-66-67-68-69-6a-6b-6c-6d-6e-6f-70-71-72-73-74-75-76-77-")},
	};
	// The block goes where the channel says, and nowhere without a place.
	for (FILE *dump : {stdout, (FILE *)nullptr})
		for (const Case &c : cases) {
			capture::Result r = capture::run([&c, dump] {
				g_lines = c.lines;
				g_next = 0;
				// The reader is made once and reused; only its dump channel is set anew in each
				// run.
				static iol_t *iol = iol_new2(list_gets, nullptr, nullptr, nullptr);
				iol->dump = dump;
				// A stale error number, which a format error must not show.
				errno = EINVAL;
				ns_readstr(iol);
			});
			EXPECT_EQ(r.status, 1) << c.name;
			EXPECT_EQ(r.err, "error: invalid format\n") << c.name;
			EXPECT_EQ(r.out, dump != nullptr ? c.out : "") << c.name;
		}
}

} // namespace

namespace {

// The error thrown by fn, or a text saying that none was.
tarvik_error caught(const std::function<void()> &fn) {
	// Returns the error fn threw; if it threw none, an error whose text says so makes the
	// expectations below fail visibly.
	try {
		fn();
	} catch (const tarvik_error &e) {
		return e;
	}
	return tarvik_error("<nothing thrown>", false);
}

} // namespace

// The error carries the command's text and where it came from, in the process.
TEST(Errors, TextReasonAndPlace) {
	// os_reason is expected only when pfatal saw a nonzero errno, and located only when a name was
	// given; fatal_rethrow_at adds a place to an unplaced error but keeps the first place of one
	// already placed.
	struct Case {
		const char *name;
		std::function<void()> fn;
		std::string text;
		bool reason, located;
	};
	const Case cases[] = {
	    {"fatal", [] { fatal("bad %s %d", "x", 3); }, "bad x 3", false, false},
	    {"pfatal",
	     [] {
		     errno = ENOENT;
		     pfatal("cannot open %s", "f");
	     },
	     "cannot open f\n\t<No such file or directory>", true, false},
	    {"pfatal without an error number",
	     [] {
		     // With errno at 0 pfatal appends no reason line, and os_reason stays false.
		     errno = 0;
		     pfatal("cannot write to file");
	     },
	     "cannot write to file", false, false},
	    {"NUL kept", [] { fatal("a%cb", 0); }, std::string("a\0b", 3), false, false},
	    {"out of memory", [] { xmul(UINT64_MAX, 2); }, "out of memory", false, false},
	    {"placed", [] { fatal_at("d.txt", 7, nullptr, "bad %d", 1); }, "bad 1\n  at d.txt:7",
	     false, true},
	    {"placed with detail", [] { fatal_at("<stdin>", 2, "wanted 3", "bad"); },
	     "bad\n  at <stdin>:2: wanted 3", false, true},
	    {"no name, no place", [] { fatal_at(nullptr, 2, "wanted 3", "bad"); }, "bad", false,
	     false},
	    {"placed later",
	     [] {
		     try {
			     errno = EACCES;
			     pfatal("x");
		     } catch (const tarvik_error &e) {
			     fatal_rethrow_at(e, "m", 4, nullptr);
		     }
	     },
	     "x\n\t<Permission denied>\n  at m:4", true, true},
	    {"placed once",
	     [] {
		     try {
			     fatal_at("inner", 1, nullptr, "x");
		     } catch (const tarvik_error &e) {
			     fatal_rethrow_at(e, "outer", 9, nullptr);
		     }
	     },
	     "x\n  at inner:1", false, true},
	};
	for (const Case &c : cases) {
		errno = 0;
		const tarvik_error e = caught(c.fn);
		EXPECT_EQ(e.text, c.text) << c.name;
		// what() is read as a C string, so in the NUL case both sides stop at the NUL and compare
		// as "a", while text keeps all three bytes.
		EXPECT_STREQ(e.what(), std::string(c.text.c_str()).c_str()) << c.name;
		EXPECT_EQ(e.os_reason, c.reason) << c.name;
		EXPECT_EQ(e.located, c.located) << c.name;
	}
}
