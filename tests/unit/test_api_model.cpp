// The public interface to models: read whole, written back bit for bit; decoding and
// check figures equal to what the command writes; failures as codes, kinds and messages;
// one model decoded by several threads with their own options.
#include <errno.h>
#include <gtest/gtest.h>
#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <tarvik/tarvik.h>

#include "shellutil.h"

namespace {

using shellutil::read_file;
using shellutil::run;
using shellutil::write_file;

// The format attribute lets the compiler check each call's arguments against its printf-style
// format string.
std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char *f, ...) {
	// vsnprintf cuts the result at 511 characters plus the terminator, so each line built with fmt
	// must stay below that length.
	char buf[512];
	va_list args;
	va_start(args, f);
	vsnprintf(buf, sizeof(buf), f, args);
	va_end(args);
	return buf;
}

// The sequences of a data file, each as its lines.
std::vector<std::vector<std::string>> sequences_of(const std::string &text) {
	// Starts with one empty sequence. A blank line opens a new one only when the current one has
	// lines, so runs of blank lines never make empty sequences. For example, "a\n\n\nb" gives
	// {{"a"}, {"b"}}. A last line without a newline still counts, because nl falls back to the
	// text's size.
	std::vector<std::vector<std::string>> seqs(1);
	size_t at = 0;
	while (at < text.size()) {
		size_t nl = text.find('\n', at);
		if (nl == std::string::npos)
			nl = text.size();
		const std::string line = text.substr(at, nl - at);
		at = nl + 1;
		if (line.empty()) {
			if (!seqs.back().empty())
				seqs.emplace_back();
		} else {
			seqs.back().push_back(line);
		}
	}
	// Removes the sequence left open by a trailing blank line. An empty text gives no sequences.
	if (seqs.back().empty())
		seqs.pop_back();
	return seqs;
}

// Owners of the interface's handles.
struct Model {
	// Each owner frees its handle when it leaves scope, so handles are released even when a
	// failing ASSERT returns early from a test.
	tarvik_model *m = nullptr;
	~Model() {
		tarvik_model_free(m);
	}
};
struct Seq {
	tarvik_sequence *s = nullptr;
	~Seq() {
		tarvik_sequence_free(s);
	}
};
struct Cst {
	tarvik_constraint *c = nullptr;
	~Cst() {
		tarvik_constraint_free(c);
	}
};
struct Eval {
	tarvik_eval *e = nullptr;
	~Eval() {
		tarvik_eval_free(e);
	}
};

// Encodes the token lines of one sequence for model m into seq. ASSERT_EQ can be used here because
// encode returns void, but a failure ends only encode, not its caller.
void encode(const tarvik_model *m, const std::vector<std::string> &lines, unsigned flags,
            Seq &seq) {
	std::vector<const char *> ptrs;
	for (const std::string &l : lines)
		ptrs.push_back(l.c_str());
	ASSERT_EQ(tarvik_sequence_new(m, ptrs.data(), (uint32_t)ptrs.size(), flags, &seq.s), TARVIK_OK)
	    << tarvik_error_message();
}

// A scratch folder with a small chunking corpus and models the command trained on it.
class ApiModel : public ::testing::Test {
      protected:
	// Paths shared by every test of the suite. They are set once in SetUpTestSuite and read-only
	// afterwards.
	static std::string dir, train, test, crf, memm;

	static void SetUpTestSuite() {
		char tmpl[] = "/tmp/tarvik-apimodel-XXXXXX";
		dir = mkdtemp(tmpl);
		const std::string src = TARVIK_SOURCE_DIR, bin = TARVIK_BINARY;
		train = dir + "/train.txt";
		test = dir + "/test.txt";
		crf = dir + "/crf.mdl";
		memm = dir + "/memm.mdl";
		// awk counts blank lines and exits right after printing the 40th, so the file holds the
		// first 40 sequences of the example corpus with their closing blank lines.
		run("awk '{print} /^$/{if(++c>=40) exit}' " + src + "/examples/train.txt >" + train);
		// Keeps the first 12 sequences of the example test data the same way.
		run("awk '{print} /^$/{if(++c>=12) exit}' " + src + "/examples/test.txt >" + test);
		const std::string pat = " -p " + src + "/examples/chunking.pat ";
		// The default-type model. The tests below expect tarvik_model_type to report 2 for it.
		run(bin + " train -i 5" + pat + train + " " + crf);
		// The same data and patterns trained with -T memm, for which tarvik_model_type reports 1.
		run(bin + " train -T memm -i 5" + pat + train + " " + memm);
	}
	static void TearDownTestSuite() {
		run("rm -rf " + dir);
	}
	// Runs the binary with args and returns what run gives back, which the tests compare with the
	// interface's output.
	static std::string command(const std::string &args) {
		return run(std::string(TARVIK_BINARY) + " " + args);
	}
};
std::string ApiModel::dir, ApiModel::train, ApiModel::test, ApiModel::crf, ApiModel::memm;

// Returns the model's full text. On failure text may stay null, so an empty string is built
// instead of reading through a null pointer.
std::string text_of(const tarvik_model *m) {
	char *text = nullptr;
	size_t len = 0;
	EXPECT_EQ(tarvik_model_text(m, &text, &len), TARVIK_OK) << tarvik_error_message();
	std::string s(text != nullptr ? text : "", len);
	tarvik_free(text);
	return s;
}

