// The public entry point: what it labels and trains equals what the command writes, and
// its failures come back as a code and a message.
#include <errno.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <tarvik/tarvik.h>

#include "shellutil.h"

namespace {

using shellutil::read_file;
using shellutil::run;
using shellutil::write_file;

// Standard output of a shell command whose exit status must be `status`.
std::string run_status(const std::string &cmd, int status) {
	int rc;
	std::string out = shellutil::output_of(cmd, &rc);
	EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == status) << cmd;
	return out;
}

// A scratch folder with a small chunking corpus and a model the command trained on it.
class Api : public ::testing::Test {
      protected:
	static std::string dir, pat, train, test, model;

	static void SetUpTestSuite() {
		char tmpl[] = "/tmp/tarvik-api-XXXXXX";
		dir = mkdtemp(tmpl);
		pat = std::string(TARVIK_SOURCE_DIR) + "/examples/chunking.pat";
		train = dir + "/train.txt";
		test = dir + "/test.txt";
		model = dir + "/cmd.mdl";
		// The first 40 sentences of each example file.
		const auto head = [](const std::string &from, const std::string &to) {
			run("awk '{print} /^$/{if(++c>=40) exit}' " + from + " >" + to);
		};
		head(std::string(TARVIK_SOURCE_DIR) + "/examples/train.txt", train);
		head(std::string(TARVIK_SOURCE_DIR) + "/examples/test.txt", test);
		run(std::string(TARVIK_BINARY) + " train -i 5 -p " + pat + " " + train + " " + model);
	}
	static void TearDownTestSuite() {
		run("rm -rf " + dir);
	}
	std::string command_label(const std::string &opts) {
		return run(std::string(TARVIK_BINARY) + " label " + opts + " -m " + model + " " + test);
	}
};
std::string Api::dir, Api::pat, Api::train, Api::test, Api::model;

TEST_F(Api, LabelsAsTheCommandInEveryOutputForm) {
	const struct {
		std::vector<const char *> opts;
		const char *cmdline;
	} cases[] = {
	    {{}, ""},
	    {{"-l"}, "-l"},
	    {{"-s", "-n", "3"}, "-s -n 3"},
	    {{"-p", "-s"}, "-p -s"},
	    {{"--force"}, "--force"},
	};
	for (const auto &c : cases) {
		std::vector<const char *> opts = c.opts;
		opts.push_back(nullptr);
		tarvik_model *m = nullptr;
		ASSERT_EQ(tarvik_load(model.c_str(), opts.data(), &m), TARVIK_OK) << tarvik_error_message();
		ASSERT_NE(m, nullptr);
		const std::string expected = command_label(c.cmdline);
		ASSERT_FALSE(expected.empty());

		char *text = nullptr;
		ASSERT_EQ(tarvik_label_text(m, read_file(test).c_str(), &text), TARVIK_OK)
		    << tarvik_error_message();
		EXPECT_EQ(std::string(text), expected) << c.cmdline;
		tarvik_free(text);

		// The same model again, now from one stream to another.
		FILE *in = fopen(test.c_str(), "r");
		char *buf = nullptr;
		size_t size = 0;
		FILE *out = open_memstream(&buf, &size);
		EXPECT_EQ(tarvik_label_file(m, in, out), TARVIK_OK) << tarvik_error_message();
		fclose(out);
		fclose(in);
		EXPECT_EQ(std::string(buf, size), expected) << c.cmdline;
		free(buf);
		tarvik_model_free(m);
	}
}

// A model image is mapped by tarvik_load and labels as the text model it was made from.
TEST_F(Api, LoadsAModelImage) {
	const std::string image = dir + "/cmd.img";
	run(std::string(TARVIK_BINARY) + " update -m " + model + " --image " + image);
	const char *opts[] = {"-s", "-n", "3", nullptr};
	tarvik_model *m = nullptr;
	ASSERT_EQ(tarvik_load(image.c_str(), opts, &m), TARVIK_OK) << tarvik_error_message();
	char *text = nullptr;
	ASSERT_EQ(tarvik_label_text(m, read_file(test).c_str(), &text), TARVIK_OK)
	    << tarvik_error_message();
	EXPECT_EQ(std::string(text), command_label("-s -n 3"));
	tarvik_free(text);
	tarvik_model_free(m);

	const std::string cut = dir + "/cut.img";
	write_file(cut, read_file(image).substr(0, 100));
	EXPECT_EQ(tarvik_load(cut.c_str(), nullptr, &m), TARVIK_ERROR);
	EXPECT_EQ(m, nullptr);
	EXPECT_EQ(std::string(tarvik_error_message()),
	          "invalid model image: truncated (100 bytes)\n  at " + cut);
}

