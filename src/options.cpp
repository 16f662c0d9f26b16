// Run settings, their defaults and the command-line parser.
#include "options.h"

#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <cmath>

#include "vmath.h"

// Every field before the command line is read: mode stays -1 until opt_parse picks one, and
// maxiter 0 stands for a limit chosen after parsing from the algorithm. C++ designated
// initializers must follow the declaration order of opt_t, so a new field goes here at the place
// it has in the struct.
const opt_t opt_defaults = {
    .mode = -1,
    .input = NULL,
    .output = NULL,
    .maxent = false,
    .type = "crf",
    .algo = "l-bfgs",
    .pattern = NULL,
    .model = NULL,
    .devel = NULL,
    .rstate = NULL,
    .sstate = NULL,
    .compact = false,
    .sparse = false,
    .nthread = 1,
    .jobsize = 64,
    .maxiter = 0,
    .rho1 = 0.5,
    .rho2 = 0.0001,
    .objwin = 5,
    .stopwin = 5,
    .stopeps = 0.02,
    .lbfgs = {.clip = false, .histsz = 5, .maxls = 40},
    .sgdl1 = {.eta0 = 0.8, .alpha = 0.85},
    .bcd = {.kappa = 1.5},
    .rprop = {.stpmin = 1e-8, .stpmax = 50.0, .stpinc = 1.2, .stpdec = 0.5, .cutoff = false},
    .label = false,
    .check = false,
    .outsc = false,
    .lblpost = false,
    .nbest = 1,
    .force = false,
    .prec = 5,
    .all = false,
    .marginals = false,
    .mpi = false,
    .constrain = NULL,
    .prob = false,
    .explain = 0,
    .keepbest = false,
    .log = NULL,
    .minfreq = 1,
    .pairs = "all",
    .attributes = false,
    .image = NULL,
    .online = {.patype = 1, .c = 1.0, .errsens = 1, .averaging = 1, .variance = 1.0, .gamma = 1.0,
               .eta = 0.1, .rate = 2.0, .samples = 1000, .candidates = 10, .trials = 20},
    .confusion = false,
    .nignore = 0,
    .argc = 0,
    .argv = NULL,
    .xval = 0,
    .groups = NULL,
    .foldmodels = NULL,
};