TEST_F(ApiModel, ModelTextRoundTripsBitForBit) {
	const std::string file = read_file(crf);
	const std::string image = dir + "/crf.img";
	// Has the command write the binary image of the text model, used to test mapping and stream
	// reading.
	command("update -m " + crf + " --image " + image);
	Model opened, parsed, mapped, streamed;
	ASSERT_EQ(tarvik_model_open(crf.c_str(), 0, &opened.m), TARVIK_OK) << tarvik_error_message();
	EXPECT_EQ(text_of(opened.m), file);
	ASSERT_EQ(tarvik_model_from_text(file.data(), file.size(), 0, &parsed.m), TARVIK_OK);
	EXPECT_EQ(text_of(parsed.m), file);
	// An image is mapped from a file or stream, and writes back the text it was made from.
	ASSERT_EQ(tarvik_model_open(image.c_str(), 0, &mapped.m), TARVIK_OK) << tarvik_error_message();
	EXPECT_EQ(text_of(mapped.m), file);
	FILE *in = fopen(image.c_str(), "r");
	// The "img" argument names the stream's form, so the stream is read as an image rather than as
	// model text.
	ASSERT_EQ(tarvik_model_read(in, "img", 0, &streamed.m), TARVIK_OK) << tarvik_error_message();
	fclose(in);
	EXPECT_EQ(text_of(streamed.m), file);
	// Not from text: the bytes of an image are no model text.
	const std::string img = read_file(image);
	tarvik_model *m = nullptr;
	// from_text refuses image bytes and says that an image must come from a regular file.
	EXPECT_EQ(tarvik_model_from_text(img.data(), img.size(), 0, &m), TARVIK_ERROR);
	EXPECT_EQ(std::string(tarvik_error_message()), "a model image is read from a regular file only");

	// It labels as the command does without switches.
	char *labelled = nullptr;
	// parsed.m was built from the text in memory, yet it must label exactly as the command does
	// with the file on disk.
	ASSERT_EQ(tarvik_label_text(parsed.m, read_file(test).c_str(), &labelled), TARVIK_OK);
	EXPECT_EQ(std::string(labelled), command("label -m " + crf + " " + test));
	tarvik_free(labelled);

	// The crf file is read as type 2 and, without the TARVIK_MAXENT flag, not as maximum entropy.
	EXPECT_EQ(tarvik_model_type(opened.m), 2);
	EXPECT_EQ(tarvik_model_maxent(opened.m), 0);
	Model me, mm;
	// The same text opened with TARVIK_MAXENT reports maximum-entropy reading.
	ASSERT_EQ(tarvik_model_from_text(file.data(), file.size(), TARVIK_MAXENT, &me.m), TARVIK_OK);
	EXPECT_EQ(tarvik_model_maxent(me.m), 1);
	ASSERT_EQ(tarvik_model_open(memm.c_str(), 0, &mm.m), TARVIK_OK);
	EXPECT_EQ(tarvik_model_type(mm.m), 1);
	// Features: the highest weight index of the file plus one at least.
	EXPECT_GT(tarvik_model_features(opened.m), 1000u);
	// The mapped image must report the same feature count as the text model it came from.
	EXPECT_EQ(tarvik_model_features(opened.m), tarvik_model_features(mapped.m));
}

TEST_F(ApiModel, DumpsAsTheCommand) {
	Model m;
	ASSERT_EQ(tarvik_model_open(crf.c_str(), 0, &m.m), TARVIK_OK);
	const struct {
		int prec;
		int all;
		const char *switches;
	} cases[] = {{5, 0, "-p 5"}, {3, 1, "-p 3 --all"}, {20, 0, "-p 20"}};
	for (const auto &c : cases) {
		char *text = nullptr;
		size_t len = 0;
		ASSERT_EQ(tarvik_model_dump(m.m, c.prec, c.all, &text, &len), TARVIK_OK)
		    << tarvik_error_message();
		EXPECT_EQ(std::string(text, len), command(std::string("dump ") + c.switches + " " + crf))
		    << c.switches;
		tarvik_free(text);
	}
}

// Labels by name and identifier; every weight other than 0, in the order and with the
// values of the dump.
TEST_F(ApiModel, LabelsAndWeightsAsTheDumpShowsThem) {
	Model m;
	ASSERT_EQ(tarvik_model_open(crf.c_str(), 0, &m.m), TARVIK_OK);
	// The chunking models in these tests carry 13 labels. Several tests below hard-code 13, which
	// depends on this.
	const uint32_t Y = tarvik_model_labels(m.m);
	ASSERT_EQ(Y, 13u);
	EXPECT_STREQ(tarvik_model_label(m.m, 0), "B-NP");
	// An identifier equal to the label count is out of range and gives null. Observation lookups
	// behave the same way at their count.
	EXPECT_EQ(tarvik_model_label(m.m, Y), nullptr);
	for (uint32_t y = 0; y < Y; y++)
		EXPECT_EQ(tarvik_model_label_id(m.m, tarvik_model_label(m.m, y)), y);
	EXPECT_EQ(tarvik_model_label_id(m.m, "B-XX"), TARVIK_NO_LABEL);
	EXPECT_EQ(tarvik_model_observation(m.m, tarvik_model_observations(m.m)), nullptr);

	std::string dump;
	// Rebuilds "dump -p 20" from the raw weights. Unigram lines put "#" where the previous label
	// would be. Bigram weights are row-major by previous label, so yp=2, y=5 with Y=13 reads
	// big[31]. An observation gets a closing blank line only if at least one of its weights is
	// nonzero.
	for (uint64_t o = 0; o < tarvik_model_observations(m.m); o++) {
		const char *key = tarvik_model_observation(m.m, o);
		const double *uni, *big;
		tarvik_model_weights(m.m, o, &uni, &big);
		bool any = false;
		// uni or big may be null for an observation that lacks that kind of weight, so each loop
		// checks its pointer.
		for (uint32_t y = 0; uni != nullptr && y < Y; y++)
			if (uni[y] != 0.0) {
				dump += fmt("%s\t#\t%s\t%.20f\n", key, tarvik_model_label(m.m, y), uni[y]);
				any = true;
			}
		for (uint32_t yp = 0; big != nullptr && yp < Y; yp++)
			for (uint32_t y = 0; y < Y; y++)
				if (big[yp * Y + y] != 0.0) {
					dump += fmt("%s\t%s\t%s\t%.20f\n", key, tarvik_model_label(m.m, yp),
					            tarvik_model_label(m.m, y), big[yp * Y + y]);
					any = true;
				}
		if (any)
			dump += "\n";
	}
	EXPECT_EQ(dump, command("dump -p 20 " + crf));
}