TEST_F(Api, LabelTextEdges) {
	tarvik_model *m = nullptr;
	ASSERT_EQ(tarvik_load(model.c_str(), nullptr, &m), TARVIK_OK);
	char *text = nullptr;
	// No data: no output, and still a string to release.
	ASSERT_EQ(tarvik_label_text(m, "", &text), TARVIK_OK);
	EXPECT_STREQ(text, "");
	tarvik_free(text);
	// A last line without its newline is a line, and ends the sequence.
	const std::string one = "He PRP B-NP\nreckons VBZ B-VP";
	write_file(dir + "/one.txt", one);
	ASSERT_EQ(tarvik_label_text(m, one.c_str(), &text), TARVIK_OK);
	EXPECT_EQ(std::string(text),
	          run(std::string(TARVIK_BINARY) + " label -m " + model + " " + dir + "/one.txt"));
	tarvik_free(text);
	tarvik_model_free(m);
	tarvik_model_free(nullptr);
	tarvik_free(nullptr);
}

TEST_F(Api, TrainsTheModelTheCommandTrains) {
	const std::string out = dir + "/api.mdl";
	write_file(out, "old content\n");
	const char *opts[] = {"-i", "5", "-p", pat.c_str(), nullptr};
	ASSERT_EQ(tarvik_train(train.c_str(), out.c_str(), opts), TARVIK_OK) << tarvik_error_message();
	EXPECT_EQ(read_file(out), read_file(model));
	// No temporary file is left beside it.
	EXPECT_EQ(run("ls -A " + dir + " | grep -c '^\\.' || true"), "0\n");
}

// A run the host stops: before its first iteration has ended nothing is written and the
// call fails; a run nobody stops (or NULL) trains the model tarvik_train trains.
TEST_F(Api, HostStopsItsRun) {
	const std::string out = dir + "/stopped.mdl";
	write_file(out, "kept\n");
	const char *opts[] = {"-i", "5", "-p", pat.c_str(), nullptr};
	tarvik_run *run = tarvik_run_new();
	ASSERT_NE(run, nullptr);
	tarvik_run_stop(run);
	EXPECT_EQ(tarvik_train_run(train.c_str(), out.c_str(), opts, run), TARVIK_ERROR);
	EXPECT_STREQ(tarvik_error_message(),
	             "interrupted before the first iteration ended: no model written");
	EXPECT_EQ(read_file(out), "kept\n");
	tarvik_run_free(run);
	run = tarvik_run_new();
	ASSERT_EQ(tarvik_train_run(train.c_str(), out.c_str(), opts, run), TARVIK_OK)
	    << tarvik_error_message();
	EXPECT_EQ(read_file(out), read_file(model));
	tarvik_run_free(run);
	tarvik_run_free(nullptr);
}

