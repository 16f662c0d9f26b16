// Training through the public entry point from memory: the model handed back equals the
// one the command writes, progress reaches the host, the host stops training, and a
// failure kept for the end still hands the model over.
#include <errno.h>
#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <tarvik/tarvik.h>

#include "shellutil.h"

namespace {

using shellutil::read_file;
using shellutil::run;
using shellutil::write_file;

// What tarvik_train_model hands back, owned.
struct Trained {
	int rc = TARVIK_ERROR;
	tarvik_model *model = nullptr;
	std::string text;
	bool has_text = false;
	std::string error, file;
	int errnum = 0;

	explicit Trained(const tarvik_training &t) {
		char *buf = nullptr;
		size_t size = 0;
		rc = tarvik_train_model(&t, &model, &buf, &size);
		if (buf != nullptr) {
			has_text = true;
			text.assign(buf, size);
			EXPECT_EQ(buf[size], '\0');
		}
		tarvik_free(buf);
		if (rc != TARVIK_OK) {
			error = tarvik_error_message();
			errnum = tarvik_error_errno();
			if (tarvik_error_file() != nullptr)
				file = tarvik_error_file();
		}
	}
	~Trained() {
		tarvik_model_free(model);
	}
	Trained(const Trained &) = delete;
	Trained &operator=(const Trained &) = delete;
};

// A scratch folder with a small chunking corpus.
class ApiTrain : public ::testing::Test {
protected:
	static std::string dir, pat, train, test;