// What label mode writes with the given switches, rendered from the interface's results.
struct Switches {
	// The switches as typed on the command line. The other fields tell how to render the
	// interface's results so they match what label prints.
	const char *line;
	uint32_t n = 1;
	bool scores = false, marginals = false, prob = false;
	uint32_t explain = 0;
	// Stays null unless set. "bio" is passed to tarvik_constraint_new as a scheme name, and any
	// other name is joined to the scratch folder.
	const char *cst = nullptr; // scheme, or a file name in the scratch folder
};

std::string label_like_command(const tarvik_model *m, const std::string &data, const Switches &w,
                               const tarvik_constraint *cst) {
	const uint32_t Y = tarvik_model_labels(m);
	std::string out;
	for (const std::vector<std::string> &lines : sequences_of(data)) {
		Seq seq;
		encode(m, lines, 0, seq);
		const uint32_t T = tarvik_sequence_length(seq.s), N = w.n;
		EXPECT_EQ(T, lines.size());
		// Labels and per-position scores are laid out position-major. Path n at position t sits at
		// t*N+n, so with N=3, path 1 at position 2 is index 7.
		std::vector<uint32_t> lbl(T * N);
		std::vector<double> sc(N), psc(T * N);
		uint32_t count = 0;
		int rc;
		if (w.explain != 0) {
			tarvik_explanation *ex = nullptr;
			rc = tarvik_explain(m, seq.s, cst, w.explain, &ex);
			if (rc == TARVIK_OK) {
				for (uint32_t t = 0; t < T; t++) {
					lbl[t] = ex->labels[t];
					out += lines[t] + "\t" + tarvik_model_label(m, lbl[t]) + "\n";
					// ends[t] is the running end of position t's contributions in parts, so
					// position t owns parts[ends[t-1], ends[t]). Position 0 starts at 0.
					for (size_t k = t == 0 ? 0 : ex->ends[t - 1]; k < ex->ends[t]; k++) {
						const tarvik_contribution &c = ex->parts[k];
						const char *obs = tarvik_model_observation(m, c.observation);
						// A transition contribution is printed with the labels of the previous and
						// current positions, as previous>current.
						if (c.transition)
							out += fmt("#\t%s\t%s>%s\t%f\n", obs, tarvik_model_label(m, lbl[t - 1]),
							           tarvik_model_label(m, lbl[t]), c.weight);
						else
							out += fmt("#\t%s\t%f\n", obs, c.weight);
					}
				}
				out += "\n";
				tarvik_explanation_free(ex);
			}
		} else {
			rc = tarvik_nbest(m, seq.s, cst, N, lbl.data(), sc.data(), psc.data(), &count);
		}
		// The only failure this renderer expects is "no path". It writes the command's notice line
		// and a blank line in place of the sequence.
		if (rc != TARVIK_OK) {
			EXPECT_EQ(tarvik_error_kind(), TARVIK_FAIL_NOPATH);
			out += "# no labelling keeps the constraints\n\n";
			continue;
		}
		// Explanation output was already written above, so the n-best rendering below is skipped.
		if (w.explain != 0)
			continue;
		// Marginals are laid out T rows of Y, read as marg[t*Y+y].
		std::vector<double> marg(T * Y);
		if (w.marginals) {
			EXPECT_EQ(tarvik_marginals(m, seq.s, cst, marg.data()), TARVIK_OK);
		}
		// count may be below N when fewer distinct labellings exist, so only the paths actually
		// returned are printed.
		for (uint32_t n = 0; n < count; n++) {
			if (w.scores)
				out += fmt("# %d %f\n", (int)n, sc[n]);
			// Gathers column n of lbl into a plain path, because tarvik_probability takes one
			// labelling per position.
			if (w.prob) {
				std::vector<uint32_t> path(T);
				for (uint32_t t = 0; t < T; t++)
					path[t] = lbl[t * N + n];
				double p, z;
				EXPECT_EQ(tarvik_probability(m, seq.s, cst, path.data(), &p), TARVIK_OK);
				EXPECT_EQ(tarvik_log_partition(m, seq.s, cst, &z), TARVIK_OK);
				// Per path the order is: the score line, then the probability line, then the token
				// lines. This matches the command's output.
				out += fmt("# prob %.15g  logZ %.15g\n", p, z);
			}
			for (uint32_t t = 0; t < T; t++) {
				const char *name = tarvik_model_label(m, lbl[t * N + n]);
				out += lines[t] + "\t" + name;
				if (w.scores)
					out += fmt("\t%s/%f", name, psc[t * N + n]);
				for (uint32_t y = 0; w.marginals && y < Y; y++)
					out += fmt("\t%s:%.6f", tarvik_model_label(m, y), marg[t * Y + y]);
				out += "\n";
			}
			out += "\n";
		}
	}
	return out;
}