// The model replaces an existing file as the command does: its permissions stay. A model
// that cannot be created is reported with its path and leaves nothing behind.
TEST_F(Api, ModelFileKeepsItsPermissions) {
	const std::string out = dir + "/shared.mdl";
	write_file(out, "old content\n");
	ASSERT_EQ(chmod(out.c_str(), 0640), 0);
	const char *opts[] = {"-i", "5", "-p", pat.c_str(), nullptr};
	ASSERT_EQ(tarvik_train(train.c_str(), out.c_str(), opts), TARVIK_OK) << tarvik_error_message();
	EXPECT_EQ(read_file(out), read_file(model));
	struct stat st;
	ASSERT_EQ(stat(out.c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 07777, 0640u);

	const std::string lost = dir + "/no/such/dir.mdl";
	EXPECT_EQ(tarvik_train(train.c_str(), lost.c_str(), opts), TARVIK_ERROR);
	EXPECT_EQ(std::string(tarvik_error_message()),
	          "cannot open output model file\n\t<No such file or directory>\n  at " + lost);
	EXPECT_EQ(run("ls -A " + dir + " | grep -c '^\\.' || true"), "0\n");
}

// An optimizer state that cannot be written costs no model: the model is saved, then the
// failure comes back, once: the next training succeeds.
TEST_F(Api, FailedStateStillSavesTheModel) {
	const std::string out = dir + "/state.mdl", nodir = dir + "/no/dir/s.state";
	const struct {
		std::string state, message;
	} cases[] = {
	    {"/dev/full", "cannot write to file\n\t<No space left on device>"},
	    {nodir, "failed to open output state file\n\t<No such file or directory>\n  at " + nodir},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.state);
		write_file(out, "old content\n");
		const char *opts[] = {"-i", "5", "-p", pat.c_str(), "--sstate", c.state.c_str(), nullptr};
		EXPECT_EQ(tarvik_train(train.c_str(), out.c_str(), opts), TARVIK_ERROR);
		EXPECT_EQ(std::string(tarvik_error_message()), c.message);
		EXPECT_EQ(read_file(out), read_file(model));
		opts[4] = nullptr;
		EXPECT_EQ(tarvik_train(train.c_str(), out.c_str(), opts), TARVIK_OK)
		    << tarvik_error_message();
	}
}

// A trainer that fails midway (here on a bad optimizer state) leaves the host's interrupt
// handling as it was, and the model file untouched.
TEST_F(Api, FailedTrainingRestoresInterruptHandling) {
	const std::string state = dir + "/bad.state", out = dir + "/kept2.mdl";
	write_file(state, "garbage\n");
	write_file(out, "kept\n");
	const char *opts[] = {"-i", "2", "-p", pat.c_str(), "--rstate", state.c_str(), nullptr};
	EXPECT_EQ(tarvik_train(train.c_str(), out.c_str(), opts), TARVIK_ERROR);
	EXPECT_NE(std::string(tarvik_error_message()).find("invalid state file"), std::string::npos)
	    << tarvik_error_message();
	struct sigaction now = {};
	ASSERT_EQ(sigaction(SIGINT, nullptr, &now), 0);
	EXPECT_EQ(now.sa_handler, SIG_DFL);
	EXPECT_EQ(read_file(out), "kept\n");
}

TEST_F(Api, VersionMatchesTheHeader) {
	EXPECT_EQ(std::string(tarvik_version()), std::to_string(TARVIK_VERSION_MAJOR) + "." +
	                                             std::to_string(TARVIK_VERSION_MINOR) + "." +
	                                             std::to_string(TARVIK_VERSION_PATCH));
}

// Failures found before the toolkit is called: each leaves the outputs untouched.
TEST_F(Api, FailuresComeBackWithTheirMessage) {
	const std::string kept = dir + "/kept.mdl";
	const std::string missing = dir + "/missing";
	const struct {
		const char *name;
		std::vector<const char *> opts; // train options; load options when load is set
		bool load;
		std::string path; // model to load, or training data
		std::string message;
	} cases[] = {
	    {"missing model", {}, true, missing,
	     "cannot open model file\n\t<No such file or directory>\n  at " + missing},
	    {"file among load options", {"x.txt"}, true, model,
	     "unexpected argument 'x.txt' among the options"},
	    {"model by -m", {"-m", "a.mdl"}, true, model, "the model is given by path, not by -m"},
	    {"missing data", {}, false, missing,
	     "cannot open input data file\n\t<No such file or directory>\n  at " + missing},
	    {"missing preloaded model", {"-m", "/nonexistent.mdl"}, false, train,
	     "cannot open model file\n\t<No such file or directory>\n  at /nonexistent.mdl"},
	    {"file among train options", {"y.txt"}, false, train,
	     "unexpected argument 'y.txt' among the options"},
	    {"type list", {"-T", "list"}, false, train, "unknown model type 'list'"},
	    {"algorithm list", {"-a", "list"}, false, train, "unknown algorithm 'list'"},
	};
	for (const auto &c : cases) {
		write_file(kept, "kept\n");
		std::vector<const char *> opts = c.opts;
		opts.push_back(nullptr);
		if (c.load) {
			tarvik_model *m = reinterpret_cast<tarvik_model *>(&opts);
			EXPECT_EQ(tarvik_load(c.path.c_str(), opts.data(), &m), TARVIK_ERROR) << c.name;
			EXPECT_EQ(m, nullptr) << c.name;
		} else {
			EXPECT_EQ(tarvik_train(c.path.c_str(), kept.c_str(), opts.data()), TARVIK_ERROR)
			    << c.name;
		}
		EXPECT_EQ(std::string(tarvik_error_message()), c.message) << c.name;
		EXPECT_EQ(read_file(kept), "kept\n") << c.name;
	}
	// The message stays until the next failure; a success does not clear it.
	tarvik_model *m = nullptr;
	ASSERT_EQ(tarvik_load(model.c_str(), nullptr, &m), TARVIK_OK);
	EXPECT_EQ(std::string(tarvik_error_message()), "unknown algorithm 'list'");
	tarvik_model_free(m);
}

