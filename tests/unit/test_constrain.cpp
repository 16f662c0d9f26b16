// Transition constraints from the chunk schemes and from files of allowed pairs.
#include <gtest/gtest.h>

#include <stdio.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "constrain.h"

namespace {

std::vector<std::string> split(const std::string &s) {
	std::istringstream in(s);
	std::vector<std::string> r;
	for (std::string w; in >> w;)
		r.push_back(w);
	return r;
}

// The constraints of source over the labels, as a holder.
struct Made {
	std::vector<std::string> names;
	std::vector<const char *> lbls;
	cst_ptr c;
	// The member initialiser fills names first, as it is declared first; lbls then holds c_str
	// pointers into those strings, which stay valid because names is never changed afterwards.
	// source is either a scheme name or a constraint file path, and failures surface as a thrown
	// tarvik_error.
	Made(const char *source, const std::string &labels) : names(split(labels)) {
		for (const std::string &n : names)
			lbls.push_back(n.c_str());
		c.reset(cst_new(source, lbls.data(), (uint32_t)lbls.size()));
	}
	// Does a linear search of names. An unknown label records a test failure and returns 0, so the
	// calling check still runs to its end.
	uint32_t id(const std::string &n) const {
		for (uint32_t y = 0; y < names.size(); y++)
			if (names[y] == n)
				return y;
		ADD_FAILURE() << "no label " << n;
		return 0;
	}
	// Whether the labelling written as "A B C" keeps the constraints.
	bool allows(const std::string &path) const {
		std::vector<uint32_t> y;
		for (const std::string &n : split(path))
			y.push_back(id(n));
		// Passes the indices in path order. split turns an empty path into a zero-length array.
		return cst_allows(c.get(), y.data(), (uint32_t)y.size(), 1);
	}
};

// Gives the text of the error thrown while building, or an empty string when construction
// succeeds. In that case the Made is destroyed at the end of the try block.
std::string error_of(const char *scheme, const std::string &labels) {
	try {
		Made m(scheme, labels);
	} catch (const tarvik_error &e) {
		return e.text;
	}
	return "";
}

TEST(Constrain, Schemes) {
	const std::string bio = "O B-NP I-NP B-VP I-VP";
	const std::string iobes = "O B-NP I-NP E-NP S-NP B-VP E-VP";
	struct Case {
		const char *scheme;
		// Holds a reference to one of the label strings declared in this test. Each of them
		// outlives the cases array.
		const std::string &labels;
		const char *path;
		bool ok;
	};
	const std::string bilou = "O B-NP I-NP L-NP U-NP";
	const Case cases[] = {
	    {"bio", bio, "B-NP I-NP I-NP O B-VP I-VP", true},
	    {"bio", bio, "I-NP", false},           // no chunk to go on
	    {"bio", bio, "O I-NP", false},
	    {"bio", bio, "B-NP I-VP", false},      // another type
	    {"bio", bio, "B-NP B-NP O", true},
	    {"iob2", bio, "B-VP I-NP", false},
	    {"iob1", bio, "I-NP I-NP B-NP I-NP", true},
	    {"iob1", bio, "B-NP", false},          // B only between two chunks
	    {"iob1", bio, "O B-NP", false},
	    {"iob1", bio, "I-VP B-NP", false},
	    {"iob1", bio, "O I-VP", true},
	    {"iobes", iobes, "B-NP I-NP E-NP S-NP O B-VP E-VP", true},
	    {"iobes", iobes, "B-NP", false},       // a chunk may not stay open at the end
	    {"iobes", iobes, "B-NP I-NP", false},
	    {"iobes", iobes, "B-NP O", false},
	    {"iobes", iobes, "B-NP E-VP", false},
	    {"iobes", iobes, "E-NP", false},
	    {"iobes", iobes, "S-NP I-NP E-NP", false},
	    {"iobes", iobes, "O S-NP S-NP", true},
	    {"bilou", bilou, "B-NP I-NP L-NP U-NP O", true},
	    {"bilou", bilou, "U-NP L-NP", false},
	};
	// Builds a fresh Made for every case, so each check compiles its scheme anew.
	for (const Case &c : cases) {
		Made m(c.scheme, c.labels);
		EXPECT_EQ(m.allows(c.path), c.ok) << c.scheme << ": " << c.path;
	}
}

TEST(Constrain, LabelsOutsideTheScheme) {
	EXPECT_EQ(error_of("bio", "O B-NP NP"), "label 'NP' is not a tag of the bio scheme");
	EXPECT_EQ(error_of("iob2", "O E-NP"), "label 'E-NP' is not a tag of the iob2 scheme");
	EXPECT_EQ(error_of("bio", "O B-"), "label 'B-' is not a tag of the bio scheme");
	EXPECT_EQ(error_of("iobes", "O BB-NP"), "label 'BB-NP' is not a tag of the iobes scheme");
	EXPECT_EQ(error_of("iobes", "O S-NP U-NP"), "");
}

class ConstrainFile : public ::testing::Test {
      protected:
	std::string path;
	void SetUp() override {
		// mkstemp creates the file and rewrites the X's. Only the resulting name is kept, and each
		// test writes its own contents through write.
		char tmpl[] = "/tmp/tarvik-cst-XXXXXX";
		const int fd = mkstemp(tmpl);
		ASSERT_GE(fd, 0);
		close(fd);
		path = tmpl;
	}
	void TearDown() override {
		unlink(path.c_str());
	}
	void write(const std::string &text) {
		// Mode "w" truncates, so every call replaces the previous contents; the Errors loop
		// depends on this to reuse one file.
		FILE *f = fopen(path.c_str(), "w");
		fputs(text.c_str(), f);
		fclose(f);
	}
};

TEST_F(ConstrainFile, AllowedPairs) {
	// Exercises comments, blank lines, a CRLF ending and doubled spaces. ^ marks allowed first
	// labels and $ allowed last ones. Tracing "A B": ^ A, then A B, then B $ are all listed, so it
	// is allowed. "B" fails because ^ B is not listed.
	write("# comment\n\n^ A\nA B\r\nB  B\nB $\n^ $\n");
	Made m(path.c_str(), "A B C");
	const struct {
		const char *path;
		bool ok;
	} cases[] = {
	    {"A B", true}, {"A B B", true}, {"B", false},    {"A", false},
	    {"A A B", false}, {"C", false}, {"A B C", false},
	};
	for (const auto &c : cases)
		EXPECT_EQ(m.allows(c.path), c.ok) << c.path;
}

// Without a ^ line every label may start, without a $ line every label may end.
TEST_F(ConstrainFile, StartAndEndFreeWhenNotListed) {
	write("A B\n");
	Made m(path.c_str(), "A B");
	EXPECT_TRUE(m.allows("B"));
	EXPECT_TRUE(m.allows("A"));
	EXPECT_TRUE(m.allows("A B"));
	// Only the pair A B is listed, so B may not be followed by A.
	EXPECT_FALSE(m.allows("B A"));
}

TEST_F(ConstrainFile, Errors) {
	const struct {
		const char *text;
		const char *msg;
	} cases[] = {
	    {"A B C\n", "invalid constraint: expected two labels FROM TO\n  at %s:1"},
	    {"A B\nA\n", "invalid constraint: expected two labels FROM TO\n  at %s:2"},
	    {"$ A\n", "invalid constraint: ^ only starts and $ only ends a pair\n  at %s:1"},
	    {"A ^\n", "invalid constraint: ^ only starts and $ only ends a pair\n  at %s:1"},
	    {"A B\n^ Z\n", "unknown label 'Z'\n  at %s:2"},
	};
	for (const auto &c : cases) {
		write(c.text);
		char want[512];
		// Puts the temporary path into the %s of the expected location line.
		snprintf(want, sizeof(want), c.msg, path.c_str());
		EXPECT_EQ(error_of(path.c_str(), "A B"), want) << c.text;
	}
	// A missing file reports the system error text and the path it tried to open.
	EXPECT_EQ(error_of("/nonexistent/bio", "A B"),
	          "cannot open constraint file\n\t<No such file or directory>\n  at /nonexistent/bio");
}

} // namespace