TEST_F(ApiModel, DecodesAsTheCommand) {
	// Writes a constraint file under which decoding can find no labelling, so the "no labelling"
	// branch of label_like_command is compared with the command's output too.
	write_file(dir + "/none.cst", "^ B-NP\nB-NP $\n");
	const std::string data = read_file(test);
	// Aggregate order is line, n, scores, marginals, prob, explain. cst comes last and is filled
	// in below by index, so those indices must follow the order of this table.
	Switches cases[] = {
	    {"", 1},
	    {"-s", 1, true},
	    {"-s -n 4", 4, true},
	    {"--marginals", 1, false, true},
	    {"--prob -n 3", 3, false, false, true},
	    {"--explain 3", 1, false, false, false, 3},
	    {"--constrain bio -s -n 3", 3, true},
	    {"--constrain bio --marginals --prob", 1, false, true, true},
	    {"--constrain bio --explain 2", 1, false, false, false, 2},
	    {"--constrain none.cst", 1},
	    {"--constrain none.cst -n 2", 2},
	    {"--constrain none.cst --explain 1", 1, false, false, false, 1},
	};
	cases[6].cst = cases[7].cst = cases[8].cst = "bio";
	cases[9].cst = cases[10].cst = cases[11].cst = "none.cst";
	for (const std::string &model : {crf, memm}) {
		Model m;
		ASSERT_EQ(tarvik_model_open(model.c_str(), 0, &m.m), TARVIK_OK);
		for (const Switches &w : cases) {
			Cst cst;
			if (w.cst != nullptr) {
				// "bio" stays a scheme name. Any other value names a file in the scratch folder.
				const std::string name =
				    strcmp(w.cst, "bio") == 0 ? std::string(w.cst) : dir + "/" + w.cst;
				ASSERT_EQ(tarvik_constraint_new(m.m, name.c_str(), &cst.c), TARVIK_OK)
				    << tarvik_error_message();
			}
			const std::string line = std::string(w.line);
			// The command runs from the scratch folder so that the relative name none.cst resolves
			// there.
			const std::string cmd =
			    "cd " + dir + " && " + TARVIK_BINARY + " label " + line + " -m " + model + " " + test;
			EXPECT_EQ(label_like_command(m.m, data, w, cst.c), run(cmd)) << model << " " << line;
		}
	}
}

// The forced labelling is the reference, scored as the command scores it; forcing only
// some positions keeps them and decodes the rest.
TEST_F(ApiModel, ForcedLabellings) {
	Model m;
	ASSERT_EQ(tarvik_model_open(crf.c_str(), 0, &m.m), TARVIK_OK);
	// With --force and -s the command prints a "# 0 score" line for each sequence's reference
	// labelling.
	const std::string cmd = command("label --force -s -m " + crf + " " + test);
	std::string ours;
	const std::vector<std::vector<std::string>> seqs = sequences_of(read_file(test));
	for (const auto &lines : seqs) {
		Seq seq;
		// TARVIK_REFERENCE encodes the last column of each line as the reference label, which
		// tarvik_sequence_reference then returns.
		encode(m.m, lines, TARVIK_REFERENCE, seq);
		const uint32_t T = tarvik_sequence_length(seq.s);
		std::vector<uint32_t> ref(T), out(T);
		tarvik_sequence_reference(seq.s, ref.data());
		double sc;
		ASSERT_EQ(tarvik_forced(m.m, seq.s, nullptr, ref.data(), out.data(), &sc), TARVIK_OK);
		// Forcing every position to the reference must give the reference back unchanged.
		EXPECT_EQ(out, ref);
		ours += fmt("# 0 %f\n", sc);
	}
	std::string theirs;
	size_t at = 0;
	// Collects only the command's "# 0 " lines. Starting the next search at nl moves past the line
	// just taken.
	while ((at = cmd.find("# 0 ", at)) != std::string::npos) {
		const size_t nl = cmd.find('\n', at);
		theirs += cmd.substr(at, nl + 1 - at);
		at = nl;
	}
	EXPECT_EQ(ours, theirs);

	// Half the positions fixed to a label the best path does not give them.
	Seq seq;
	encode(m.m, seqs[0], 0, seq);
	const uint32_t T = tarvik_sequence_length(seq.s);
	std::vector<uint32_t> best(T), fixed(T, TARVIK_NO_LABEL), out(T);
	double bsc, fsc;
	ASSERT_EQ(tarvik_best(m.m, seq.s, nullptr, best.data(), &bsc, nullptr), TARVIK_OK);
	const uint32_t O = tarvik_model_label_id(m.m, "O");
	// Even positions are fixed to a label the best path does not give them. That is O, or label 0
	// when the best label already is O.
	for (uint32_t t = 0; t < T; t += 2)
		fixed[t] = best[t] == O ? 0 : O;
	ASSERT_EQ(tarvik_forced(m.m, seq.s, nullptr, fixed.data(), out.data(), &fsc), TARVIK_OK);
	for (uint32_t t = 0; t < T; t++)
		if (fixed[t] != TARVIK_NO_LABEL) {
			EXPECT_EQ(out[t], fixed[t]) << t;
		}
	// The fixed positions take the path away from the best one, so its score is expected to be
	// strictly lower.
	EXPECT_LT(fsc, bsc);
	// Nothing fixed: the best path itself.
	std::vector<uint32_t> none(T, TARVIK_NO_LABEL);
	ASSERT_EQ(tarvik_forced(m.m, seq.s, nullptr, none.data(), out.data(), &fsc), TARVIK_OK);
	EXPECT_EQ(out, best);
	// With no position fixed, forced decoding must give both the best path and its exact score.
	EXPECT_EQ(fsc, bsc);
}