// Errors raised inside the toolkit come back with the message the command prints after
// "error: ", and the host goes on: a good model still loads and labels afterwards.
TEST_F(Api, ToolkitErrorsComeBackAsTheCommandReportsThem) {
	write_file(dir + "/garbage.mdl", "hello\n");
	run("head -5 " + model + " >" + dir + "/truncated.mdl");
	write_file(dir + "/col5.pat", "u:%x[0,5]\n");
	const std::string bin = TARVIK_BINARY;
	const std::string out = dir + "/err.mdl";
	const struct {
		const char *name;
		bool load;
		std::string path; // model to load, or training data
		std::vector<std::string> opts;
	} cases[] = {
	    {"garbage model", true, dir + "/garbage.mdl", {}},
	    {"truncated model", true, dir + "/truncated.mdl", {}},
	    {"unknown label option", true, model, {"-z"}},
	    {"invalid n-best", true, model, {"-n", "0"}},
	    {"columns without patterns", false, train, {}},
	    {"missing pattern file", false, train, {"-p", dir + "/missing.pat"}},
	    {"unknown algorithm", false, train, {"-a", "bogus"}},
	    {"pattern past the columns", false, train, {"-p", dir + "/col5.pat"}},
	};
	for (const auto &c : cases) {
		std::vector<const char *> opts;
		std::string cmdline;
		for (const std::string &o : c.opts) {
			opts.push_back(o.c_str());
			cmdline += " " + o;
		}
		opts.push_back(nullptr);
		// What the command prints after "error: ", up to its last line end.
		const std::string cmd = c.load ? bin + " label" + cmdline + " -m " + c.path + " /dev/null"
		                               : bin + " train" + cmdline + " " + c.path + " " + out;
		std::string expected = run_status(cmd + " 2>&1 >/dev/null", 1);
		const size_t at = expected.find("error: ");
		ASSERT_NE(at, std::string::npos) << c.name << ": " << expected;
		expected = expected.substr(at + 7);
		expected.pop_back();

		// A format error may carry whatever reason errno holds, as in the command,
		// which starts with none.
		errno = 0;
		int rc;
		if (c.load) {
			tarvik_model *m = nullptr;
			rc = tarvik_load(c.path.c_str(), opts.data(), &m);
			EXPECT_EQ(m, nullptr) << c.name;
		} else {
			rc = tarvik_train(c.path.c_str(), out.c_str(), opts.data());
		}
		EXPECT_EQ(rc, TARVIK_ERROR) << c.name;
		EXPECT_EQ(std::string(tarvik_error_message()), expected) << c.name;
	}

	// A data line the model's patterns cannot read, then good data with the same model.
	tarvik_model *m = nullptr;
	ASSERT_EQ(tarvik_load(model.c_str(), nullptr, &m), TARVIK_OK) << tarvik_error_message();
	char *text = reinterpret_cast<char *>(&m);
	EXPECT_EQ(tarvik_label_text(m, "He PRP\nreckons\n", &text), TARVIK_ERROR);
	EXPECT_EQ(text, nullptr);
	EXPECT_EQ(std::string(tarvik_error_message()).substr(0, 36),
	          "missing tokens, cannot apply pattern");
	EXPECT_NE(std::string(tarvik_error_message()).find("  at <text>:2"), std::string::npos)
	    << tarvik_error_message();
	ASSERT_EQ(tarvik_label_text(m, read_file(test).c_str(), &text), TARVIK_OK);
	EXPECT_EQ(std::string(text), command_label(""));
	tarvik_free(text);
	tarvik_model_free(m);
}

} // namespace