	static void SetUpTestSuite() {
		char tmpl[] = "/tmp/tarvik-apitrain-XXXXXX";
		dir = mkdtemp(tmpl);
		pat = std::string(TARVIK_SOURCE_DIR) + "/examples/chunking.pat";
		train = dir + "/train.txt";
		test = dir + "/test.txt";
		const auto head = [](const std::string &from, const std::string &to, int n) {
			run("awk '{print} /^$/{if(++c>=" + std::to_string(n) + ") exit}' " + from + " >" + to);
		};
		head(std::string(TARVIK_SOURCE_DIR) + "/examples/train.txt", train, 40);
		head(std::string(TARVIK_SOURCE_DIR) + "/examples/test.txt", test, 20);
	}
	static void TearDownTestSuite() {
		run("rm -rf " + dir);
	}
	// The model file the command writes with these switches.
	static std::string command_model(const std::string &opts, const std::string &data) {
		const std::string out = dir + "/cmd.mdl";
		run(std::string(TARVIK_BINARY) + " train " + opts + " " + data + " " + out);
		return read_file(out);
	}
	static std::string labelled(tarvik_model *m) {
		char *out = nullptr;
		EXPECT_EQ(tarvik_label_text(m, read_file(test).c_str(), &out), TARVIK_OK)
		    << tarvik_error_message();
		std::string s = out != nullptr ? out : "";
		tarvik_free(out);
		return s;
	}
};
std::string ApiTrain::dir, ApiTrain::pat, ApiTrain::train, ApiTrain::test;

// Bytes and a path train the command's model, for each model type; the model handed back
// labels as the file loaded. Neither model nor text need be asked for.
TEST_F(ApiTrain, HandsBackTheCommandsModel) {
	const std::string data = read_file(train);
	for (const char *type : {"crf", "memm", "maxent"}) {
		SCOPED_TRACE(type);
		const std::string want = command_model(std::string("-i 3 -T ") + type + " -p " + pat, train);
		const char *opts[] = {"-i", "3", "-T", type, "-p", pat.c_str(), nullptr};
		tarvik_training t = {};
		t.options = opts;
		t.data = data.data();
		t.size = data.size();
		Trained bytes(t);
		ASSERT_EQ(bytes.rc, TARVIK_OK) << bytes.error;
		EXPECT_EQ(bytes.text, want);
		t.data = nullptr;
		t.path = train.c_str();
		Trained file(t);
		ASSERT_EQ(file.rc, TARVIK_OK) << file.error;
		EXPECT_EQ(file.text, want);

		char *again = nullptr;
		size_t n = 0;
		ASSERT_EQ(tarvik_model_text(bytes.model, &again, &n), TARVIK_OK) << tarvik_error_message();
		EXPECT_EQ(std::string(again, n), want);
		tarvik_free(again);

		write_file(dir + "/want.mdl", want);
		tarvik_model *loaded = nullptr;
		ASSERT_EQ(tarvik_load((dir + "/want.mdl").c_str(), nullptr, &loaded), TARVIK_OK);
		EXPECT_EQ(labelled(bytes.model), labelled(loaded));
		tarvik_model_free(loaded);
	}
	const char *opts[] = {"-i", "1", "-p", pat.c_str(), nullptr};
	tarvik_training t = {};
	t.options = opts;
	t.path = train.c_str();
	EXPECT_EQ(tarvik_train_model(&t, nullptr, nullptr, nullptr), TARVIK_OK) << tarvik_error_message();
}

// A model trained on attribute lines labels attribute lines, as the command does.
TEST_F(ApiTrain, AttributeModelLabelsAttributeLines) {
	const std::string data = "B-NP\tw=he\tlen:2.5\nB-VP\tw=runs\n\nB-NP\tw=she\nO\tw=.\n\n";
	const std::string input = "x\tw=she\nx\tw=runs\n\n";
	write_file(dir + "/attr.txt", data);
	write_file(dir + "/attr-in.txt", input);
	const std::string want = command_model("--attributes -i 5", dir + "/attr.txt");
	write_file(dir + "/attr.mdl", want);
	const std::string labelled_by_command = run(std::string(TARVIK_BINARY) +
	                                            " label --attributes -m " + dir + "/attr.mdl " +
	                                            dir + "/attr-in.txt");
	const char *opts[] = {"--attributes", "-i", "5", nullptr};
	tarvik_training t = {};
	t.options = opts;
	t.data = data.data();
	t.size = data.size();
	Trained got(t);
	ASSERT_EQ(got.rc, TARVIK_OK) << got.error;
	EXPECT_EQ(got.text, want);
	char *out = nullptr;
	ASSERT_EQ(tarvik_label_text(got.model, input.c_str(), &out), TARVIK_OK) << tarvik_error_message();
	EXPECT_EQ(std::string(out), labelled_by_command);
	tarvik_free(out);
}

// Starting from a model (-m) trains what the command trains from it.
TEST_F(ApiTrain, StartsFromAModel) {
	const std::string first = dir + "/first.mdl";
	write_file(first, command_model("-i 2 -p " + pat, train));
	const std::string want = command_model("-i 2 -m " + first, train);
	const char *opts[] = {"-i", "2", "-m", first.c_str(), nullptr};
	tarvik_training t = {};
	t.options = opts;
	t.path = train.c_str();
	Trained got(t);
	ASSERT_EQ(got.rc, TARVIK_OK) << got.error;
	EXPECT_EQ(got.text, want);
}

struct Seen {
	std::vector<tarvik_progress> figures;
	unsigned stop_at = 0;   // the callback returns 0 after this iteration
	tarvik_run *run = nullptr; // or stops this run then
};

int record(void *host, const tarvik_progress *p) {
	Seen *s = static_cast<Seen *>(host);
	s->figures.push_back(*p);
	if (p->iteration == s->stop_at && s->run != nullptr) {
		tarvik_run_stop(s->run);
		return 1;
	}
	return p->iteration != s->stop_at;
}

// The figures of each iteration: those of the progress lines, the objective NAN for a
// trainer without one, the errors marked as the development set's with -d.
TEST_F(ApiTrain, ProgressFigures) {
	const struct {
		std::vector<const char *> opts;
		bool objective, devel;
	} cases[] = {
	    {{"-i", "3", "-p", pat.c_str()}, true, false},
	    {{"-i", "3", "-a", "sgd-l1", "-p", pat.c_str()}, false, false},
	    {{"-i", "3", "-p", pat.c_str(), "-d", test.c_str()}, true, true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.opts[3]);
		std::vector<const char *> opts = c.opts;
		opts.push_back(nullptr);
		Seen seen;
		tarvik_training t = {};
		t.options = opts.data();
		t.path = train.c_str();
		t.progress = record;
		t.host = &seen;
		Trained got(t);
		ASSERT_EQ(got.rc, TARVIK_OK) << got.error;
		ASSERT_EQ(seen.figures.size(), 3u);
		for (unsigned i = 0; i < 3; i++) {
			const tarvik_progress &p = seen.figures[i];
			EXPECT_EQ(p.iteration, i + 1);
			EXPECT_EQ(isnan(p.objective), !c.objective);
			if (c.objective) {
				EXPECT_GT(p.objective, 0.0);
			}
			EXPECT_GT(p.active_features, 0u);
			EXPECT_TRUE(p.error >= 0.0 && p.error <= 100.0) << p.error;
			EXPECT_TRUE(p.sequence_error >= p.error && p.sequence_error <= 100.0);
			EXPECT_EQ(p.devel, c.devel ? 1 : 0);
			EXPECT_GE(p.seconds, 0.0);
			EXPECT_GE(p.total_seconds, p.seconds);
		}
		if (c.objective) {
			EXPECT_LT(seen.figures[2].objective, seen.figures[0].objective);
		}
	}
}

// The host stops training from its progress function, by its answer or through its run:
// the model of the iterations done is handed back, and the progress lines, when asked for,
// say why it stopped. Quiet training writes nothing.
TEST_F(ApiTrain, HostStopsTraining) {
	const std::string want = command_model("-i 2 -p " + pat, train);
	const char *opts[] = {"-p", pat.c_str(), nullptr};
	for (const bool by_run : {false, true}) {
		for (const bool verbose : {false, true}) {
			SCOPED_TRACE(std::string(by_run ? "run" : "answer") + (verbose ? ", verbose" : ""));
			Seen seen;
			seen.stop_at = 2;
			tarvik_run *run = tarvik_run_new();
			if (by_run)
				seen.run = run;
			tarvik_training t = {};
			t.options = opts;
			t.path = train.c_str();
			t.progress = record;
			t.host = &seen;
			t.run = run;
			t.verbose = verbose;
			testing::internal::CaptureStderr();
			Trained got(t);
			const std::string err = testing::internal::GetCapturedStderr();
			tarvik_run_free(run);
			ASSERT_EQ(got.rc, TARVIK_OK) << got.error;
			EXPECT_EQ(seen.figures.size(), 2u);
			EXPECT_EQ(got.text, want);
			if (!verbose) {
				EXPECT_EQ(err, "");
				continue;
			}
			const char *why = by_run ? "* Stopped: interrupted by the user\n"
			                         : "* Stopped: stopped by the host\n";
			for (const char *line : {"* Train the model with l-bfgs\n", "  [   2] obj=", why,
			                         "* Save the model\n", "* Done\n"})
				EXPECT_NE(err.find(line), std::string::npos) << line << " in\n" << err;
		}
	}
}

// Stopped before its first iteration has ended, the run hands nothing back.
TEST_F(ApiTrain, StoppedBeforeTheFirstIteration) {
	const char *opts[] = {"-p", pat.c_str(), nullptr};
	tarvik_run *run = tarvik_run_new();
	tarvik_run_stop(run);
	tarvik_training t = {};
	t.options = opts;
	t.path = train.c_str();
	t.run = run;
	Trained got(t);
	tarvik_run_free(run);
	EXPECT_EQ(got.rc, TARVIK_ERROR);
	EXPECT_EQ(got.error, "interrupted before the first iteration ended: no model written");
	EXPECT_EQ(got.model, nullptr);
	EXPECT_FALSE(got.has_text);
}

// A run ending in an error writes no last object to its log.
TEST_F(ApiTrain, StoppedBeforeTheFirstIterationLogsNoEnd) {
	const std::string log = dir + "/early.log";
	write_file(log, "old\n");
	const char *opts[] = {"-p", pat.c_str(), "--log", log.c_str(), nullptr};
	tarvik_run *run = tarvik_run_new();
	tarvik_run_stop(run);
	tarvik_training t = {};
	t.options = opts;
	t.path = train.c_str();
	t.run = run;
	Trained got(t);
	tarvik_run_free(run);
	EXPECT_EQ(got.rc, TARVIK_ERROR);
	EXPECT_EQ(read_file(log), "");
}

// An optimizer state that cannot be written costs no model: it is handed over with the
// error, its number and the state's file; the next training starts without that failure.
TEST_F(ApiTrain, FailedStateHandsTheModelOver) {
	const std::string want = command_model("-i 2 -p " + pat, train);
	const std::string nodir = dir + "/no/dir/s.state";
	const struct {
		std::string state, message;
		int errnum;
	} cases[] = {
	    {"/dev/full", "cannot write to file\n\t<No space left on device>", ENOSPC},
	    {nodir, "failed to open output state file\n\t<No such file or directory>\n  at " + nodir,
	     ENOENT},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.state);
		const char *opts[] = {"-i", "2", "-p", pat.c_str(), "--sstate", c.state.c_str(), nullptr};
		tarvik_training t = {};
		t.options = opts;
		t.path = train.c_str();
		testing::internal::CaptureStderr();
		Trained got(t);
		testing::internal::GetCapturedStderr();
		EXPECT_EQ(got.rc, TARVIK_ERROR);
		EXPECT_EQ(got.error, c.message);
		EXPECT_EQ(got.errnum, c.errnum);
		EXPECT_EQ(got.file, c.state);
		EXPECT_EQ(got.text, want);
		ASSERT_NE(got.model, nullptr);
		EXPECT_NE(labelled(got.model), "");
		opts[4] = nullptr;
		Trained again(t);
		EXPECT_EQ(again.rc, TARVIK_OK) << again.error;
	}
}