// Under constraints that allow no labelling every decoding fails alike; log Z is -inf
// and every labelling has probability 0.
TEST_F(ApiModel, NoLabellingKeepsTheConstraints) {
	write_file(dir + "/none.cst", "^ B-NP\nB-NP $\n");
	Model m;
	ASSERT_EQ(tarvik_model_open(crf.c_str(), 0, &m.m), TARVIK_OK);
	Cst cst;
	ASSERT_EQ(tarvik_constraint_new(m.m, (dir + "/none.cst").c_str(), &cst.c), TARVIK_OK);
	Seq seq;
	encode(m.m, {"He PRP", "reckons VBZ"}, 0, seq);
	// count starts at 7 so the final check shows that a failing nbest resets it to 0.
	uint32_t lbl[4], count = 7;
	// Space for T=2 positions times the model's 13 labels.
	double sc[4], marg[2 * 13];
	// ex starts non-null, pointing at an unrelated object, so the later null check shows that the
	// failing explain reset it.
	tarvik_explanation *ex = reinterpret_cast<tarvik_explanation *>(&seq);
	// The first position is fixed to label 0 and the second is left free.
	const uint32_t fixed[2] = {0, TARVIK_NO_LABEL};
	const struct {
		const char *name;
		std::function<int()> call;
	} cases[] = {
	    {"best", [&] { return tarvik_best(m.m, seq.s, cst.c, lbl, sc, nullptr); }},
	    {"nbest", [&] { return tarvik_nbest(m.m, seq.s, cst.c, 2, lbl, sc, nullptr, &count); }},
	    {"one best", [&] { return tarvik_nbest(m.m, seq.s, cst.c, 1, lbl, sc, sc, &count); }},
	    {"marginals", [&] { return tarvik_marginals(m.m, seq.s, cst.c, marg); }},
	    {"forced", [&] { return tarvik_forced(m.m, seq.s, cst.c, fixed, lbl, sc); }},
	    {"explain", [&] { return tarvik_explain(m.m, seq.s, cst.c, 3, &ex); }},
	};
	count = 7;
	for (const auto &c : cases) {
		// errno is set just before each call, so tarvik_error_errno returning 0 shows this kind of
		// failure does not report a leftover system error.
		errno = EINVAL;
		EXPECT_EQ(c.call(), TARVIK_ERROR) << c.name;
		EXPECT_EQ(std::string(tarvik_error_message()), "no labelling keeps the constraints") << c.name;
		EXPECT_EQ(tarvik_error_kind(), TARVIK_FAIL_NOPATH) << c.name;
		EXPECT_EQ(tarvik_error_errno(), 0) << c.name;
	}
	EXPECT_EQ(count, 0u);
	EXPECT_EQ(ex, nullptr);
	double z = 0.0, p = 1.0;
	ASSERT_EQ(tarvik_log_partition(m.m, seq.s, cst.c, &z), TARVIK_OK);
	// No labelling passes the constraints, so the partition sum is 0 and its logarithm is negative
	// infinity.
	EXPECT_TRUE(isinf(z) && z < 0);
	const uint32_t path[2] = {0, 0};
	ASSERT_EQ(tarvik_probability(m.m, seq.s, cst.c, path, &p), TARVIK_OK);
	EXPECT_EQ(p, 0.0);
	// Without them, the same sequence decodes.
	EXPECT_EQ(tarvik_best(m.m, seq.s, nullptr, lbl, sc, nullptr), TARVIK_OK);
}

