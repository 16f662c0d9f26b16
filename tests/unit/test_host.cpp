// A host program's view of errors: every malformed model, patch or data file
// throws in the process, with the command's text and the place at fault, and
// leaves nothing behind; afterwards a good model labels as usual.
#include <gtest/gtest.h>
#include <stdio.h>

#include <functional>
#include <memory>
#include <string>

#include "ioline.h"
#include "label.h"
#include "model.h"
#include "modelfile.h"
#include "options.h"
#include "reader.h"
#include "tarvik.h"
#include "testutil.h"

namespace {

// cat is N, runs is V, over column 0; column 1 read by a second pattern in
// kTwoColumns.
const std::string kHead = "#mdl#2#2\n";
const std::string kReader = "#rdr#1/0/0\n9:u:%x[0,0],\n#qrk#2\n1:N,\n1:V,\n";
const std::string kObs = "#qrk#2\n5:u:cat,\n6:u:runs,\n";
const std::string kWeights = "0=0x1p+0\n3=0x1p+0\n";
const std::string kGood = kHead + kReader + kObs + kWeights;
const std::string kTwoColumns = "#mdl#2#2\n#rdr#2/1/0\n9:u:%x[0,0],\n9:u:%x[0,1],\n#qrk#2\n"
                                "1:N,\n1:V,\n" +
                                kObs + kWeights;

// A channel over text, named as the command names its files.
iol_t *named(const std::string &text, const char *name) {
	iol_t *iol = testutil::input_iol(text);
	iol_setname(iol, name);
	return iol;
}

// A model whose reader owns the channel over text, loaded when load is set.
mdl_ptr model_of(const std::string &text, const opt_t *opt, bool load = true) {
	mdl_ptr mdl(mdl_new(rdr_new(named(text, "m.mdl"), opt->maxent)));
	mdl->opt = opt;
	if (load)
		mdl_load(mdl.get());
	return mdl;
}

// The text of the error fn throws, or a note that it threw none. The system's
// reason, whatever errno held, reads "<reason>".
std::string error_of(const std::function<void()> &fn) {
	try {
		fn();
	} catch (const tarvik_error &e) {
		std::string t = e.text;
		const size_t at = t.find("\n\t<");
		if (e.os_reason && at != std::string::npos)
			t.replace(at + 3, t.find('>', at) - at - 3, "reason");
		return t;
	}
	return "<no error>";
}

// Labels text with mdl as the command does, named d.txt.
std::string label(mdl_t *mdl, const std::string &text) {
	testutil::Output out;
	iol_ptr in(named(text, "d.txt"));
	in->print_cb = out.iol->print_cb;
	in->out = out.iol->out;
	tag_label(mdl, in.get());
	return out.str();
}

struct Case {
	const char *name;
	std::function<void(const opt_t *)> fn;
	std::string text;
};

TEST(Host, MalformedInputThrowsThenAGoodModelLabels) {
	opt_t opt = opt_defaults;
	opt_t two = opt_defaults;
	two.nthread = 2;
	const std::string data = "cat\nruns\n\nruns\n";
	const std::string want = "cat\tN\nruns\tV\n\nruns\tV\n\n";
	const Case cases[] = {
	    // Models.
	    {"empty model", [](const opt_t *o) { model_of("", o); },
	     "invalid model format\n  at m.mdl:1"},
	    {"garbage model", [](const opt_t *o) { model_of("\xff\x01garbage\n", o); },
	     "invalid model format\n  at m.mdl:1"},
	    {"bad reader line", [](const opt_t *o) { model_of(kHead + "#rdr#x\n", o); },
	     "broken file, invalid reader format\n  at m.mdl:2"},
	    {"bad pattern",
	     [](const opt_t *o) { model_of(kHead + "#rdr#1/0/0\n9:u:%y[0,0],\n", o); },
	     "unknown command type: 'y'\n  at m.mdl:3"},
	    {"counted string too long",
	     [](const opt_t *o) { model_of(kHead + "#rdr#1/0/0\n19:u:%x[0,0],\n", o); },
	     "invalid format\n  at m.mdl:3"},
	    {"truncated vocabulary",
	     [](const opt_t *o) { model_of(kHead + kReader + "#qrk#2\n5:u:cat,\n", o); },
	     "invalid format\n  at m.mdl:9"},
	    {"truncated weights",
	     [](const opt_t *o) { model_of(kHead + kReader + kObs + "0=0x1p+0\n", o); },
	     "invalid model format\n  at m.mdl:11"},
	    {"weight past the features",
	     [](const opt_t *o) { model_of(kHead + kReader + kObs + "0=0x1p+0\n9=0x1p+0\n", o); },
	     "invalid model format\n  at m.mdl:11"},
	    // Patches.
	    {"patch line short of a field",
	     [](const opt_t *o) {
		     mdl_ptr m = model_of(kGood, o, false);
		     iol_ptr p(named("u:cat # N\n", "p.txt"));
		     doupdt(m.get(), p.get());
	     },
	     "invalid line at 1\n  at p.txt:1"},
	    {"patch of an unknown observation",
	     [](const opt_t *o) {
		     mdl_ptr m = model_of(kGood, o, false);
		     iol_ptr p(named("\nu:cat # N 2\nu:dog # N 1\n", "p.txt"));
		     doupdt(m.get(), p.get());
	     },
	     "bad on observation on line 3\n  at p.txt:3"},
	    {"patch of an unknown label",
	     [](const opt_t *o) {
		     mdl_ptr m = model_of(kGood, o, false);
		     iol_ptr p(named("u:cat # Q 2\n", "p.txt"));
		     doupdt(m.get(), p.get());
	     },
	     "bad label <Q> line 1\n  at p.txt:1"},
	    // Data.
	    {"data line short of a column",
	     [&](const opt_t *o) { label(model_of(kTwoColumns, o).get(), "cat 1\n\nruns\n"); },
	     "missing tokens, cannot apply pattern\n  at d.txt:3: the line has 1 column, the "
	     "patterns read up to column 1 (the first is 0)"},
	    {"data line short of a column, two threads",
	     [&](const opt_t *) {
		     std::string many;
		     for (int i = 0; i < 500; i++)
			     many += "cat 1\nruns 2\n\n";
		     label(model_of(kTwoColumns, &two).get(), many + "runs\n");
	     },
	     "missing tokens, cannot apply pattern\n  at d.txt:1501: the line has 1 column, the "
	     "patterns read up to column 1 (the first is 0)"},
	    {"training data without patterns",
	     [](const opt_t *o) {
		     mdl_ptr m = model_of("", o, false);
		     iol_ptr d(named("u:a N\n\nx N\n", "t.txt"));
		     rdr_freedat(rdr_readdat(m->reader, d.get(), true));
	     },
	     "invalid feature: x\n  at t.txt:3"},
	    {"bad pattern file",
	     [](const opt_t *o) {
		     mdl_ptr m = model_of("", o, false);
		     iol_ptr p(named("u:%x[0,0]\n# note\nu:%x[0,0\n", "p.pat"));
		     rdr_loadpat(m->reader, p.get());
	     },
	     "missing end of pattern: u:%x[0,0\n  at p.pat:3"},
	};
	for (int round = 0; round < 2; round++)
		for (const Case &c : cases)
			EXPECT_EQ(error_of([&] { c.fn(&opt); }), c.text) << c.name;
	mdl_ptr good = model_of(kGood, &opt);
	EXPECT_EQ(label(good.get(), data), want);
	mdl_ptr good2 = model_of(kGood, &two);
	EXPECT_EQ(label(good2.get(), data), want);
}

} // namespace