namespace {

// One switch of one mode, as the parser sees it. The offset places the field inside opt_t, so a
// single loop can write every field through a byte pointer. The kind fixes how the value is read
// and how many bytes are written: it must match the field's type.
struct opt_row {
	// 0 train, 1 label, 2 dump, 3 update; -1 marks the row that ends the table.
	int32_t mode;
	const char *dshort;
	const char *dlong;
	// 'B' takes no argument and sets a bool to true, 'S' keeps the argv pointer, 'U' is an
	// unsigned read by opt_readuint, 'L' counts a repeatable switch, and any other letter is read
	// as a real.
	char kind;
	size_t offset;
};

// Takes nested members too, such as lbfgs.clip, so each row reaches its field directly.
#define OFF(f) offsetof(opt_t, f)

// One row per switch and mode; "##" marks a switch without a short form and
// never matches, since only arguments starting with '-' are looked up.
const opt_row opt_switch[] = {
    {0, "-T", "--type", 'S', OFF(type)},
    {0, "##", "--me", 'B', OFF(maxent)},
    {0, "-a", "--algo", 'S', OFF(algo)},
    {0, "-p", "--pattern", 'S', OFF(pattern)},
    {0, "-m", "--model", 'S', OFF(model)},
    {0, "-d", "--devel", 'S', OFF(devel)},
    {0, "##", "--rstate", 'S', OFF(rstate)},
    {0, "##", "--sstate", 'S', OFF(sstate)},
    {0, "-c", "--compact", 'B', OFF(compact)},
    {0, "-s", "--sparse", 'B', OFF(sparse)},
    {0, "-t", "--nthread", 'U', OFF(nthread)},
    {0, "-j", "--jobsize", 'U', OFF(jobsize)},
    {0, "-i", "--maxiter", 'U', OFF(maxiter)},
    {0, "-1", "--rho1", 'F', OFF(rho1)},
    {0, "-2", "--rho2", 'F', OFF(rho2)},
    {0, "-o", "--objwin", 'U', OFF(objwin)},
    {0, "-w", "--stopwin", 'U', OFF(stopwin)},
    {0, "-e", "--stopeps", 'F', OFF(stopeps)},
    {0, "##", "--clip", 'B', OFF(lbfgs.clip)},
    {0, "##", "--histsz", 'U', OFF(lbfgs.histsz)},
    {0, "##", "--maxls", 'U', OFF(lbfgs.maxls)},
    {0, "##", "--eta0", 'F', OFF(sgdl1.eta0)},
    {0, "##", "--alpha", 'F', OFF(sgdl1.alpha)},
    {0, "##", "--kappa", 'F', OFF(bcd.kappa)},
    {0, "##", "--stpmin", 'F', OFF(rprop.stpmin)},
    {0, "##", "--stpmax", 'F', OFF(rprop.stpmax)},
    {0, "##", "--stpinc", 'F', OFF(rprop.stpinc)},
    {0, "##", "--stpdec", 'F', OFF(rprop.stpdec)},
    {0, "##", "--cutoff", 'B', OFF(rprop.cutoff)},
    {0, "##", "--mpi", 'B', OFF(mpi)},
    {0, "##", "--keep-best", 'B', OFF(keepbest)},
    {0, "##", "--log", 'S', OFF(log)},
    {0, "-f", "--minfreq", 'U', OFF(minfreq)},
    {0, "##", "--pairs", 'S', OFF(pairs)},
    {0, "##", "--attributes", 'B', OFF(attributes)},
    {0, "##", "--pa-type", 'U', OFF(online.patype)},
    {0, "##", "--aggressiveness", 'F', OFF(online.c)},
    {0, "##", "--error-sensitive", 'U', OFF(online.errsens)},
    {0, "##", "--averaging", 'U', OFF(online.averaging)},
    {0, "##", "--variance", 'F', OFF(online.variance)},
    {0, "##", "--gamma", 'F', OFF(online.gamma)},
    {0, "##", "--calibration-eta", 'F', OFF(online.eta)},
    {0, "##", "--calibration-rate", 'F', OFF(online.rate)},
    {0, "##", "--calibration-samples", 'U', OFF(online.samples)},
    {0, "##", "--calibration-candidates", 'U', OFF(online.candidates)},
    {0, "##", "--calibration-max-trials", 'U', OFF(online.trials)},
    {0, "-x", "--xval", 'U', OFF(xval)},
    {0, "##", "--groups", 'S', OFF(groups)},
    {0, "##", "--fold-models", 'S', OFF(foldmodels)},
    {1, "##", "--me", 'B', OFF(maxent)},
    {1, "-m", "--model", 'S', OFF(model)},
    {1, "-l", "--label", 'B', OFF(label)},
    {1, "-c", "--check", 'B', OFF(check)},
    {1, "-s", "--score", 'B', OFF(outsc)},
    {1, "-p", "--post", 'B', OFF(lblpost)},
    {1, "-n", "--nbest", 'U', OFF(nbest)},
    {1, "##", "--force", 'B', OFF(force)},
    {1, "-t", "--nthread", 'U', OFF(nthread)},
    {1, "-j", "--jobsize", 'U', OFF(jobsize)},
    {1, "##", "--marginals", 'B', OFF(marginals)},
    {1, "##", "--constrain", 'S', OFF(constrain)},
    {1, "##", "--prob", 'B', OFF(prob)},
    {1, "##", "--explain", 'U', OFF(explain)},
    {1, "##", "--attributes", 'B', OFF(attributes)},
    {1, "##", "--confusion", 'B', OFF(confusion)},
    {1, "##", "--ignore", 'L', OFF(nignore)},
    {2, "-p", "--prec", 'U', OFF(prec)},
    {2, "##", "--all", 'B', OFF(all)},
    {3, "-m", "--model", 'S', OFF(model)},
    {3, "-c", "--compact", 'B', OFF(compact)},
    {3, "##", "--image", 'S', OFF(image)},
    {-1, NULL, NULL, 0, 0},
};

#undef OFF

// Printed as a format string with the program name as its one argument. The positional %1$s puts
// that name in every usage line, and a literal percent sign in the text would have to be doubled.
const char opt_helptext[] = "Global switchs:\n"
                            "\t-h | --help      display this help message\n"
                            "\t   | --version   display version information\n"
                            "\n"
                            "Train mode:\n"
                            "    %1$s train [options] [input data] [model file]\n"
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
                            "    %1$s label [options] [input data] [output data]\n"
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
                            "    %1$s dump [options] [input model] [output text]\n"
                            "\t-p | --prec     INT     set weights precision\n"
                            "\t   | --all              also output 0 weights\n"
                            "\n"
                            "Update mode\n"
                            "    %1$s update [options] [patch file] [output model]\n"
                            "\t-m | --model    FILE    model file to load\n"
                            "\t-c | --compact          compact model after training\n"
                            "\t   | --image    FILE    write a model image for labelling\n"
                            "\n"
                            "Train mode under mpirun\n"
                            "    mpirun -np N %1$s train --mpi [options] input model\n"
                            "\t   | --mpi              spread training over the processes\n"
                            "\n"
                            "Train mode, feature space\n"
                            "\t-f | --minfreq  INT     drop observations met in fewer positions\n"
                            "\t   | --pairs    STRING  features: 'all' pairs or 'seen' ones only\n";

// pname fills each %1$s of the help text.
void opt_help(const char *pname) {
	info(opt_helptext, pname);
}

// Reads an unsigned decimal as "%u" would (leading blanks, optional sign,
// trailing text ignored) but refuses what "%u" would wrap: a negative number
// or one beyond max.
bool opt_readuint(const char *str, uint64_t max, uint64_t *res) {
	// Scanning by hand keeps every check in one place: sscanf with "%u" would wrap "-1" to a large
	// value and gives no overflow test.
	const char *p = str;
	// These are the characters isspace accepts in the C locale: space, and tab through carriage
	// return.
	while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
		p++;
	bool neg = false;
	// One sign at most. The digit test that follows then refuses "+", "-", "--5" and the empty
	// string.
	if (*p == '+' || *p == '-')
		neg = *p++ == '-';
	// At least one digit is needed; trailing text after the digits is ignored, so "12abc" reads as
	// 12.
	if (*p < '0' || *p > '9')
		return false;
	uint64_t val = 0;
	// The test after each digit keeps val at or below max before the next multiplication, so val *
	// 10 + 9 cannot overflow 64 bits for the limits the callers pass. With max = UINT32_MAX,
	// "4294967296" fails on its last digit, while "0004294967295" passes.
	for (; *p >= '0' && *p <= '9'; p++) {
		val = val * 10 + static_cast<uint64_t>(*p - '0');
		if (val > max)
			return false;
	}
	// "-0" reads as 0, as it does with "%u"; any other negative number is refused.
	if (neg && val != 0)
		return false;
	*res = val;
	return true;
}

// The checks after the loop, in the order they run: the first that fails stops
// the run with its message. They run in every mode and pass with the defaults.
struct opt_check {
	// False when the options break the rule; msg goes to fatal as a "%s" argument, so it is
	// printed word for word.
	bool (*ok)(const opt_t &o);
	const char *msg;
};

// A lambda with no capture converts to the plain function pointer opt_check holds; expr sees the
// options under the name o.
#define OK(expr) [](const opt_t &o) -> bool { return expr; }

// Maxent is chosen either by --me or by the type name "maxent".
bool is_maxent(const opt_t &o) {
	return o.maxent || !strcmp(o.type, "maxent");
}

// Each real has a range test as well as a finiteness test. Where the range test is written with
// comparisons, as for stpdec in (0, 1], NaN fails it too, because every comparison with NaN is
// false. calibration-rate must exceed 1 because the upward calibration search multiplies the rate
// by it at each trial. xval 1 is refused, while 0 turns cross-validation off.
const opt_check opt_checks[] = {
    {OK(o.nthread != 0), "invalid value for <--thread>"},
    {OK(o.jobsize != 0), "invalid value for <--jobsize>"},
    {OK(o.rho1 >= 0.0), "invalid value for <--rho1>"},
    {OK(o.rho2 >= 0.0), "invalid value for <--rho2>"},
    {OK(o.lbfgs.histsz != 0), "invalid value for <--histsz>"},
    {OK(o.lbfgs.maxls != 0), "invalid value for <--maxls>"},
    // The convergence window is used as a modulus by the trainers.
    {OK(o.objwin != 0), "invalid value for <--objwin>"},
    {OK(o.sgdl1.eta0 > 0.0), "invalid value for <--eta0>"},
    {OK(o.sgdl1.alpha > 0.0), "invalid value for <--alpha>"},
    {OK(o.nbest != 0), "invalid value for <--nbest>"},
    {OK(!(is_maxent(o) && !strcmp(o.algo, "bcd"))), "BCD not supported for training maxent models"},
    {OK(!(!strcmp(o.type, "memm") && !strcmp(o.algo, "bcd"))),
     "BCD not supported for training MEMM models"},
    {OK(!(o.check && o.force)), "--check and --force cannot be used together"},
    {OK(!(o.marginals && o.force)), "--marginals cannot be used with --force"},
    {OK(!(o.attributes && o.pattern != NULL)), "--attributes cannot be used with --pattern"},
    {OK(o.check || !o.confusion), "--confusion can only be used with --check"},
    {OK(o.check || o.nignore == 0), "--ignore can only be used with --check"},
    {OK(o.xval != 1), "invalid value for <--xval>"},
    {OK(o.xval != 0 || o.groups == NULL), "--groups can only be used with -x"},
    {OK(o.xval != 0 || o.foldmodels == NULL), "--fold-models can only be used with -x"},
    {OK(o.xval == 0 || !o.mpi), "-x cannot be used with --mpi"},
    {OK(o.xval == 0 || o.output == NULL),
     "-x writes no model file: name a folder with --fold-models to keep the fold models"},
    // Reals that would turn every weight, step or stopping test into NaN or
    // infinity, or make a step grow when it should shrink.
    {OK(std::isfinite(o.rho1)), "invalid value for <--rho1>"},
    {OK(std::isfinite(o.rho2)), "invalid value for <--rho2>"},
    {OK(o.stopeps >= 0.0 && std::isfinite(o.stopeps)), "invalid value for <--stopeps>"},
    {OK(std::isfinite(o.sgdl1.eta0)), "invalid value for <--eta0>"},
    {OK(std::isfinite(o.sgdl1.alpha)), "invalid value for <--alpha>"},
    {OK(o.bcd.kappa > 0.0 && std::isfinite(o.bcd.kappa)), "invalid value for <--kappa>"},
    {OK(o.rprop.stpmin >= 0.0 && std::isfinite(o.rprop.stpmin)), "invalid value for <--stpmin>"},
    {OK(o.rprop.stpmax > 0.0 && o.rprop.stpmax >= o.rprop.stpmin && std::isfinite(o.rprop.stpmax)),
     "invalid value for <--stpmax>"},
    {OK(o.rprop.stpinc >= 1.0 && std::isfinite(o.rprop.stpinc)), "invalid value for <--stpinc>"},
    {OK(o.rprop.stpdec > 0.0 && o.rprop.stpdec <= 1.0), "invalid value for <--stpdec>"},
    // A double has at most 1074 digits after the point: more would only pad
    // the dump with zeros, at any length the user asks for.
    {OK(o.prec <= 1074), "invalid value for <--prec>"},
    {OK(!strcmp(o.pairs, "all") || !strcmp(o.pairs, "seen")), "invalid value for <--pairs>"},
    {OK(o.online.patype <= 2), "invalid value for <--pa-type>"},
    {OK(o.online.c > 0.0 && std::isfinite(o.online.c)), "invalid value for <--aggressiveness>"},
    {OK(o.online.errsens <= 1), "invalid value for <--error-sensitive>"},
    {OK(o.online.averaging <= 1), "invalid value for <--averaging>"},
    {OK(o.online.variance > 0.0 && std::isfinite(o.online.variance)), "invalid value for <--variance>"},
    {OK(o.online.gamma > 0.0 && std::isfinite(o.online.gamma)), "invalid value for <--gamma>"},
    {OK(o.online.eta > 0.0 && std::isfinite(o.online.eta)), "invalid value for <--calibration-eta>"},
    {OK(o.online.rate > 1.0 && std::isfinite(o.online.rate)), "invalid value for <--calibration-rate>"},
    {OK(o.online.samples != 0), "invalid value for <--calibration-samples>"},
    {OK(o.online.candidates != 0), "invalid value for <--calibration-candidates>"},
    {OK(o.online.trials != 0), "invalid value for <--calibration-max-trials>"},
};

#undef OK

} // namespace