// The check report written from the figures, as label --check writes it.
std::string report(const tarvik_eval *ev, uint32_t Y) {
	tarvik_figures f;
	tarvik_eval_figures(ev, &f);
	// Turns any NaN, whatever its sign, into NAN, so printf writes every NaN the same way.
	auto shown = [](double x) { return isnan(x) ? NAN : x; };
	// A scaled quotient that gives 0 instead of NaN when the divisor is 0. For example, ratio(3,
	// 4, 100.0) is 75.
	auto ratio = [](uint64_t a, uint64_t b, double s) { return b == 0 ? 0.0 : s * (double)a / (double)b; };
	// The harmonic mean of precision and recall, or 0 when both are 0. For example, p=0.5 and r=1
	// give 0.667.
	auto fb1 = [](double p, double r) { return p + r == 0.0 ? 0.0 : 2.0 * p * r / (p + r); };
	std::string out = fmt("    Nb sequences  : %llu\n", (unsigned long long)f.sequences);
	// With no tokens this is 0/0, a NaN that shown makes print the same as the command's.
	out += fmt("    Token error   : %5.2f%%\n", shown(100.0 * f.token_errors / f.tokens));
	out += fmt("    Sequence error: %5.2f%%\n", shown(100.0 * f.sequence_errors / f.sequences));
	out += "* Per label statistics\n";
	// Totals of reference, predicted and correct over all labels, in that order, for the "(all)"
	// line.
	uint64_t all[3] = {0, 0, 0};
	for (uint32_t y = 0; y < Y; y++) {
		tarvik_counts c;
		tarvik_eval_label(ev, y, &c);
		// Unlike ratio, these raw quotients become NaN when a label is never predicted or never in
		// the reference. shown then prints them as the command does.
		const double pr = (double)c.correct / (double)c.predicted;
		const double rc = (double)c.correct / (double)c.reference;
		out += fmt("    %-6s  Pr=%.2f  Rc=%.2f  F1=%.2f\n", c.name, shown(pr), shown(rc),
		           shown(2.0 * pr * rc / (pr + rc)));
		all[0] += c.reference;
		all[1] += c.predicted;
		all[2] += c.correct;
	}
	const double pr = ratio(all[2], all[1], 1.0), rc = ratio(all[2], all[0], 1.0);
	out += fmt("    %-6s  Pr=%.2f  Rc=%.2f  F1=%.2f\n", "(all)", pr, rc, fb1(pr, rc));
	// The tables of counts and averages that follow the figures, labels then chunk types.
	std::string counts;
	// The tables are gathered in counts and added only at the end, because the command prints them
	// after the chunk statistics.
	const auto table = [&](const char *title, const char *head, uint32_t n, int chunks) {
		counts += fmt("%s\n    %-12s %10s %10s %10s %10s %10s %10s\n", title, head, "reference",
		              "predicted", "correct", "precision", "recall", "F1");
		const auto row = [&](const char *name, uint64_t r, uint64_t p, uint64_t c, double pr,
		                     double rc, double f1) {
			counts += fmt("    %-12s %10llu %10llu %10llu %10.4f %10.4f %10.4f\n", name,
			              (unsigned long long)r, (unsigned long long)p, (unsigned long long)c, pr,
			              rc, f1);
		};
		for (uint32_t i = 0; i < n; i++) {
			tarvik_counts c;
			(chunks ? tarvik_eval_chunk : tarvik_eval_label)(ev, i, &c);
			const double p = ratio(c.correct, c.predicted, 1.0), r = ratio(c.correct, c.reference, 1.0);
			row(c.name, c.reference, c.predicted, c.correct, p, r, fb1(p, r));
		}
		tarvik_averages a;
		tarvik_eval_averages(ev, chunks, &a);
		row("macro avg", a.reference, a.predicted, a.correct, a.precision, a.recall, a.f1);
		row("weighted avg", a.reference, a.predicted, a.correct, a.weighted_precision,
		    a.weighted_recall, a.weighted_f1);
	};
	table("* Per label counts and averages", "label", Y, 0);
	if (f.chunks)
		table("* Per chunk type counts and averages", "type", f.chunk_types, 1);
	// Without chunks there are no chunk statistics, and the label table follows the figures
	// directly.
	if (!f.chunks)
		return out + counts;
	out += fmt("* Chunk statistics (%llu reference chunks, %llu predicted, %llu correct)\n",
	           (unsigned long long)f.chunks_reference, (unsigned long long)f.chunks_predicted,
	           (unsigned long long)f.chunks_correct);
	const double cp = ratio(f.chunks_correct, f.chunks_predicted, 100.0);
	const double cr = ratio(f.chunks_correct, f.chunks_reference, 100.0);
	// Accuracy is counted over the tokens of chunks, while precision and recall are counted over
	// whole chunks, all in percent.
	out += fmt("    accuracy: %6.2f%%; precision: %6.2f%%; recall: %6.2f%%; FB1: %6.2f\n",
	           ratio(f.chunk_tokens_correct, f.chunk_tokens, 100.0), cp, cr, fb1(cp, cr));
	for (uint32_t i = 0; i < f.chunk_types; i++) {
		tarvik_counts c;
		tarvik_eval_chunk(ev, i, &c);
		const double tp = ratio(c.correct, c.predicted, 100.0), tr = ratio(c.correct, c.reference, 100.0);
		out += fmt("    %-10s precision: %6.2f%%; recall: %6.2f%%; FB1: %6.2f  %llu\n", c.name, tp, tr,
		           fb1(tp, tr), (unsigned long long)c.predicted);
	}
	return out + counts;
}

// The figures of decoded data equal those label --check prints, with the reference
// identifiers given or found from the names; the data: the test file, a fixture whose
// last chunk ends with the data, and one with a label the model lacks.
TEST_F(ApiModel, EvaluationFiguresAsCheckPrintsThem) {
	// The last sequence of open.txt has no closing blank line, so its last chunk ends with the
	// data. unk.txt uses B-XP, a label the model lacks.
	write_file(dir + "/open.txt", "He PRP B-NP\nreckons VBZ B-VP\n\nthe DT B-NP\ncurrent JJ I-NP\n");
	write_file(dir + "/unk.txt", "He PRP B-XP\nreckons VBZ B-VP\nit PRP B-NP\n");
	Model m;
	ASSERT_EQ(tarvik_model_open(crf.c_str(), 0, &m.m), TARVIK_OK);
	const uint32_t Y = tarvik_model_labels(m.m);
	for (const std::string &file : {test, dir + "/open.txt", dir + "/unk.txt"}) {
		int rc;
		// The redirections send stderr into the captured output and discard stdout, so only the
		// check report is compared.
		std::string cmd = shellutil::output_of(std::string(TARVIK_BINARY) + " label --check -m " +
		                                           crf + " " + file + " 2>&1 >/dev/null",
		                                       &rc);
		ASSERT_EQ(rc, 0) << cmd;
		// Keeps the report from its first figure up to "* Done". If "* Done" is missing, to is
		// npos and substr keeps the rest.
		const size_t from = cmd.find("    Nb sequences"), to = cmd.find("* Done");
		ASSERT_NE(from, std::string::npos) << cmd;
		cmd = cmd.substr(from, to - from);
		// Each file is evaluated twice: once with the reference identifiers the sequences give,
		// and once with only names, from which eval finds the identifiers itself.
		for (const bool by_name : {false, true}) {
			Eval ev;
			ASSERT_EQ(tarvik_eval_new(m.m, &ev.e), TARVIK_OK);
			for (const auto &lines : sequences_of(read_file(file))) {
				Seq seq;
				encode(m.m, lines, TARVIK_REFERENCE, seq);
				const uint32_t T = tarvik_sequence_length(seq.s);
				std::vector<uint32_t> out(T), rid(T);
				ASSERT_EQ(tarvik_best(m.m, seq.s, nullptr, out.data(), nullptr, nullptr), TARVIK_OK);
				tarvik_sequence_reference(seq.s, rid.data());
				std::vector<const char *> ref;
				for (const std::string &l : lines)
					ref.push_back(l.c_str() + l.rfind(' ') + 1);
				ASSERT_EQ(tarvik_eval_add(ev.e, T, ref.data(), by_name ? nullptr : rid.data(), out.data()),
				          TARVIK_OK)
				    << tarvik_error_message();
			}
			EXPECT_EQ(report(ev.e, Y), cmd) << file << (by_name ? " by name" : "");
		}
	}
}

