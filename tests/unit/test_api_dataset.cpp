// Data sets in memory through the public entry point: a model trained from a data set is
// the one the command trains from the data file it makes, for columns and attributes,
// every model type, maximum-entropy reading, development sets and kept features; and a
// data set refuses what a data file could not hold.
#include <gtest/gtest.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <sstream>
#include <string>
#include <vector>

#include <tarvik/tarvik.h>

#include "shellutil.h"

namespace {

using shellutil::read_file;
using shellutil::run;
using shellutil::write_file;

// One sequence: each token's texts (columns or attribute names), values and label.
struct Seq {
	std::vector<std::vector<std::string>> texts;
	std::vector<std::vector<double>> values;
	std::vector<std::string> labels;
};

// Adds seq to set; the return code of the call.
int add(tarvik_dataset *set, const Seq &seq, bool attrs) {
	std::vector<uint32_t> counts;
	std::vector<const char *> texts, labels;
	std::vector<double> values;
	for (size_t t = 0; t < seq.texts.size(); t++) {
		counts.push_back((uint32_t)seq.texts[t].size());
		for (size_t i = 0; i < seq.texts[t].size(); i++) {
			texts.push_back(seq.texts[t][i].c_str());
			values.push_back(seq.values.empty() ? 1.0 : seq.values[t][i]);
		}
		labels.push_back(seq.labels[t].c_str());
	}
	const uint32_t T = (uint32_t)seq.texts.size();
	return attrs ? tarvik_dataset_add_attributes(set, T, counts.data(), texts.data(),
	                                             seq.values.empty() ? nullptr : values.data(),
	                                             labels.data())
	             : tarvik_dataset_add_columns(set, T, counts.data(), texts.data(), labels.data());
}

// The sequences of a column data file, the label last on each line.
std::vector<Seq> read_columns(const std::string &path) {
	std::vector<Seq> out(1);
	std::istringstream in(read_file(path));
	std::string line;
	while (std::getline(in, line)) {
		std::istringstream cols(line);
		std::vector<std::string> tok;
		for (std::string c; cols >> c;)
			tok.push_back(c);
		if (tok.empty()) {
			if (!out.back().texts.empty())
				out.emplace_back();
			continue;
		}
		out.back().labels.push_back(tok.back());
		tok.pop_back();
		out.back().texts.push_back(tok);
	}
	if (out.back().texts.empty())
		out.pop_back();
	return out;
}

// The attribute form of column sequences: word and tag names (with the colons a name may
// hold, escaped in the file), a length with its value, a value that is 0 at times, and one
// attribute met twice.
std::vector<Seq> to_attributes(const std::vector<Seq> &seqs, std::string &file) {
	std::vector<Seq> out;
	const auto esc = [](const std::string &s) {
		std::string e;
		for (char c : s) {
			if (c == ':' || c == '\\')
				e.push_back('\\');
			e.push_back(c);
		}
		return e;
	};
	for (const Seq &s : seqs) {
		Seq a;
		for (size_t t = 0; t < s.texts.size(); t++) {
			const std::string &w = s.texts[t][0], &p = s.texts[t][1];
			const double len = (double)w.size() / 3.0, cap = isupper((unsigned char)w[0]) ? 1 : 0;
			a.texts.push_back({"w=" + w, "p=" + p, "len", "cap", "p=" + p});
			a.values.push_back({1.0, 1.0, len, cap, 0.5});
			a.labels.push_back(s.labels[t]);
			char num[64];
			snprintf(num, sizeof num, "%a", len);
			file += s.labels[t] + "\tw=" + esc(w) + "\tp=" + esc(p) + "\tlen:" + num + "\tcap:" +
			        (cap != 0 ? "1" : "0") + "\tp=" + esc(p) + ":0.5\n";
		}
		file += "\n";
		out.push_back(a);
	}
	return out;
}

struct SetFree {
	void operator()(tarvik_dataset *s) const {
		tarvik_dataset_free(s);
	}
};
using set_ptr = std::unique_ptr<tarvik_dataset, SetFree>;

set_ptr make_set(const std::vector<Seq> &seqs, bool attrs) {
	tarvik_dataset *set = nullptr;
	EXPECT_EQ(tarvik_dataset_new(attrs ? TARVIK_ATTRIBUTES : 0, &set), TARVIK_OK);
	for (const Seq &s : seqs)
		EXPECT_EQ(add(set, s, attrs), TARVIK_OK) << tarvik_error_message();
	return set_ptr(set);
}

// The text of the model trained on the data sets with these switches; "" on failure, the
// failure's message in *error.
std::string train_text(std::vector<const char *> opts, const tarvik_dataset *train,
                       const tarvik_dataset *devel, const char *patterns,
                       std::string *error = nullptr) {
	opts.push_back(nullptr);
	tarvik_training t = {};
	t.options = opts.data();
	tarvik_model *model = nullptr;
	if (tarvik_train_sets(&t, patterns, train, devel, &model) != TARVIK_OK) {
		EXPECT_EQ(model, nullptr);
		if (error != nullptr)
			*error = tarvik_error_message();
		return "";
	}
	char *text = nullptr;
	size_t n = 0;
	EXPECT_EQ(tarvik_model_text(model, &text, &n), TARVIK_OK);
	std::string s(text, n);
	tarvik_free(text);
	tarvik_model_free(model);
	return s;
}

class ApiDataset : public ::testing::Test {
protected:
	static std::string dir, pat, train, devel;