// A model that cannot be written replaces no optimizer state: the state is put in place
// after the model only.
TEST_F(ApiTrain, FailedModelKeepsTheOldState) {
	const std::string state = dir + "/kept.state";
	write_file(state, "old\n");
	const char *opts[] = {"-i", "2", "-p", pat.c_str(), "--sstate", state.c_str(), nullptr};
	testing::internal::CaptureStderr();
	const int rc = tarvik_train_run(train.c_str(), "/dev/full", opts, nullptr);
	testing::internal::GetCapturedStderr();
	EXPECT_EQ(rc, TARVIK_ERROR);
	EXPECT_STREQ(tarvik_error_message(), "cannot write to file\n\t<No space left on device>");
	EXPECT_TRUE(read_file(state) == "old\n") << "state replaced";
	// The next run puts its own state in place.
	const std::string model = dir + "/kept.mdl";
	testing::internal::CaptureStderr();
	EXPECT_EQ(tarvik_train_run(train.c_str(), model.c_str(), opts, nullptr), TARVIK_OK);
	testing::internal::GetCapturedStderr();
	EXPECT_EQ(read_file(state).rfind("#state#", 0), 0u);
}

// Failures: the message, the system's reason and the file when the call opened it, and
// nothing handed back. Errors in data given as bytes are placed at its name, if any.
TEST_F(ApiTrain, Failures) {
	const std::string missing = dir + "/missing";
	const std::string bad = "u:he B-NP\nx:a O\n";
	const struct {
		const char *name;
		const char *data;     // bytes, or NULL for the path
		const char *path;
		const char *dataname; // the name of the bytes
		std::vector<const char *> opts;
		std::string message;
		int errnum;
		const char *file;
	} cases[] = {
	    {"no data", nullptr, nullptr, nullptr, {}, "no training data: neither data nor path is given",
	     0, nullptr},
	    {"missing data file", nullptr, missing.c_str(), nullptr, {},
	     "cannot open input data file\n\t<No such file or directory>\n  at " + missing, ENOENT,
	     missing.c_str()},
	    {"missing model", nullptr, train.c_str(), nullptr, {"-m", missing.c_str()},
	     "cannot open model file\n\t<No such file or directory>\n  at " + missing, ENOENT,
	     missing.c_str()},
	    {"missing pattern file", nullptr, train.c_str(), nullptr, {"-p", missing.c_str()},
	     "cannot open pattern file\n\t<No such file or directory>\n  at " + missing, ENOENT,
	     nullptr},
	    {"type list", nullptr, train.c_str(), nullptr, {"-T", "list"}, "unknown model type 'list'",
	     0, nullptr},
	    {"empty bytes", "", nullptr, nullptr, {}, "no train data loaded", 0, nullptr},
	    {"mpi", nullptr, train.c_str(), nullptr, {"--mpi"},
	     "--mpi: MPI training runs only as the command under mpirun (tarvik train --mpi)", 0,
	     nullptr},
	    {"bad bytes, unnamed", bad.c_str(), nullptr, nullptr, {},
	     "invalid feature: x:a\n  hint: no pattern file given (-p), so every column is read as "
	     "a raw feature",
	     0, nullptr},
	    {"bad bytes, named", bad.c_str(), nullptr, "<mine>", {},
	     "invalid feature: x:a\n  at <mine>:2\n  hint: no pattern file given (-p), so every "
	     "column is read as a raw feature",
	     0, nullptr},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		std::vector<const char *> opts = c.opts;
		opts.push_back(nullptr);
		tarvik_training t = {};
		t.options = opts.data();
		t.data = c.data;
		t.size = c.data != nullptr ? strlen(c.data) : 0;
		t.path = c.path;
		t.name = c.dataname;
		Trained got(t);
		EXPECT_EQ(got.rc, TARVIK_ERROR);
		EXPECT_EQ(got.error, c.message);
		EXPECT_EQ(got.errnum, c.errnum);
		EXPECT_EQ(got.file, c.file != nullptr ? c.file : "");
		EXPECT_EQ(got.model, nullptr);
		EXPECT_FALSE(got.has_text);
	}
}

} // namespace