// Failures come back as TARVIK_ERROR with the message, kind and system error number, and
// leave the handles usable.
TEST_F(ApiModel, FailuresComeBackAsCodesKindsAndMessages) {
	Model m, other;
	ASSERT_EQ(tarvik_model_open(crf.c_str(), 0, &m.m), TARVIK_OK);
	ASSERT_EQ(tarvik_model_open(memm.c_str(), 0, &other.m), TARVIK_OK);
	Seq seq, foreign;
	encode(m.m, {"He PRP", "reckons VBZ"}, 0, seq);
	encode(other.m, {"He PRP", "reckons VBZ"}, 0, foreign);
	Cst fcst;
	ASSERT_EQ(tarvik_constraint_new(other.m, "bio", &fcst.c), TARVIK_OK);
	Eval ev;
	ASSERT_EQ(tarvik_eval_new(m.m, &ev.e), TARVIK_OK);
	const std::string missing = dir + "/missing";
	uint32_t lbl[2];
	double d[26];
	// 13 is one past the last of the model's 13 labels, so position 1 holds an unknown identifier.
	const uint32_t bad[2] = {0, 13};
	const char *refs[2] = {"B-NP", "B-VP"};
	const char *cols[1] = {"He"};
	const std::string garbage = "hello\n";
	const struct {
		const char *name;
		std::function<int()> call;
		int kind;
		int errnum;
		std::string message;
	} cases[] = {
	    {"missing model", [&] { tarvik_model *x; return tarvik_model_open(missing.c_str(), 0, &x); },
	     TARVIK_FAIL_SYSTEM, ENOENT,
	     "cannot open model file\n\t<No such file or directory>\n  at " + missing},
	    {"garbage model text",
	     [&] { tarvik_model *x; return tarvik_model_from_text(garbage.data(), garbage.size(), 0, &x); },
	     TARVIK_FAIL_TOOLKIT, 0, "invalid model format"},
	    {"too few columns", [&] { tarvik_sequence *x; return tarvik_sequence_new(m.m, cols, 1, 0, &x); },
	     TARVIK_FAIL_TOOLKIT, 0, "missing tokens, cannot apply pattern"},
	    {"missing constraint file",
	     [&] { tarvik_constraint *x; return tarvik_constraint_new(m.m, missing.c_str(), &x); },
	     TARVIK_FAIL_SYSTEM, ENOENT,
	     "cannot open constraint file\n\t<No such file or directory>\n  at " + missing},
	    {"sequence of another model", [&] { return tarvik_best(m.m, foreign.s, nullptr, lbl, d, d); },
	     TARVIK_FAIL_TOOLKIT, 0, "the sequence was encoded for another model"},
	    {"constraints of another model", [&] { return tarvik_marginals(m.m, seq.s, fcst.c, d); },
	     TARVIK_FAIL_TOOLKIT, 0, "the constraints were made for another model"},
	    {"no paths asked", [&] { uint32_t n; return tarvik_nbest(m.m, seq.s, nullptr, 0, lbl, d, d, &n); },
	     TARVIK_FAIL_TOOLKIT, 0, "n must be at least 1"},
	    {"unknown label forced", [&] { return tarvik_forced(m.m, seq.s, nullptr, bad, lbl, d); },
	     TARVIK_FAIL_TOOLKIT, 0, "label identifier 13 at position 1 is not one of the model's 13"},
	    {"free label in a probability",
	     [&] {
		     // TARVIK_NO_LABEL is allowed only in forced labellings. The expected message prints
		     // it as the number 4294967295.
		     const uint32_t free_[2] = {0, TARVIK_NO_LABEL};
		     return tarvik_probability(m.m, seq.s, nullptr, free_, d);
	     },
	     TARVIK_FAIL_TOOLKIT, 0,
	     "label identifier 4294967295 at position 1 is not one of the model's 13"},
	    {"unknown label predicted", [&] { return tarvik_eval_add(ev.e, 2, refs, nullptr, bad); },
	     TARVIK_FAIL_TOOLKIT, 0, "label identifier 13 at position 1 is not one of the model's 13"},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(c.call(), TARVIK_ERROR) << c.name;
		// The message is compared over tarvik_error_length, including its embedded tab and line
		// ends.
		EXPECT_EQ(std::string(tarvik_error_message(), tarvik_error_length()), c.message) << c.name;
		EXPECT_EQ(tarvik_error_kind(), c.kind) << c.name;
		EXPECT_EQ(tarvik_error_errno(), c.errnum) << c.name;
	}
	// The handles still work, and a success leaves the last failure as it was.
	ASSERT_EQ(tarvik_best(m.m, seq.s, nullptr, lbl, d, nullptr), TARVIK_OK);
	// The successful decoding leaves the kind of the last failure in place.
	EXPECT_EQ(tarvik_error_kind(), TARVIK_FAIL_TOOLKIT);
	tarvik_figures f;
	tarvik_eval_figures(ev.e, &f);
	// The refused eval_add recorded nothing, so the evaluation still counts no sequences.
	EXPECT_EQ(f.sequences, 0u);
}

