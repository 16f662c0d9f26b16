// Label mode's output: the same text on a channel over a stream as through a print callback.
#include <gtest/gtest.h>
#include <stdarg.h>

#include <memory>
#include <string>

#include "label.h"
#include "testutil.h"

namespace {

// cat is N, runs is V by a weight of 2^e.
std::string model_text(int e) {
	return "#mdl#2#2\n#rdr#1/0/0\n9:u:%x[0,0],\n#qrk#2\n1:N,\n1:V,\n#qrk#2\n5:u:cat,\n"
	       "6:u:runs,\n0=0x1p+0\n3=0x1p+" +
	       std::to_string(e) + "\n";
}

// A print callback that collects what it is given.
int32_t collect(void *out, const char *fmt, ...) {
	va_list args;
	va_start(args, fmt);
	char buf[512];
	const int n = vsnprintf(buf, sizeof(buf), fmt, args);
	va_end(args);
	static_cast<std::string *>(out)->append(buf, (size_t)n);
	return n;
}

struct Case {
	const char *name;
	int e;  // runs -> V weighs 2^e
	void (*set)(opt_t *);
	const char *want;
};

const std::string kBig = "1606938044258990275541962092341162602522202993782792835301376.000000";

const std::string kBigOut = "# 0 " + kBig + "\ncat\tN\tN/1.000000\nruns\tV\tV/" + kBig +
                            "\n\n# 0 " + kBig + "\nruns\tV\tV/" + kBig + "\n\n";
const Case kCases[] = {
    {"plain", 0, [](opt_t *) {}, "cat\tN\nruns\tV\n\nruns\tV\n\n"},
    {"labels only", 0, [](opt_t *o) { o->label = true; }, "N\nV\n\nV\n\n"},
    {"two paths with scores", 0,
     [](opt_t *o) {
	     o->nbest = 2;
	     o->outsc = true;
     },
     "# 0 2.000000\ncat\tN\tN/1.000000\nruns\tV\tV/1.000000\n\n"
     "# 1 1.000000\ncat\tN\tN/1.000000\nruns\tN\tN/0.000000\n\n"
     "# 0 1.000000\nruns\tV\tV/1.000000\n\n# 1 0.000000\nruns\tN\tN/0.000000\n\n"},
    {"marginals", 0, [](opt_t *o) { o->marginals = true; },
     "cat\tN\tN:0.731059\tV:0.268941\nruns\tV\tN:0.268941\tV:0.731059\n\n"
     "runs\tV\tN:0.268941\tV:0.731059\n\n"},
    // Scores longer than a line buffer of the writer.
    {"scores of 62 digits", 200, [](opt_t *o) { o->outsc = true; }, kBigOut.c_str()},
};

// Each case labelled with `nthread` workers, written to a stream and through a callback.
void label_cases(uint32_t nthread) {
	for (const Case &c : kCases) {
		SCOPED_TRACE(c.name);
		opt_t opt = opt_defaults;
		c.set(&opt);
		opt.nthread = nthread;
		mdl_ptr mdl(testutil::load_model(model_text(c.e), &opt));
		const std::string data = "cat\nruns\n\nruns\n";

		testutil::Output stream;
		iol_ptr in(testutil::input_iol(data));
		in->print_cb = stream.iol->print_cb;
		in->out = stream.iol->out;
		tag_label(mdl.get(), in.get());
		EXPECT_EQ(stream.str(), c.want);

		std::string text;
		iol_ptr cb(testutil::input_iol(data));
		cb->print_cb = collect;
		cb->out = &text;
		tag_label(mdl.get(), cb.get());
		EXPECT_EQ(text, c.want);
	}
}

TEST(Label, StreamAndCallbackWriteTheSameText) {
	label_cases(1);
	label_cases(3);
}

// The workers format the scores on their own threads: with a point all the same under a
// host's locale whose decimal point is a comma.
TEST(Label, WorkersWriteNumbersWithAPointUnderAHostLocale) {
	const std::string name = testutil::set_comma_locale();
	if (name.empty())
		GTEST_SKIP() << "no locale with a decimal comma";
	label_cases(1);
	label_cases(3);
	EXPECT_EQ(setlocale(LC_ALL, nullptr), name);
	setlocale(LC_ALL, "C");
}

// Every path of a 12-token sequence: hundreds of kilobytes, which the stream takes in
// pieces, byte for byte what the callback is given.
TEST(Label, LongPathListThroughAStream) {
	opt_t opt = opt_defaults;
	opt.nbest = 4096;
	mdl_ptr mdl(testutil::load_model(model_text(0), &opt));
	std::string data;
	for (int t = 0; t < 12; t++)
		data += t % 2 ? "runs\n" : "cat\n";

	testutil::Output stream;
	iol_ptr in(testutil::input_iol(data));
	in->print_cb = stream.iol->print_cb;
	in->out = stream.iol->out;
	tag_label(mdl.get(), in.get());

	std::string text;
	iol_ptr cb(testutil::input_iol(data));
	cb->print_cb = collect;
	cb->out = &text;
	tag_label(mdl.get(), cb.get());

	EXPECT_GT(text.size(), (size_t)300000);
	size_t paths = 0;
	for (size_t at = text.find("\n\n"); at != std::string::npos; at = text.find("\n\n", at + 2))
		paths++;
	EXPECT_EQ(paths, 4096u);
	EXPECT_TRUE(stream.str() == text);
}

} // namespace