	static void SetUpTestSuite() {
		char tmpl[] = "/tmp/tarvik-apidataset-XXXXXX";
		dir = mkdtemp(tmpl);
		pat = std::string(TARVIK_SOURCE_DIR) + "/examples/chunking.pat";
		train = dir + "/train.txt";
		devel = dir + "/devel.txt";
		const std::string ex = std::string(TARVIK_SOURCE_DIR) + "/examples/train.txt";
		run("awk 'BEGIN{RS=\"\";ORS=\"\\n\\n\"} NR<=40' " + ex + " >" + train);
		run("awk 'BEGIN{RS=\"\";ORS=\"\\n\\n\"} NR>40 && NR<=55' " + ex + " >" + devel);
	}
	static void TearDownTestSuite() {
		run("rm -rf " + dir);
	}
	static std::string command_model(const std::string &opts, const std::string &data) {
		const std::string out = dir + "/cmd.mdl";
		run(std::string(TARVIK_BINARY) + " train " + opts + " " + data + " " + out +
		    " 2>/dev/null");
		return read_file(out);
	}
};
std::string ApiDataset::dir, ApiDataset::pat, ApiDataset::train, ApiDataset::devel;

// Column sets train the command's model byte for byte: every type, maximum-entropy
// reading (each token a sequence of its own), a development set given as a set or as -d,
// kept features of frequent observations, patterns as text, and raw features without any.
TEST_F(ApiDataset, ColumnsTrainTheCommandsModel) {
	const set_ptr tr = make_set(read_columns(train), false);
	const set_ptr dv = make_set(read_columns(devel), false);
	EXPECT_EQ(tarvik_dataset_sequences(tr.get()), 40u);
	const std::string pattext = read_file(pat);
	const struct {
		const char *name;
		std::string cmd;
		std::vector<const char *> opts;
		bool devset;
		bool text; // the patterns as text rather than -p
	} cases[] = {
	    {"crf", "-i 3 -p " + pat, {"-i", "3", "-p", pat.c_str()}, false, false},
	    {"memm, pattern text", "-i 3 -T memm -p " + pat, {"-i", "3", "-T", "memm"}, false, true},
	    {"maxent", "-i 3 -T maxent -p " + pat, {"-i", "3", "-T", "maxent"}, false, true},
	    {"--me", "-i 3 -T maxent --me -p " + pat, {"-i", "3", "-T", "maxent", "--me"}, false, true},
	    {"devel set", "-i 3 -a rprop -d " + devel + " -p " + pat, {"-i", "3", "-a", "rprop"}, true,
	     true},
	    {"devel file", "-i 3 -d " + devel + " -p " + pat,
	     {"-i", "3", "-d", devel.c_str(), "-p", pat.c_str()}, false, false},
	    {"seen pairs, rare cut", "-i 3 --pairs seen -f 2 -c -p " + pat,
	     {"-i", "3", "--pairs", "seen", "-f", "2", "-c"}, false, true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		const std::string want = command_model(c.cmd, train);
		ASSERT_NE(want, "");
		std::string err;
		EXPECT_EQ(train_text(c.opts, tr.get(), c.devset ? dv.get() : nullptr,
		                     c.text ? pattext.c_str() : nullptr, &err),
		          want)
		    << err;
	}
	// Without patterns every column is a raw feature.
	const std::string raw = dir + "/raw.txt";
	write_file(raw, "u:he b B-NP\nu:runs b B-VP\n\nu:she B-NP\n\n");
	const set_ptr rs = make_set(read_columns(raw), false);
	EXPECT_EQ(train_text({"-i", "2"}, rs.get(), nullptr, nullptr), command_model("-i 2", raw));
}

// Attribute sets, values, an attribute met twice and names with colons, train the model
// the command trains from their attribute lines, and it labels attribute lines.
TEST_F(ApiDataset, AttributesTrainTheCommandsModel) {
	std::string file;
	const std::vector<Seq> seqs = to_attributes(read_columns(train), file);
	const std::string path = dir + "/train.att";
	write_file(path, file);
	const set_ptr tr = make_set(seqs, true);
	for (const char *algo : {"l-bfgs", "sgd-l1"}) {
		SCOPED_TRACE(algo);
		std::string err;
		const std::string got = train_text({"-i", "3", "-a", algo}, tr.get(), nullptr, nullptr, &err);
		EXPECT_EQ(got, command_model(std::string("-i 3 --attributes -a ") + algo, path)) << err;
	}
	const char *opts[] = {"-i", "3", nullptr};
	tarvik_training t = {};
	t.options = opts;
	tarvik_model *model = nullptr;
	ASSERT_EQ(tarvik_train_sets(&t, nullptr, tr.get(), nullptr, &model), TARVIK_OK);
	char *out = nullptr;
	ASSERT_EQ(tarvik_label_text(model, "\tw=He\tp=PRP\n", &out), TARVIK_OK) << tarvik_error_message();
	EXPECT_EQ(std::string(out).find("\tw=He\tp=PRP\t"), 0u) << out;
	tarvik_free(out);
	tarvik_model_free(model);
}

// A data set holds what a data file could: a failing addition adds nothing; training
// refuses sources given twice and forms that do not match.
TEST_F(ApiDataset, Refusals) {
	tarvik_dataset *cols = nullptr, *attrs = nullptr;
	ASSERT_EQ(tarvik_dataset_new(0, &cols), TARVIK_OK);
	ASSERT_EQ(tarvik_dataset_new(TARVIK_ATTRIBUTES, &attrs), TARVIK_OK);
	const set_ptr hold1(cols), hold2(attrs);
	tarvik_dataset *bad = nullptr;
	EXPECT_EQ(tarvik_dataset_new(4, &bad), TARVIK_ERROR);
	EXPECT_STREQ(tarvik_error_message(), "unknown data set flags");
	EXPECT_EQ(bad, nullptr);
	const double inf = INFINITY;
	const struct {
		const char *name;
		bool attrs;
		Seq seq;
		const char *message;
	} adds[] = {
	    {"white space in a column", false, {{{"a b"}}, {}, {"O"}},
	     "invalid column 'a b': a non-empty text without white space"},
	    {"empty column", false, {{{"a"}, {""}}, {}, {"O", "O"}},
	     "invalid column '': a non-empty text without white space"},
	    {"empty label", false, {{{"a"}}, {}, {""}},
	     "invalid label '': a non-empty text without white space"},
	    {"tab in a name", true, {{{"a\tb"}}, {}, {"O"}},
	     "invalid attribute 'a\tb': a tab or line end in its name"},
	    {"empty name", true, {{{""}}, {}, {"O"}}, "empty attribute name"},
	    {"infinite value", true, {{{"x"}}, {{inf}}, {"O"}}, "non-finite value of attribute 'x'"},
	};
	for (const auto &a : adds) {
		SCOPED_TRACE(a.name);
		EXPECT_EQ(add(a.attrs ? attrs : cols, a.seq, a.attrs), TARVIK_ERROR);
		EXPECT_EQ(std::string(tarvik_error_message()), a.message);
	}
	const Seq one{{{"he"}}, {}, {"B-NP"}};
	EXPECT_EQ(tarvik_dataset_add_attributes(cols, 0, nullptr, nullptr, nullptr, nullptr), TARVIK_ERROR);
	EXPECT_STREQ(tarvik_error_message(), "attributes added to a data set of columns");
	EXPECT_EQ(add(attrs, one, false), TARVIK_ERROR);
	EXPECT_STREQ(tarvik_error_message(), "columns added to a data set of attributes");
	EXPECT_EQ(tarvik_dataset_sequences(cols), 0u);
	EXPECT_EQ(tarvik_dataset_sequences(attrs), 0u);
	// An empty sequence is left out.
	EXPECT_EQ(add(cols, Seq{}, false), TARVIK_OK);
	EXPECT_EQ(tarvik_dataset_sequences(cols), 0u);
	EXPECT_EQ(add(cols, one, false), TARVIK_OK);
	EXPECT_EQ(add(attrs, one, true), TARVIK_OK);
	EXPECT_EQ(tarvik_dataset_sequences(cols), 1u);

	const struct {
		const char *name;
		std::vector<const char *> opts;
		const tarvik_dataset *train, *devel;
		const char *patterns;
		const char *message;
	} trains[] = {
	    {"no set", {}, nullptr, nullptr, nullptr, "no training data: no data set given"},
	    {"two devel sets", {"-d", devel.c_str()}, cols, cols, nullptr,
	     "two development sets: -d and a data set"},
	    {"devel of another form", {}, cols, attrs, nullptr,
	     "the development set is not of the form of the training set"},
	    {"two pattern sources", {"-p", pat.c_str()}, cols, nullptr, "u:%x[0,0]\n",
	     "two pattern sources: -p and a pattern text"},
	    {"--attributes for columns", {"--attributes"}, cols, nullptr, nullptr,
	     "--attributes given for a data set of columns"},
	    {"--mpi", {"--mpi"}, cols, nullptr, nullptr, "--mpi: MPI training runs only as the command under mpirun (tarvik train --mpi)"},
	    {"bad pattern text", {}, cols, nullptr, "u:%x[0,9\n", nullptr},
	};
	for (const auto &c : trains) {
		SCOPED_TRACE(c.name);
		std::string err;
		EXPECT_EQ(train_text(c.opts, c.train, c.devel, c.patterns, &err), "");
		if (c.message != nullptr)
			EXPECT_EQ(err, c.message);
		else
			EXPECT_NE(err.find("  at <patterns>:1"), std::string::npos) << err;
	}
	// Data and path belong to tarvik_train_model.
	tarvik_training t = {};
	t.path = train.c_str();
	tarvik_model *model = nullptr;
	EXPECT_EQ(tarvik_train_sets(&t, nullptr, cols, nullptr, &model), TARVIK_ERROR);
	EXPECT_STREQ(tarvik_error_message(), "the training data are given as a data set, not as data or path");
}

} // namespace