// The empty sequence: one labelling, empty, of score 0 and probability 1; a sequence of
// one position has Y labellings, however many are asked for.
TEST_F(ApiModel, ShortSequences) {
	Model m;
	ASSERT_EQ(tarvik_model_open(crf.c_str(), 0, &m.m), TARVIK_OK);
	Seq seq;
	encode(m.m, {}, 0, seq);
	EXPECT_EQ(tarvik_sequence_length(seq.s), 0u);
	double sc = 1.0, p = 0.0, z = 1.0;
	// lbl is never written for the empty sequence, because it has no positions.
	uint32_t count = 0, lbl[1];
	EXPECT_EQ(tarvik_best(m.m, seq.s, nullptr, lbl, &sc, nullptr), TARVIK_OK);
	EXPECT_EQ(sc, 0.0);
	EXPECT_EQ(tarvik_nbest(m.m, seq.s, nullptr, 3, lbl, &sc, nullptr, &count), TARVIK_OK);
	EXPECT_EQ(count, 1u);
	EXPECT_EQ(tarvik_probability(m.m, seq.s, nullptr, lbl, &p), TARVIK_OK);
	EXPECT_EQ(p, 1.0);
	EXPECT_EQ(tarvik_log_partition(m.m, seq.s, nullptr, &z), TARVIK_OK);
	// One empty labelling of score 0 gives a partition sum of 1 and log Z of 0.
	EXPECT_EQ(z, 0.0);
	tarvik_explanation *ex = nullptr;
	ASSERT_EQ(tarvik_explain(m.m, seq.s, nullptr, 2, &ex), TARVIK_OK);
	EXPECT_EQ(ex->length, 0u);
	tarvik_explanation_free(ex);

	Seq one;
	encode(m.m, {"He PRP"}, 0, one);
	std::vector<uint32_t> all(20);
	std::vector<double> scs(20);
	// Twenty paths are asked for, but one position allows only one labelling per label. Sorting
	// the first 13 then checks that each label appears exactly once.
	ASSERT_EQ(tarvik_nbest(m.m, one.s, nullptr, 20, all.data(), scs.data(), nullptr, &count), TARVIK_OK);
	EXPECT_EQ(count, 13u);
	std::vector<uint32_t> seen(all.begin(), all.begin() + 13);
	std::sort(seen.begin(), seen.end());
	for (uint32_t y = 0; y < 13; y++)
		EXPECT_EQ(seen[y], y);
}

// Two threads decode one model at once, one forcing labels and one not: each gets what
// it gets alone.
TEST_F(ApiModel, ThreadsDecodeOneModelWithTheirOwnOptions) {
	Model m;
	ASSERT_EQ(tarvik_model_open(crf.c_str(), 0, &m.m), TARVIK_OK);
	const auto seqs = sequences_of(read_file(test));
	std::vector<Seq> enc(seqs.size());
	std::vector<std::vector<uint32_t>> best(seqs.size()), forced(seqs.size()), fixed(seqs.size());
	for (size_t i = 0; i < seqs.size(); i++) {
		encode(m.m, seqs[i], TARVIK_REFERENCE, enc[i]);
		const uint32_t T = tarvik_sequence_length(enc[i].s);
		best[i].resize(T);
		forced[i].resize(T);
		fixed[i].resize(T);
		// fixed starts as the reference. Every even position is then forced to O.
		tarvik_sequence_reference(enc[i].s, fixed[i].data());
		// Every other position forced to O, where the path differs most from the best.
		for (uint32_t t = 0; t < T; t += 2)
			fixed[i][t] = tarvik_model_label_id(m.m, "O");
		ASSERT_EQ(tarvik_best(m.m, enc[i].s, nullptr, best[i].data(), nullptr, nullptr), TARVIK_OK);
		ASSERT_EQ(tarvik_forced(m.m, enc[i].s, nullptr, fixed[i].data(), forced[i].data(), nullptr),
		          TARVIK_OK);
		// The forced paths must differ from the best ones, otherwise a thread returning the other
		// thread's result would go unnoticed.
		ASSERT_NE(best[i], forced[i]);
	}
	// Each thread counts mismatches only in its own slot, so the threads never write the same
	// element.
	std::vector<int> wrong(2, 0);
	auto work = [&](int id) {
		std::vector<uint32_t> out;
		for (int round = 0; round < 400; round++)
			for (size_t i = 0; i < seqs.size(); i++) {
				// out is cleared before every call, so a result left from the previous round
				// cannot pass the comparison.
				out.assign(best[i].size(), 0);
				const int rc =
				    id == 0 ? tarvik_best(m.m, enc[i].s, nullptr, out.data(), nullptr, nullptr)
				            : tarvik_forced(m.m, enc[i].s, nullptr, fixed[i].data(), out.data(), nullptr);
				// Counts a failed call, or a path unlike the one computed alone before the threads
				// started.
				wrong[id] += rc != TARVIK_OK || out != (id == 0 ? best[i] : forced[i]);
			}
	};
	std::thread a(work, 0), b(work, 1);
	a.join();
	b.join();
	EXPECT_EQ(wrong[0], 0);
	EXPECT_EQ(wrong[1], 0);
}

} // namespace