// Reads argv into opt: the mode first, then positional arguments and switches in one pass, then
// the per-algorithm iteration limit, then the checks. Every error ends the run through fatal. The
// C locale object lives for the whole call, so that sscanf reads "0.5" with a point.
void opt_parse(int argc, char *argv[], opt_t *opt) {
	c_locale cloc;
	// With argc 0, argv[0] may be NULL, so the help falls back to a fixed program name.
	if (argc < 2) {
		opt_help(argc > 0 && argv[0] != NULL ? argv[0] : "tarvik");
		fatal("no mode specified");
	}
	const char *first = argv[1];
	// Help and version are recognised only as the first argument. Later on, "-h" is looked up in
	// the mode's table, which has no such row, so it is an unknown option.
	if (!strcmp(first, "-h") || !strcmp(first, "--help")) {
		opt_help(argv[0]);
		// Thrown rather than exiting at once, so callers unwind. Help ends with a failure status,
		// while --version ends with success.
		throw tarvik_exit(EXIT_FAILURE);
	}
	if (!strcmp(first, "--version")) {
		info("Tarvik v1.5.0\n");
		info("  Optimization mode:   %s\n", xvm_mode());
		throw tarvik_exit(EXIT_SUCCESS);
	}
	// Each mode has a full name and a one-letter short form; the names must match exactly, with
	// case.
	if (!strcmp(first, "t") || !strcmp(first, "train"))
		opt->mode = 0;
	else if (!strcmp(first, "l") || !strcmp(first, "label"))
		opt->mode = 1;
	else if (!strcmp(first, "d") || !strcmp(first, "dump"))
		opt->mode = 2;
	else if (!strcmp(first, "u") || !strcmp(first, "update"))
		opt->mode = 3;
	else
		fatal("unknown mode <%s>", first);
	// Positional arguments fill input, then output, in command-line order; a third one is fatal.
	opt->input = NULL;
	opt->output = NULL;
	opt->argc = argc;
	opt->argv = argv;
	// Starts after the mode word, at argv[2].
	for (int i = 2; i < argc; i++) {
		const char *arg = argv[i];
		// An argument counts as positional only when it does not start with '-'. A lone "-" is
		// therefore looked up as a switch and found to be unknown.
		if (arg[0] != '-') {
			if (opt->input == NULL)
				opt->input = arg;
			else if (opt->output == NULL)
				opt->output = arg;
			else
				fatal("too much input files on command line: '%s'", diag_cut(arg).c_str());
			continue;
		}
		// Only rows of the chosen mode can match, so a switch of another mode, such as --prec in
		// train mode, stops the run as unknown.
		const opt_row *row = opt_switch;
		for (; row->mode != -1; row++)
			if (row->mode == opt->mode &&
			    (!strcmp(arg, row->dshort) || !strcmp(arg, row->dlong)))
				break;
		if (row->mode == -1)
			fatal("unknown option '%s'", arg);
		// The address of the field in opt, found from the row's offset.
		char *field = reinterpret_cast<char *>(opt) + row->offset;
		// A bool switch can only be turned on; giving it twice changes nothing.
		if (row->kind == 'B') {
			*reinterpret_cast<bool *>(field) = true;
			continue;
		}
		// The value is always the next argument, even when it starts with '-'. So "--rho1 -1"
		// reads -1 as the value, which the rho1 check then refuses.
		if (i + 1 == argc)
			fatal("missing argument for switch '%s'", arg);
		const char *val = argv[++i];
		if (row->kind == 'L') {
			// Repeatable: counted here, read again from the command line by opt_list.
			(*reinterpret_cast<uint32_t *>(field))++;
		} else if (row->kind == 'S') {
			*reinterpret_cast<const char **>(field) = val;
		} else if (row->kind == 'U') {
			// The precision is the one signed field: keep it within its type.
			const uint64_t max =
			    row->offset == offsetof(opt_t, prec) ? INT32_MAX : UINT32_MAX;
			// "--nbest 5000000000" goes over UINT32_MAX and is refused. The same number for --prec
			// goes over INT32_MAX and is refused too, so the cast to int32_t never wraps.
			uint64_t num;
			if (!opt_readuint(val, max, &num))
				fatal("invalid value for switch '%s'", arg);
			if (row->offset == offsetof(opt_t, prec))
				*reinterpret_cast<int32_t *>(field) = static_cast<int32_t>(num);
			else
				*reinterpret_cast<uint32_t *>(field) = static_cast<uint32_t>(num);
		} else {
			// "%lf" also takes "inf", "nan" and hexadecimal, and ignores trailing text, so "0.5x"
			// reads as 0.5. Every real switch has a finiteness or range check in opt_checks that
			// refuses inf and NaN.
			double num;
			if (sscanf(val, "%lf", &num) != 1)
				fatal("invalid value for switch '%s'", arg);
			*reinterpret_cast<double *>(field) = num;
		}
	}
	// The online trainers make epochs, 100 of them by default (l2sgd: 1000).
	if (opt->maxiter == 0) {
		// Runs when -i is absent or given as 0, so an explicit "-i 0" also means the default for
		// the algorithm. Algorithms that are not online get 2147483647. "MIRA" must be written in
		// capitals to match.
		const char *algo = opt->algo;
		if (!strcmp(algo, "ap") || !strcmp(algo, "pa") || !strcmp(algo, "arow") || !strcmp(algo, "MIRA"))
			opt->maxiter = 100;
		else if (!strcmp(algo, "l2sgd"))
			opt->maxiter = 1000;
		else
			opt->maxiter = 2147483647;
	}
	// The checks run after maxiter has been filled in and in every mode, so the train-mode
	// settings are checked even when labelling.
	for (const opt_check &c : opt_checks)
		if (!c.ok(*opt))
			fatal("%s", c.msg);
}

