// Defaults, the switch table, the parser's messages and checks, help and version.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "capture.h"
#include "options.h"

namespace {

// An argument vector that lives as long as the record pointing into it.
struct Args {
	// Holds the argument strings whose buffers argv points into. A deque keeps each element in
	// place as more are appended, so those pointers stay valid for as long as the Args object
	// lives.
	std::deque<std::string> store;
	// Holds the char pointers handed to opt_parse, with a null entry at the end as in a real main.
	// The parser stores some of these pointers in the record, as the Parsing test shows with
	// o.model == a.argv[7]. Any opt_t parsed from an Args must therefore not outlive that Args.
	std::vector<char *> argv;
	explicit Args(std::vector<std::string> args) {
		// The program name comes first, as argv[0]. The help text prints it in each usage line, so
		// HelpAndVersion's expected text uses the same "tarvik".
		store.push_back("tarvik");
		for (auto &a : args)
			store.push_back(a);
		// argv is built only after store is complete, and every pointer comes from data() on an
		// element that stays put.
		for (auto &s : store)
			argv.push_back(s.data());
		argv.push_back(nullptr);
	}
	// The count leaves out the closing null. For Args({"train", "in"}), argv holds four entries
	// and argc is 3.
	int argc() const {
		return static_cast<int>(argv.size()) - 1;
	}
};

// Each call starts from a fresh copy of opt_defaults, so parses never share state. Any string
// fields in the result point into args.
opt_t parse(Args &args) {
	opt_t opt = opt_defaults;
	opt_parse(args.argc(), args.argv.data(), &opt);
	return opt;
}

// Runs a parse under capture::run and returns the exit status plus the captured out and err
// streams. It is used for argument lists that make the parser print help, version or an error. A
// parse that simply returns is expected to report status 0 with empty err, as RealRanges checks.
capture::Result parse_in_child(const std::vector<std::string> &args) {
	// The Args is built inside the callable, so argv and everything the record points to live for
	// the whole run.
	return capture::run([&args] {
		Args a(args);
		parse(a);
	});
}

TEST(Options, Defaults) {
	const opt_t &d = opt_defaults;
	EXPECT_EQ(d.mode, -1);
	EXPECT_EQ(d.input, nullptr);
	EXPECT_EQ(d.output, nullptr);
	EXPECT_FALSE(d.maxent);
	EXPECT_STREQ(d.type, "crf");
	EXPECT_STREQ(d.algo, "l-bfgs");
	// All five file and state names start unset.
	for (const char *s : {d.pattern, d.model, d.devel, d.rstate, d.sstate})
		EXPECT_EQ(s, nullptr);
	for (bool b : {d.compact, d.sparse, d.lbfgs.clip, d.rprop.cutoff, d.label, d.check, d.outsc,
	               d.lblpost, d.force, d.all, d.mpi})
		EXPECT_FALSE(b);
	EXPECT_EQ(d.nthread, 1u);
	EXPECT_EQ(d.jobsize, 64u);
	EXPECT_EQ(d.maxiter, 0u);
	// EXPECT_EQ compares doubles exactly. Each default must therefore be the very double these
	// literals give.
	EXPECT_EQ(d.rho1, 0.5);
	EXPECT_EQ(d.rho2, 0.0001);
	EXPECT_EQ(d.objwin, 5u);
	EXPECT_EQ(d.stopwin, 5u);
	EXPECT_EQ(d.stopeps, 0.02);
	EXPECT_EQ(d.lbfgs.histsz, 5u);
	EXPECT_EQ(d.lbfgs.maxls, 40u);
	EXPECT_EQ(d.sgdl1.eta0, 0.8);
	EXPECT_EQ(d.sgdl1.alpha, 0.85);
	EXPECT_EQ(d.bcd.kappa, 1.5);
	EXPECT_EQ(d.rprop.stpmin, 1e-08);
	EXPECT_EQ(d.rprop.stpmax, 50.0);
	EXPECT_EQ(d.rprop.stpinc, 1.2);
	EXPECT_EQ(d.rprop.stpdec, 0.5);
	EXPECT_EQ(d.nbest, 1u);
	EXPECT_EQ(d.prec, 5);

	// The defaults pass every check in every mode.
	for (const char *mode : {"train", "label", "dump", "update", "t", "l", "d", "u"}) {
		Args a({mode});
		opt_t o = parse(a);
		// The default maxiter of 0 comes out of parsing as 2147483647. An explicit "-i 0" in the
		// Parsing test does the same.
		EXPECT_EQ(o.maxiter, 2147483647u) << mode;
		// The mode number is the index of its first letter in "tldu": train 0, label 1, dump 2,
		// update 3. For example "d" gives 2, the value Parsing expects for dump. Full names must
		// still match exactly, since "trains" is refused in Errors.
		EXPECT_EQ(o.mode, strchr("tldu", mode[0]) - "tldu") << mode;
	}
}

// Every row of the table, by its short and its long form: the value lands in
// the right field, and only there.
TEST(Options, EverySwitchSetsItsField) {
	using Get = std::function<double(const opt_t &)>;
	using GetS = std::function<const char *(const opt_t &)>;
	// A row gives the mode the switch belongs to, its short form (or null when it has none), its
	// long form and its kind. Kind is B for a flag, U for an unsigned value, F for a real and S
	// for a string. Exactly one of the getters is set, and the kind decides which one is read.
	struct Row {
		const char *mode, *dshort, *dlong;
		char kind;
		Get num;   // 'B', 'U', 'F'
		GetS text; // 'S'
	};
// N reads a numeric field widened to double and leaves text null. T reads a string field and
// leaves num null. Each row needs only the field path.
#define N(f) Get([](const opt_t &o) { return static_cast<double>(o.f); }), nullptr
#define T(f) nullptr, GetS([](const opt_t &o) { return o.f; })
	const Row rows[] = {
	    {"train", "-T", "--type", 'S', T(type)},
	    {"train", nullptr, "--me", 'B', N(maxent)},
	    {"train", "-a", "--algo", 'S', T(algo)},
	    {"train", "-p", "--pattern", 'S', T(pattern)},
	    {"train", "-m", "--model", 'S', T(model)},
	    {"train", "-d", "--devel", 'S', T(devel)},
	    {"train", nullptr, "--rstate", 'S', T(rstate)},
	    {"train", nullptr, "--sstate", 'S', T(sstate)},
	    {"train", "-c", "--compact", 'B', N(compact)},
	    {"train", "-s", "--sparse", 'B', N(sparse)},
	    {"train", "-t", "--nthread", 'U', N(nthread)},
	    {"train", "-j", "--jobsize", 'U', N(jobsize)},
	    {"train", "-i", "--maxiter", 'U', N(maxiter)},
	    {"train", "-1", "--rho1", 'F', N(rho1)},
	    {"train", "-2", "--rho2", 'F', N(rho2)},
	    {"train", "-o", "--objwin", 'U', N(objwin)},
	    {"train", "-w", "--stopwin", 'U', N(stopwin)},
	    {"train", "-e", "--stopeps", 'F', N(stopeps)},
	    {"train", nullptr, "--clip", 'B', N(lbfgs.clip)},
	    {"train", nullptr, "--histsz", 'U', N(lbfgs.histsz)},
	    {"train", nullptr, "--maxls", 'U', N(lbfgs.maxls)},
	    {"train", nullptr, "--eta0", 'F', N(sgdl1.eta0)},
	    {"train", nullptr, "--alpha", 'F', N(sgdl1.alpha)},
	    {"train", nullptr, "--kappa", 'F', N(bcd.kappa)},
	    {"train", nullptr, "--stpmin", 'F', N(rprop.stpmin)},
	    {"train", nullptr, "--stpmax", 'F', N(rprop.stpmax)},
	    {"train", nullptr, "--stpinc", 'F', N(rprop.stpinc)},
	    {"train", nullptr, "--stpdec", 'F', N(rprop.stpdec)},
	    {"train", nullptr, "--cutoff", 'B', N(rprop.cutoff)},
	    {"train", nullptr, "--mpi", 'B', N(mpi)},
	    {"train", nullptr, "--keep-best", 'B', N(keepbest)},
	    {"train", nullptr, "--log", 'S', T(log)},
	    {"label", nullptr, "--me", 'B', N(maxent)},
	    {"label", "-m", "--model", 'S', T(model)},
	    {"label", "-l", "--label", 'B', N(label)},
	    {"label", "-c", "--check", 'B', N(check)},
	    {"label", "-s", "--score", 'B', N(outsc)},
	    {"label", "-p", "--post", 'B', N(lblpost)},
	    {"label", "-n", "--nbest", 'U', N(nbest)},
	    {"label", nullptr, "--force", 'B', N(force)},
	    {"label", "-t", "--nthread", 'U', N(nthread)},
	    {"label", "-j", "--jobsize", 'U', N(jobsize)},
	    {"label", nullptr, "--marginals", 'B', N(marginals)},
	    {"label", nullptr, "--constrain", 'S', T(constrain)},
	    {"label", nullptr, "--prob", 'B', N(prob)},
	    {"label", nullptr, "--explain", 'U', N(explain)},
	    {"dump", "-p", "--prec", 'U', N(prec)},
	    {"dump", nullptr, "--all", 'B', N(all)},
	    {"update", "-m", "--model", 'S', T(model)},
	    {"update", "-c", "--compact", 'B', N(compact)},
	};
#undef N
#undef T
	// Pins the table at 50 rows, so a row cannot be dropped or added without this count being
	// changed too.
	ASSERT_EQ(sizeof(rows) / sizeof(rows[0]), 50u);
	for (const Row &r : rows) {
		// Each form is parsed on its own, so a row with both forms is checked twice.
		for (const char *form : {r.dshort, r.dlong}) {
			if (form == nullptr)
				continue;
			// The value depends on the kind. "-val" also checks that a value starting with '-' is
			// taken as the value rather than as a switch. Flags get no value.
			std::vector<std::string> v = {r.mode, form};
			if (r.kind == 'S')
				v.push_back("-val");
			else if (r.kind == 'U')
				v.push_back("7");
			else if (r.kind == 'F')
				v.push_back("1.0");
			// The trailing "in" must land in input while output stays empty. This proves the
			// switch took exactly its own value and no more.
			v.push_back("in");
			Args a(v);
			opt_t o = parse(a);
			EXPECT_STREQ(o.input, "in") << form;
			EXPECT_EQ(o.output, nullptr) << form;
			if (r.kind == 'S') {
				// String switches keep the argv pointer itself. a.argv[3] is the value, after the
				// program name, the mode and the switch, so this is a pointer comparison, not a
				// text comparison.
				EXPECT_EQ(r.text(o), a.argv[3]) << form;
			} else {
				// A flag reads back as 1, "7" as 7, and "1.0" as 1.0. B and F both expect 1.0.
				const double want = r.kind == 'B'   ? 1.0
				                    : r.kind == 'U' ? 7.0
				                                    : 1.0;
				EXPECT_EQ(r.num(o), want) << form;
			}
			// Nothing else moved: every other field is as in a run without the switch.
			Args b({r.mode, "in"});
			const opt_t base = parse(b);
			// Rows from every mode are compared, since all fields exist in each record. Rows are
			// skipped by long name, and several long names (--me, --model, --nthread, --jobsize,
			// --compact) appear in more than one mode, so every row for the switch under test is
			// left out. Text fields compare pointers, so an untouched string must still be the
			// very default pointer.
			for (const Row &q : rows) {
				if (!strcmp(q.dlong, r.dlong))
					continue;
				if (q.kind == 'S')
					EXPECT_EQ(q.text(o), q.text(base))
					    << form << " moved " << q.dlong;
				else
					EXPECT_EQ(q.num(o), q.num(base))
					    << form << " moved " << q.dlong;
			}
		}
	}
}

TEST(Options, Parsing) {
	{
		// In dump mode, -p takes an integer precision. The single positional becomes input.
		Args a({"dump", "-p", "3", "model.txt"});
		opt_t o = parse(a);
		EXPECT_EQ(o.mode, 2);
		EXPECT_EQ(o.prec, 3);
		EXPECT_STREQ(o.input, "model.txt");
	}
	{
		// Two positionals fill input, then output.
		Args a({"train", "-i", "0", "a", "b"});
		opt_t o = parse(a);
		EXPECT_EQ(o.maxiter, 2147483647u);
		EXPECT_STREQ(o.input, "a");
		EXPECT_STREQ(o.output, "b");
	}
	{
		// In label mode, -p is --post, a flag that takes no value. In train it is --pattern and in
		// dump --prec, so the meaning of a short switch depends on the mode.
		Args a({"label", "-p"}); // --post there, a flag
		opt_t o = parse(a);
		EXPECT_TRUE(o.lblpost);
		EXPECT_EQ(o.input, nullptr);
	}
	{
		// Last value wins; a value may begin with '-'; the record points into argv.
		Args a({"train", "-t", "2", "--nthread", "3", "-m", "-x", "-T", "memm"});
		opt_t o = parse(a);
		EXPECT_EQ(o.nthread, 3u);
		EXPECT_EQ(o.model, a.argv[7]);
		EXPECT_STREQ(o.type, "memm");
	}
	struct UCase {
		const char *value;
		uint32_t want;
	};
	// "%u"'s acceptance: blanks first, sign, trailing text ignored, decimal only.
	const UCase ucases[] = {
	    {"12", 12},  {" 12", 12}, {"\t+12", 12}, {"12abc", 12},
	    {"0x10", 0}, {"012", 12}, {"-0", 0},     {"4294967295", 4294967295u},
	};
	// Unsigned values are tried through -w (stopwin). "0x10" reads as 0 because parsing stops at
	// the x. "012" is 12, not octal. "-0" is accepted, yet "-1" is refused in Errors. 4294967295
	// is the largest value kept, while 4294967296 is refused in Errors.
	for (const UCase &c : ucases) {
		Args a({"train", "-w", c.value});
		EXPECT_EQ(parse(a).stopwin, c.want) << c.value;
	}
	{
		// 1074 is the largest precision kept. In Errors, 1075 fails the range check.
		Args a({"dump", "-p", "1074"});
		EXPECT_EQ(parse(a).prec, 1074);
	}
	struct FCase {
		const char *value;
		double want;
	};
	// Reals accept trailing text, leading blanks, a plus sign and hexadecimal floats (0x1p-2 is
	// 0.25). "4e" reads as 4, with the dangling exponent ignored.
	const FCase fcases[] = {
	    {"1.5x", 1.5}, {" 2e-3", 2e-3}, {"0x1p-2", 0.25}, {"+3", 3.0}, {"4e", 4.0},
	};
	for (const FCase &c : fcases) {
		Args a({"train", "--kappa", c.value});
		EXPECT_EQ(parse(a).bcd.kappa, c.want) << c.value;
	}
}

// The help text, byte for byte: 63 lines, a no-break space in line 20.
std::string help_text(const std::string &p) {
	// Builds the expected help with the program name p spliced into all five usage lines,
	// including the mpirun line. It must match the parser's stderr byte for byte.
	return "Global switchs:\n"
	       "\t-h | --help      display this help message\n"
	       "\t   | --version   display version information\n"
	       "\n"
	       "Train mode:\n"
	       "    " +
	       p +
	       " train [options] [input data] [model file]\n"
	       "\t   | --me               force maxent mode\n"
	       "\t-T | --type     STRING  type of model to train\n"
	       "\t-a | --algo     STRING  training algorithm to use\n"
	       "\t-p | --pattern  FILE    patterns for extracting features\n"
	       "\t-m | --model    FILE    model file to preload\n"
	       "\t-d | --devel    FILE    development dataset\n"
	       "\t   | --rstate   FILE    optimizer state to restore\n"
	       "\t   | --sstate   FILE    optimizer state to save\n"
	       "\t-c | --compact          compact model after training\n"
	       "\t-t | --nthread  INT     number of worker threads\n"
	       "\t-j | --jobsize  INT     job size for worker threads\n"
	       "\t-s | --sparse           enable sparse forward/backward\n"
	       "\t-i | --maxiter  INT     maximum number of iterations\n"
	       "\t-1 |\xc2\xa0--rho1     FLOAT   l1 penalty parameter\n"
	       "\t-2 | --rho2     FLOAT   l2 penalty parameter\n"
	       "\t-o | --objwin   INT     convergence window size\n"
	       "\t-w | --stopwin  INT     stop window size\n"
	       "\t-e | --stopeps  FLOAT   stop epsilon value\n"
	       "\t   | --clip             (l-bfgs) clip gradient\n"
	       "\t   | --histsz   INT     (l-bfgs) history size\n"
	       "\t   | --maxls    INT     (l-bfgs) max linesearch iters\n"
	       "\t   | --linesearch STRING (l-bfgs) wolfe, morethuente, backtracking\n"
	       "\t   |                     or strongbacktracking\n"
	       "\t   | --eta0     FLOAT   (sgd-l1) learning rate\n"
	       "\t   | --alpha    FLOAT   (sgd-l1) exp decay parameter\n"
	       "\t   | --kappa    FLOAT   (bcd)    stability parameter\n"
	       "\t   | --stpmin   FLOAT   (rprop)  minimum step size\n"
	       "\t   | --stpmax   FLOAT   (rprop)  maximum step size\n"
	       "\t   | --stpinc   FLOAT   (rprop)  step increment factor\n"
	       "\t   | --stpdec   FLOAT   (rprop)  step decrement factor\n"
	       "\t   | --cutoff           (rprop)  alternate projection\n"
	       "\t   | --keep-best        save the best iteration on the devel set\n"
	       "\t   | --log      FILE    one JSON object per iteration\n"
	       "\t   | --attributes       data are label and attributes\n"
	       "\t   | --pa-type  INT     (pa)     0: PA, 1: PA-I, 2: PA-II\n"
	       "\t   | --aggressiveness FLOAT (pa) aggressiveness C\n"
	       "\t   | --error-sensitive INT (pa, arow) 1: loss grows with the errors\n"
	       "\t   | --averaging INT    (ap, pa) 1: average the weights\n"
	       "\t   | --variance FLOAT   (arow)   initial variance\n"
	       "\t   | --gamma    FLOAT   (arow)   tradeoff parameter\n"
	       "\t   | --calibration-eta FLOAT (l2sgd) first rate tried\n"
	       "\t   | --calibration-rate FLOAT (l2sgd) factor between rates\n"
	       "\t   | --calibration-samples INT (l2sgd) sequences of the sample\n"
	       "\t   | --calibration-candidates INT (l2sgd) rates to find\n"
	       "\t   | --calibration-max-trials INT (l2sgd) rates to try\n"
	       "\t-x | --xval     INT     cross-validation over INT folds\n"
	       "\t   | --groups   FILE    with -x, the group of each sequence\n"
	       "\t   | --fold-models FILE with -x, folder for the fold models\n"
	       "\n"
	       "Label mode:\n"
	       "    " +
	       p +
	       " label [options] [input data] [output data]\n"
	       "\t   | --me               force maxent mode\n"
	       "\t-m | --model    FILE    model file to load\n"
	       "\t-l | --label            output only labels\n"
	       "\t-c | --check            input is already labeled\n"
	       "\t-s | --score            add scores to output\n"
	       "\t-p | --post             label using posteriors\n"
	       "\t-n | --nbest    INT     output n-best list\n"
	       "\t   | --force            use forced decoding\n"
	       "\t-t | --nthread  INT     number of worker threads\n"
	       "\t-j | --jobsize  INT     job size for worker threads\n"
	       "\t   | --marginals        output every label's probability\n"
	       "\t   | --constrain STRING allowed transitions: bio, iob2, iob1, iobes, bilou or a file\n"
	       "\t   | --prob             add each labelling's probability\n"
	       "\t   | --explain  INT     show the INT largest weights of each label\n"
	       "\t   | --attributes       data are label and attributes\n"
	       "\t   | --confusion        with --check, print confusion tables\n"
	       "\t   | --ignore   STRING  with --check, a label left out of averages\n"
	       "\n"
	       "Dump mode\n"
	       "    " +
	       p +
	       " dump [options] [input model] [output text]\n"
	       "\t-p | --prec     INT     set weights precision\n"
	       "\t   | --all              also output 0 weights\n"
	       "\n"
	       "Update mode\n"
	       "    " +
	       p +
	       " update [options] [patch file] [output model]\n"
	       "\t-m | --model    FILE    model file to load\n"
	       "\t-c | --compact          compact model after training\n"
	       "\t   | --image    FILE    write a model image for labelling\n"
	       "\n"
	       "Train mode under mpirun\n"
	       "    mpirun -np N " +
	       p +
	       " train --mpi [options] input model\n"
	       "\t   | --mpi              spread training over the processes\n"
	       "\n"
	       "Train mode, feature space\n"
	       "\t-f | --minfreq  INT     drop observations met in fewer positions\n"
	       "\t   | --pairs    STRING  features: 'all' pairs or 'seen' ones only\n"
	       "\t   | --states   STRING  unigram features: 'all' or 'seen' (default: --pairs)\n"
	       "\t   | --transitions STRING  bigram features: 'all' or 'seen' (default: --pairs)\n"
	       "\n"
	       "Train mode, arithmetic\n"
	       "\t   | --split-exp        exp(u) * exp(b): faster, other last bits\n";
}

TEST(Options, HelpAndVersion) {
	const std::string help = help_text("tarvik");
	// Pins the newline count of the expected text, so a line lost from or added to help_text is
	// caught here too.
	EXPECT_EQ(std::count(help.begin(), help.end(), '\n'), 98);
	struct Case {
		std::vector<std::string> args;
		int status;
		std::string err;
	};
	// Help with no mode ends with status 1 and an extra "no mode specified" error. -h also ends
	// with status 1. --help before a mode prints help even when a mode follows. --version alone
	// ends with status 0. Everything goes to stderr.
	const Case cases[] = {
	    {{}, 1, help + "error: no mode specified\n"},
	    {{"-h"}, 1, help},
	    {{"--help", "train"}, 1, help},
	    {{"--version"}, 0, "Tarvik v1.5.0\n  Optimization mode:   sse2\n"},
	};
	for (const Case &c : cases) {
		capture::Result r = parse_in_child(c.args);
		EXPECT_EQ(r.status, c.status) << testing::PrintToString(c.args);
		EXPECT_EQ(r.err, c.err) << testing::PrintToString(c.args);
		// Nothing is ever written to stdout.
		EXPECT_EQ(r.out, "");
	}
	// The program name fills all five usage lines.
	capture::Result r = capture::run([] {
		// A full path is printed as given in every usage line, with no stripping to the last
		// component.
		char name[] = "/opt/x/tk", h[] = "-h";
		char *argv[] = {name, h, nullptr};
		opt_t o = opt_defaults;
		opt_parse(2, argv, &o);
	});
	EXPECT_EQ(r.err, help_text("/opt/x/tk"));
}

// Every case ends with status 1 and a single "error: " line. Conversion failures name the switch
// as typed. Failed range checks name the option in angle brackets, sometimes under another name:
// "-t 0x4" converts to 0 and is then reported as <--thread>. Prefixes ("--typ"), bundled flags
// ("-cs") and attached values ("-t4") are all refused. So are switches from another mode and a
// third positional.
TEST(Options, Errors) {
	struct Case {
		std::vector<std::string> args;
		const char *msg;
	};
	const Case cases[] = {
	    {{"x"}, "unknown mode <x>"},
	    {{"trains"}, "unknown mode <trains>"},
	    {{"train", "--version"}, "unknown option '--version'"},
	    {{"train", "-h"}, "unknown option '-h'"},
	    {{"train", "-"}, "unknown option '-'"},
	    {{"train", "--typ", "crf"}, "unknown option '--typ'"},
	    {{"train", "-cs"}, "unknown option '-cs'"},
	    {{"train", "-t4"}, "unknown option '-t4'"},
	    {{"label", "--compact"}, "unknown option '--compact'"},
	    {{"dump", "-m", "x"}, "unknown option '-m'"},
	    {{"update", "--all"}, "unknown option '--all'"},
	    {{"train", "a", "b", "c"}, "too much input files on command line: 'c'"},
	    {{"dump", "-p"}, "missing argument for switch '-p'"},
	    {{"dump", "--prec"}, "missing argument for switch '--prec'"},
	    {{"train", "a", "-m"}, "missing argument for switch '-m'"},
	    {{"train", "-t", "abc"}, "invalid value for switch '-t'"},
	    {{"train", "--nthread", ""}, "invalid value for switch '--nthread'"},
	    {{"train", "-t", "-1"}, "invalid value for switch '-t'"},
	    {{"train", "-t", "4294967296"}, "invalid value for switch '-t'"},
	    {{"train", "-t", "99999999999999999999999"}, "invalid value for switch '-t'"},
	    {{"train", "-t", "+"}, "invalid value for switch '-t'"},
	    {{"dump", "-p", "-1"}, "invalid value for switch '-p'"},
	    {{"dump", "--prec", "2147483648"}, "invalid value for switch '--prec'"},
	    {{"dump", "--prec", "2147483647"}, "invalid value for <--prec>"},
	    {{"dump", "-p", "1075"}, "invalid value for <--prec>"},
	    {{"train", "-1", "abc"}, "invalid value for switch '-1'"},
	    {{"train", "--eta0", ""}, "invalid value for switch '--eta0'"},
	    {{"train", "-1", "-0.5"}, "invalid value for <--rho1>"},
	    {{"train", "-1", "nan"}, "invalid value for <--rho1>"},
	    {{"train", "-2", "-1e-9"}, "invalid value for <--rho2>"},
	    {{"train", "-t", "0x4"}, "invalid value for <--thread>"},
	    {{"train", "--me", "-a", "bcd"}, "BCD not supported for training maxent models"},
	    {{"train", "-T", "maxent", "-a", "bcd"},
	     "BCD not supported for training maxent models"},
	    {{"train", "-T", "memm", "-a", "bcd"}, "BCD not supported for training MEMM models"},
	    {{"label", "-c", "--force"}, "--check and --force cannot be used together"},
	    {{"label", "--nbest", "0", "-c", "--force"}, "invalid value for <--nbest>"},
	    {{"label", "--marginals", "--force", "-n", "3"},
	     "--marginals cannot be used with --force"},
	    {{"label", "--marginals", "--force"}, "--marginals cannot be used with --force"},
	    {{"label", "-c", "--force", "--marginals"},
	     "--check and --force cannot be used together"},
	    {{"label", "-t", "0"}, "invalid value for <--thread>"},
	    {{"label", "-j", "0"}, "invalid value for <--jobsize>"},
	};
	// "--prec 2147483648" fails conversion, while 2147483647 converts and then fails the range
	// check. In label mode, the nbest check comes before the check/force conflict, and that
	// conflict comes before the marginals one.
	for (const Case &c : cases) {
		capture::Result r = parse_in_child(c.args);
		EXPECT_EQ(r.status, 1) << testing::PrintToString(c.args);
		EXPECT_EQ(r.err, std::string("error: ") + c.msg + "\n")
		    << testing::PrintToString(c.args);
	}
}

// Each check fires before all later ones: with the switches of checks k..end
// all failing, the message of check k comes out.
TEST(Options, CheckOrder) {
	// Each check gives the switches that make it fail and the message it should give.
	struct Check {
		std::vector<std::string> args;
		const char *msg;
	};
	const Check checks[] = {
	    {{"-t", "0"}, "invalid value for <--thread>"},
	    {{"-j", "0"}, "invalid value for <--jobsize>"},
	    {{"-1", "-1"}, "invalid value for <--rho1>"},
	    {{"-2", "-1"}, "invalid value for <--rho2>"},
	    {{"--histsz", "0"}, "invalid value for <--histsz>"},
	    {{"--maxls", "0"}, "invalid value for <--maxls>"},
	    {{"-o", "0"}, "invalid value for <--objwin>"},
	    {{"--eta0", "0"}, "invalid value for <--eta0>"},
	    {{"--alpha", "-1"}, "invalid value for <--alpha>"},
	    {{"--me", "-T", "memm", "-a", "bcd"}, "BCD not supported for training maxent models"},
	    {{"-T", "memm", "-a", "bcd"}, "BCD not supported for training MEMM models"},
	    {{"-1", "inf"}, "invalid value for <--rho1>"},
	    {{"-2", "inf"}, "invalid value for <--rho2>"},
	    {{"-e", "nan"}, "invalid value for <--stopeps>"},
	    {{"--eta0", "inf"}, "invalid value for <--eta0>"},
	    {{"--alpha", "inf"}, "invalid value for <--alpha>"},
	    {{"--kappa", "-1"}, "invalid value for <--kappa>"},
	    {{"--stpmin", "-1"}, "invalid value for <--stpmin>"},
	    {{"--stpmax", "-5"}, "invalid value for <--stpmax>"},
	    {{"--stpinc", "nan"}, "invalid value for <--stpinc>"},
	    {{"--stpdec", "2"}, "invalid value for <--stpdec>"},
	};
	// For k equal to n-1, only "--stpdec 2" is given. For k equal to 0, all 21 checks' switches
	// are given.
	const size_t n = sizeof(checks) / sizeof(checks[0]);
	for (size_t k = 0; k < n; k++) {
		std::vector<std::string> args = {"train"};
		// Switches are appended from the last check back to check k. A switch repeated by two
		// checks therefore has the earlier check's value last, and that value wins. For example,
		// "--eta0 inf" comes first and "--eta0 0" after it, so the eta0 value 0 is what gets
		// checked. This also puts "--me" after "-T memm" when both BCD checks are present, so the
		// maxent message comes out.
		for (size_t j = n; j-- > k;)
			args.insert(args.end(), checks[j].args.begin(), checks[j].args.end());
		capture::Result r = parse_in_child(args);
		EXPECT_EQ(r.status, 1) << k;
		// The message must be check k's, whatever the later checks' switches say. This shows the
		// order of the checks, not the order of the arguments, decides which error is reported.
		EXPECT_EQ(r.err, std::string("error: ") + checks[k].msg + "\n") << k;
	}
}

// Reals that make no sense for their switch are refused, the edges that do are kept.
TEST(Options, RealRanges) {
	// A null message means the arguments must parse with status 0 and empty stderr.
	struct Case {
		std::vector<std::string> args;
		const char *msg; // nullptr: accepted
	};
	// "1e999" converts past the largest double and is refused by the rho2 range check, not by
	// conversion. stopeps may be 0 but not negative or infinite. kappa must be positive and
	// finite. stpmin may be 0. stpmax must be positive, finite and at least stpmin (2 against 2
	// passes). stpinc must be at least 1. stpdec passes at 1 but not at 0 or NaN, and CheckOrder
	// refuses 2.
	const Case cases[] = {
	    {{"-1", "-inf"}, "invalid value for <--rho1>"},
	    {{"-2", "1e999"}, "invalid value for <--rho2>"},
	    {{"-e", "-0.01"}, "invalid value for <--stopeps>"},
	    {{"-e", "inf"}, "invalid value for <--stopeps>"},
	    {{"-e", "0"}, nullptr},
	    {{"--eta0", "nan"}, "invalid value for <--eta0>"},
	    {{"--kappa", "0"}, "invalid value for <--kappa>"},
	    {{"--kappa", "inf"}, "invalid value for <--kappa>"},
	    {{"--kappa", "1e-3"}, nullptr},
	    {{"--stpmin", "nan"}, "invalid value for <--stpmin>"},
	    {{"--stpmin", "0"}, nullptr},
	    {{"--stpmax", "inf"}, "invalid value for <--stpmax>"},
	    {{"--stpmax", "0"}, "invalid value for <--stpmax>"},
	    {{"--stpmin", "2", "--stpmax", "1"}, "invalid value for <--stpmax>"},
	    {{"--stpmin", "2", "--stpmax", "2"}, nullptr},
	    {{"--stpinc", "0.99"}, "invalid value for <--stpinc>"},
	    {{"--stpinc", "inf"}, "invalid value for <--stpinc>"},
	    {{"--stpinc", "1"}, nullptr},
	    {{"--stpdec", "0"}, "invalid value for <--stpdec>"},
	    {{"--stpdec", "nan"}, "invalid value for <--stpdec>"},
	    {{"--stpdec", "1"}, nullptr},
	};
	for (const Case &c : cases) {
		std::vector<std::string> args = {"train"};
		args.insert(args.end(), c.args.begin(), c.args.end());
		capture::Result r = parse_in_child(args);
		// An accepted case expects empty stderr, and a refused one expects the single error line.
		const std::string want = c.msg ? std::string("error: ") + c.msg + "\n" : "";
		EXPECT_EQ(r.status, c.msg ? 1 : 0) << testing::PrintToString(c.args);
		EXPECT_EQ(r.err, want) << testing::PrintToString(c.args);
	}
}

} // namespace