// Collects, in command-line order, the values of the switch whose long name is dlong. At most n
// values are stored in vals, and the count stored is returned. It reads the argc and argv that
// opt_parse kept, so opt_parse must run first. A short form, where the switch has one, matches as
// well, because rows are found by either name.
uint32_t opt_list(const opt_t *opt, const char *dlong, const char **vals, uint32_t n) {
	uint32_t k = 0;
	for (int i = 2; i < opt->argc; i++) {
		const char *arg = opt->argv[i];
		if (arg[0] != '-')
			continue;
		const opt_row *row = opt_switch;
		for (; row->mode != -1; row++)
			if (row->mode == opt->mode &&
			    (!strcmp(arg, row->dshort) || !strcmp(arg, row->dlong)))
				break;
		// Bool switches and unknown arguments take no value. A switch with nothing after it has no
		// value to collect either.
		if (row->mode == -1 || row->kind == 'B' || i + 1 == opt->argc)
			continue;
		// The value is always skipped, so a value that starts with '-' is never taken for a
		// switch.
		i++;
		if (!strcmp(row->dlong, dlong) && k < n)
			vals[k++] = opt->argv[i];
	}
	return k;
}

// Copies the switches of the command line, each followed by its value if it takes one, leaving out
// positional arguments and any switch whose long name is in drop. drop is a list ended by NULL. At
// most n strings are written to args, and the number written is returned. Like opt_list, it relies
// on opt_parse having set argc and argv.
uint32_t opt_switches(const opt_t *opt, const char *const *drop, const char **args, uint32_t n) {
	uint32_t k = 0;
	for (int i = 2; i < opt->argc; i++) {
		const char *arg = opt->argv[i];
		if (arg[0] != '-')
			continue;
		const opt_row *row = opt_switch;
		for (; row->mode != -1; row++)
			if (row->mode == opt->mode &&
			    (!strcmp(arg, row->dshort) || !strcmp(arg, row->dlong)))
				break;
		// Counts the value as consumed under the same rule as opt_parse, so the scan stays in step
		// with the parse.
		const bool value = row->mode != -1 && row->kind != 'B' && i + 1 < opt->argc;
		// Starts false for an argument found in no row, so the drop loop never compares the NULL
		// name of the end row.
		bool keep = row->mode != -1;
		for (const char *const *d = drop; keep && *d != NULL; d++)
			keep = strcmp(row->dlong, *d) != 0;
		if (keep && k < n)
			args[k++] = arg;
		if (value) {
			// The value is stepped over even when its switch is dropped, so it never turns up on
			// its own.
			i++;
			if (keep && k < n)
				args[k++] = opt->argv[i];
		}
	}
	return k;
}
