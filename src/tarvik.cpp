// Command driver: entry point, channels, and the dump and update modes.
#include "tarvik.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <new>
#include <string>

#include "dist.h"
#include "image.h"
#include "label.h"
#include "model.h"
#include "modelfile.h"
#include "options.h"
#include "quark.h"
#include "reader.h"
#include "tools.h"

namespace {

// The failures to open the command's input and output files, named by what the files hold
// in each mode (train, label, dump, update).
const char *const in_failed[] = {"cannot open input data file", "cannot open input data file",
                                 "cannot open model file", "cannot open patch file"};
const char *const out_failed[] = {"cannot open output model file", "cannot open output data file",
                                  "cannot open output data file", "cannot open output model file"};

iol_t *create_iol(const opt_t *opt) {
	FILE *in = stdin, *out = stdout;
	if (opt->input != NULL) {
		in = fopen(opt->input, "r");
		if (in == NULL)
			pfatal_file(opt->input, in_failed[opt->mode]);
	}
	// Of the processes of a spread run, only rank 0 writes the model.
	if (dst_rank() != 0) {
		out = NULL;
	} else if (opt->output != NULL) {
		out = iol_create(opt->output);
		if (out == NULL)
			pfatal_file(opt->output, out_failed[opt->mode]);
	}
	iol_t *iol = iol_new(in, out);
	iol_setname(iol, opt->input != NULL ? opt->input : "<stdin>");
	return iol;
}

iol_t *create_model_iol(const opt_t *opt) {
	if (opt->model == NULL)
		fatal("you must specify a model");
	FILE *file = fopen(opt->model, "r");
	if (file == NULL)
		pfatal_file(opt->model, "cannot open model file");
	iol_t *iol = iol_new(file, NULL);
	iol_setname(iol, opt->model);
	return iol;
}

void close_iol(iol_t *iol, const opt_t *opt) {
	if (iol->in != NULL)
		fclose((FILE *)iol->in);
	if (iol->out != NULL && !iol_commit((FILE *)iol->out))
		pfatal_file(opt->output != NULL ? opt->output : "<stdout>", "cannot write to file");
}

// Splits a patch line in place into at most four white-space separated fields.
int split_fields(char *line, char *fld[4]) {
	int n = 0;
	char *p = line;
	while (n < 4) {
		while (*p != '\0' && isspace((unsigned char)*p))
			p++;
		if (*p == '\0')
			break;
		fld[n++] = p;
		while (*p != '\0' && !isspace((unsigned char)*p))
			p++;
		if (*p == '\0')
			break;
		*p++ = '\0';
	}
	return n;
}

// The command's training run, which its interrupt handler stops.
uit_run_t cmd_run{};
// The signals the command was started with ignored: outside training they stay so.
bool cmd_ignored[NSIG];

// While the trainer runs, the first interrupt (or, on a rank of a spread run, termination
// request: mpirun turns an interrupt into one to every rank, and passes SIGUSR1 on as it
// is) stops it cleanly; the signal then goes back to its usual course, so that a second
// one ends the process and removes unfinished outputs. Outside training it takes that
// course at once.
void cmd_onsignal(int sig) {
	const int saved = errno;
	if (cmd_run.active) {
		iol_sigreset(sig);
		cmd_run.stop = true;
	} else if (!cmd_ignored[sig]) {
		iol_sigreset(sig);
		raise(sig);
	}
	errno = saved;
}

void cmd_takesignals() {
	bool ok = true;
	for (int sig : {SIGINT, SIGTERM, SIGUSR1}) {
		if (sig != SIGINT && !dst_joined())
			continue;
		struct sigaction old, sa = {};
		sa.sa_handler = cmd_onsignal;
		sa.sa_flags = SA_RESTART;
		sigemptyset(&sa.sa_mask);
		ok = sigaction(sig, nullptr, &old) == 0 && ok;
		cmd_ignored[sig] = old.sa_handler == SIG_IGN;
		ok = sigaction(sig, &sa, nullptr) == 0 && ok;
	}
	if (!ok)
		warning("failed to set signal handler, no clean early stop");
}

} // namespace

extern "C" {

static int run(int argc, char *argv[]) {
	opt_t opt = opt_defaults;
	opt_parse(argc, argv, &opt);
	if (opt.mpi)
		dst_start();
	// Before any output exists, and before training takes over the interrupt.
	iol_sigarm();
	if (opt.mode == 0)
		cmd_takesignals();
	// Records are released however the run ends; streams are closed only by a
	// run that succeeds, as the process ends anyway on failure.
	iol_ptr io(create_iol(&opt));
	iol_ptr model_io;
	if (opt.mode != 2 && (opt.mode == 1 || opt.mode == 3 || opt.model != NULL))
		model_io.reset(create_model_iol(&opt));
	iol_t *io_iol = io.get();
	iol_t *model_iol = opt.mode == 2 ? io_iol : model_io.get();
	// A damaged model file is shown on the standard output before its error.
	if (model_iol != NULL)
		model_iol->dump = stdout;
	rdr_ptr rdr(rdr_new(model_iol, opt.maxent));
	// The reader now owns its model channel, which dump mode shares with the data.
	(opt.mode == 2 ? io : model_io).release();
	mdl_ptr mdl(mdl_new(rdr.get()));
	rdr.release();
	mdl->opt = &opt;
	switch (opt.mode) {
	case 0:
		dotrain(mdl.get(), io_iol, &cmd_run);
		break;
	case 1:
		dolabel(mdl.get(), io_iol);
		break;
	case 2:
		dodump(mdl.get(), io_iol);
		break;
	case 3:
		doupdt(mdl.get(), io_iol);
		break;
	}
	close_iol(io_iol, &opt);
	// A failure that was kept until the output above was in place.
	iol_raisefailed();
	// Only once every write has succeeded.
	if (opt.mode != 2)
		info("* Done\n");
	if (model_iol != io_iol && model_iol != NULL)
		fclose((FILE *)model_iol->in);
	dst_finish();
	return 0;
}

int main(int argc, char *argv[]) {
	try {
		return run(argc, argv);
	} catch (const tarvik_exit &e) {
		return e.status;
	} catch (const tarvik_error &e) {
		// In one write: the processes of a spread run share the stream, and the run is
		// ended right after.
		const std::string msg = "error: " + e.text + "\n";
		fwrite(msg.data(), 1, msg.size(), stderr);
		fflush(stderr);
	} catch (const std::bad_alloc &) {
		fprintf(stderr, "error: out of memory\n");
	} catch (const std::length_error &) {
		fprintf(stderr, "error: out of memory\n");
	}
	return EXIT_FAILURE;
}

void dodump(mdl_t *mdl, iol_t *iol) {
	// Also for a host's print_cb, which formats the weights on this thread.
	c_locale cloc;
	info("* Load model\n");
	mdl_load(mdl);
	// Every weight is read: those of an image are checked on the way.
	img_checkweights(mdl);
	info("* Dump model\n");
	char fmt[32];
	snprintf(fmt, sizeof(fmt), "%%.%df\n", mdl->opt->prec);
	const rdr_t *rdr = mdl->reader;
	const uint32_t Y = mdl->nlbl;
	const bool all = mdl->opt->all;
	// A formatting failure (no memory for a long number) leaves no mark on the
	// stream, so every write is checked here.
	auto weight = [&](const char *k, const char *yp, const char *y, double v) {
		if (iol->print_cb(iol->out, "%s\t%s\t%s\t", k, yp, y) < 0 ||
		    iol->print_cb(iol->out, fmt, v) < 0)
			pfatal("cannot write to file");
	};
	for (uint64_t o = 0; o < mdl->nobs; o++) {
		const char *key = qrk_id2str(rdr->obs, o);
		bool any = false;
		if (mdl->kind[o] & 1) {
			const double *w = mdl->theta + mdl->uoff[o];
			for (uint32_t y = 0; y < Y; y++) {
				if (!all && w[y] == 0.0)
					continue;
				weight(key, "#", qrk_id2str(rdr->lbl, y), w[y]);
				any = true;
			}
		}
		if (mdl->kind[o] & 2) {
			// w[yp * Y + y], previous label outer.
			const double *w = mdl->theta + mdl->boff[o];
			for (uint32_t yp = 0; yp < Y; yp++) {
				const char *lp = qrk_id2str(rdr->lbl, yp);
				for (uint32_t y = 0; y < Y; y++) {
					const double v = w[(uint64_t)yp * Y + y];
					if (!all && v == 0.0)
						continue;
					weight(key, lp, qrk_id2str(rdr->lbl, y), v);
					any = true;
				}
			}
		}
		if (any && iol->print_cb(iol->out, "\n") < 0)
			pfatal("cannot write to file");
	}
}

// Compaction when asked for, with what it removed.
static void compact(mdl_t *mdl) {
	if (!mdl->opt->compact)
		return;
	const uint64_t O = mdl->nobs, F = mdl->nftr;
	info("* Compacting the model\n");
	mdl_compact(mdl);
	info("    %8llu observations removed\n", (unsigned long long)(O - mdl->nobs));
	info("    %8llu features removed\n", (unsigned long long)(F - mdl->nftr));
}

// The common end of train and update modes: optional compaction, then the model written
// to the data channel.
static void compact_and_save(mdl_t *mdl, iol_t *iol) {
	compact(mdl);
	info("* Save the model\n");
	mdl_save(mdl, iol);
}

// Patch lines from iol set weights of the model.
static void patch(mdl_t *mdl, iol_t *iol) {
	const rdr_t *rdr = mdl->reader;
	const uint64_t Y = mdl->nlbl;
	int nline = 0;
	for (;;) {
		xstr_ptr hold(iol_readline(iol));
		char *line = hold.get();
		if (line == NULL)
			break;
		nline++;
		char *fld[4];
		const int n = split_fields(line, fld);
		if (n == 0)
			continue;
		if (n < 4)
			iol_fatal(iol, "invalid line at %d", nline);
		const uint64_t obs = qrk_str2id(rdr->obs, fld[0]);
		if (obs == QRK_NONE)
			iol_fatal(iol, "bad on observation on line %d", nline);
		const bool uni = strcmp(fld[1], "#") == 0;
		uint64_t yp = 0;
		if (!uni) {
			yp = qrk_str2id(rdr->lbl, fld[1]);
			if (yp == QRK_NONE)
				iol_fatal(iol, "bad label <%s> line %d", diag_cut(fld[1]).c_str(), nline);
		}
		const uint64_t y = qrk_str2id(rdr->lbl, fld[2]);
		if (y == QRK_NONE)
			iol_fatal(iol, "bad label <%s> line %d", diag_cut(fld[2]).c_str(), nline);
		double w;
		if (!mdl_readweight(fld[3], &w))
			iol_fatal(iol, "bad weight on line %d", nline);
		// An observation lacking the block named by the line has no weight to set here.
		if (!(mdl->kind[obs] & (uni ? 1 : 2)))
			iol_fatal(iol, "bad weight kind on line %d", nline);
		if (uni)
			mdl->theta[mdl->uoff[obs] + y] = w;
		else
			mdl->theta[mdl->boff[obs] + yp * Y + y] = w;
	}
}

// With --image the patch is read only from a file named on the command line, and the
// text model written only to one: the image is the output.
void doupdt(mdl_t *mdl, iol_t *iol) {
	c_locale cloc;
	const opt_t *opt = mdl->opt;
	info("* Load model\n");
	mdl_load(mdl);
	// A mapped image is read only.
	img_own(mdl);
	info("* Update model\n");
	if (opt->image == NULL) {
		patch(mdl, iol);
		compact_and_save(mdl, iol);
		return;
	}
	if (opt->input != NULL)
		patch(mdl, iol);
	compact(mdl);
	if (opt->output != NULL) {
		info("* Save the model\n");
		mdl_save(mdl, iol);
	}
	info("* Write the model image\n");
	iol_outfile out(iol_create(opt->image));
	if (out == nullptr)
		pfatal_file(opt->image, "cannot open output image file");
	if (!img_save(mdl, out.get()) || !iol_commit(out.release()))
		pfatal_file(opt->image, "cannot write to file");
}

} // extern "C"

// ---- Train mode ----------------------------------------------------------

#include "bcd.h"
#include "progress.h"
#include "sgdl1.h"
#include "space.h"
#include "trainrun.h"


namespace {

// Position is the model type code.
const char *const typ_lst[] = {"maxent", "memm", "crf"};

struct trn_s {
	const char *name;
	void (*train)(mdl_t *mdl, uit_run_t *run);
};
// The rprop variants share one trainer, which reads the name itself.
const trn_s trn_lst[] = {
    {"l-bfgs", trn_lbfgs}, {"sgd-l1", trn_sgdl1}, {"bcd", trn_bcd},
    {"rprop", trn_rprop},  {"rprop+", trn_rprop}, {"rprop-", trn_rprop},
};

// The sum over the ranks of a spread run, none without one.
spc_sum_t dst_parts() {
	return dst_joined() ? dst_sum : nullptr;
}

// Bytes of the vectors the trainer and its gradient workers allocate for n kept features,
// and of the feature space.
uint64_t train_bytes(const mdl_t *mdl, void (*train)(mdl_t *, uit_run_t *), uint64_t n) {
	uint64_t bytes = trn_workbytes(mdl, n);
	// These two keep dense vectors: the per-sequence gradient and the penalty owed.
	if (train == trn_sgdl1)
		bytes = xadd(bytes, xmul(xmul(mdl->nftr, sizeof(double)), 2));
	if (mdl->space != nullptr)
		bytes = xadd(bytes, xadd(xmul(xadd(xmul(mdl->nobs, 2), 1), sizeof(uint64_t)),
		                         xmul(n, sizeof(uint32_t))));
	return bytes;
}

} // namespace

void dotrain(mdl_t *mdl, iol_t *iol, uit_run_t *run) {
	// The progress lines, stopping reasons, logs and states of the run.
	c_locale cloc;
	const opt_t *opt = mdl->opt;
	if (strcmp(opt->type, "list") == 0) {
		info("Available types of models:\n");
		for (const char *name : typ_lst)
			info("\t%s\n", name);
		dst_finish();
		throw tarvik_exit(0);
	}
	if (strcmp(opt->algo, "list") == 0) {
		info("Available training algorithms:\n");
		for (const trn_s &trn : trn_lst)
			info("\t%s\n", trn.name);
		dst_finish();
		throw tarvik_exit(0);
	}
	const uint32_t ntyp = sizeof(typ_lst) / sizeof(typ_lst[0]);
	uint32_t typ = 0;
	while (typ < ntyp && strcmp(opt->type, typ_lst[typ]) != 0)
		typ++;
	if (typ == ntyp)
		fatal("unknown model type '%s'", opt->type);
	mdl->type = typ;
	const trn_s *trn = nullptr;
	for (const trn_s &t : trn_lst)
		if (strcmp(opt->algo, t.name) == 0) {
			trn = &t;
			break;
		}
	if (trn == nullptr)
		fatal("unknown algorithm '%s'", opt->algo);
	if (opt->keepbest && opt->devel == NULL)
		fatal("--keep-best needs a development set (--devel)");
	if (opt->mpi) {
		// These trainers update the weights after each sequence.
		if (trn->train == trn_sgdl1 || trn->train == trn_bcd)
			fatal("--mpi: algorithm '%s' is sequential, use l-bfgs or rprop", opt->algo);
		if (opt->input == NULL)
			fatal("--mpi: the training data must be read from a file");
	}
	rdr_t *rdr = mdl->reader;
	rdr->attrs = opt->attributes;
	if (opt->model != NULL) {
		info("* Load previous model\n");
		mdl_load(mdl);
		// Training changes the model: an image is copied out of its file.
		img_own(mdl);
	}
	// The observations of a preloaded model have weights already: the cut-off spares them.
	const uint64_t nprev = mdl->nobs;
	if (opt->pattern != NULL) {
		info("* Load patterns\n");
		file_ptr file(fopen(opt->pattern, "r"));
		if (file == nullptr)
			pfatal_file(opt->pattern, "cannot open pattern file");
		iol_ptr pio(iol_new(file.get(), NULL));
		iol_setname(pio.get(), opt->pattern);
		rdr_loadpat(rdr, pio.get());
		qrk_lock(rdr->obs, false);
	}
	info("* Load training data\n");
	// A preloaded model locks its labels, and a label it does not know would
	// read as LBL_NONE and index past its weights. Read with the labels open
	// so that such a label gets an identifier, and its name, then refuse it.
	const uint64_t nknown = qrk_count(rdr->lbl);
	const bool lbllock = qrk_lock(rdr->lbl, false);
	// The data sets of the run, which lends them to the trainer.
	dat_ptr train, devel;
	try {
		// Each process of a spread run reads its own part of the file.
		if (opt->mpi)
			train.reset(dst_readdat(rdr, (FILE *)iol->in, opt->input, true, true));
		else
			train.reset(rdr_readdat(rdr, iol, true));
	} catch (const tarvik_error &e) {
		// Column data read without patterns fails on its first token.
		if (rdr->npats == 0 && e.text.rfind("invalid feature: ", 0) == 0)
			fatal_rethrow_hint(e, opt->pattern == NULL
			                          ? "no pattern file given (-p), so every column is "
			                            "read as a raw feature"
			                          : "no pattern in the pattern file (-p), so every "
			                            "column is read as a raw feature");
		throw;
	}
	qrk_lock(rdr->lbl, true);
	qrk_lock(rdr->obs, true);
	const uint64_t ntrain = dst_total(train ? train->nseq : 0);
	if (ntrain == 0)
		fatal("no train data loaded");
	if (lbllock && qrk_count(rdr->lbl) > nknown)
		fatal("unknown label '%s' in training data", diag_cut(qrk_id2str(rdr->lbl, nknown)).c_str());
	// Before the development data are read, which then ignore the dropped observations.
	const uint64_t nrare = opt->minfreq > 1 ? spc_cutoff(rdr, train.get(), nprev, opt->minfreq, dst_parts()) : 0;
	if (opt->devel != NULL) {
		info("* Load development data\n");
		file_ptr file(fopen(opt->devel, "r"));
		if (file == nullptr)
			pfatal_file(opt->devel, "cannot open development file");
		if (opt->mpi) {
			devel.reset(dst_readdat(rdr, file.get(), opt->devel, true, false));
			// A process whose part is empty still evaluates on development data.
			if (dst_total(devel->nseq) == 0)
				devel.reset();
		} else {
			iol_ptr dio(iol_new(file.get(), NULL));
			iol_setname(dio.get(), opt->devel);
			devel.reset(rdr_readdat(rdr, dio.get(), true));
		}
	}
	if (mdl->theta == NULL)
		info("* Initialize the model\n");
	else
		info("* Resync the model\n");
	mdl_sync(mdl);
	info("* Summary\n");
	info("    nb train:    %llu\n", (unsigned long long)ntrain);
	if (opt->devel != NULL)
		info("    nb devel:    %llu\n",
		     (unsigned long long)dst_total(devel ? devel->nseq : 0));
	info("    nb labels:   %u\n", mdl->nlbl);
	info("    nb blocks:   %llu\n", (unsigned long long)mdl->nobs);
	info("    nb features: %llu\n", (unsigned long long)mdl->nftr);
	if (strcmp(opt->pairs, "seen") == 0) {
		mdl->space = spc_seen(mdl, train.get(), dst_parts());
		// A preloaded model's weights on pairs the data do not have are dropped too.
		spc_clear(mdl->space, mdl);
	}
	const uint64_t nkept = mdl->space != nullptr ? mdl->space->n : mdl->nftr;
	if (opt->minfreq > 1)
		info("    nb rare:     %llu\n", (unsigned long long)nrare);
	info("    nb kept:     %llu\n", (unsigned long long)nkept);
	// What training adds to the weights and the index already held: a model that cannot
	// fit is refused before any of it is touched (junk read as data can make tens of
	// millions of features).
	uint64_t need = train_bytes(mdl, trn->train, nkept);
	// --keep-best holds a copy of the weights.
	if (opt->keepbest)
		need = xadd(need, xmul(mdl->nftr, sizeof(double)));
	const uint64_t held = xadd(xmul(mdl->nftr, sizeof(double)), xmul(mdl->nobs, 17));
	info("    train mem:   %.1f MB\n", (double)xadd(need, held) / 1e6);
	xneed(xadd(need, xmul(mdl->nftr, sizeof(double))));
	info("* Train the model with %s\n", opt->algo);
	// Only rank 0 writes the optimizer state and the log.
	opt_t own = *opt;
	if (dst_rank() != 0) {
		own.sstate = NULL;
		own.log = NULL;
	}
	mdl->opt = &own;
	uit_run_t alone{};
	if (run == NULL)
		run = &alone;
	// A rank of a spread run acts on a stop request only once the sums have told every rank
	// of it, so that all stop after the same evaluation.
	uit_run_t agreed{};
	uit_run_t *seen = dst_joined() ? &agreed : run;
	// The hook of the owner's run watches the one the trainer sees.
	agreed.hook = run->hook;
	agreed.hookud = run->hookud;
	seen->train = train.get();
	seen->devel = devel.get();
	{
		// A host that catches a trainer's error gets a vocabulary it can look up at once.
		struct uit_guard {
			mdl_t *mdl;
			const opt_t *opt;
			uit_run_t *run;
			uit_run_t *seen;
			~uit_guard() {
				run->active = false;
				dst_cleanup();
				uit_cleanup(mdl, seen);
				// The data sets go with this call.
				seen->train = nullptr;
				seen->devel = nullptr;
				mdl->opt = opt;
				try {
					qrk_unpack(mdl->reader->obs);
				} catch (const tarvik_error &) {
					// Left packed: its first lookup tries again.
				}
			}
		} guard{mdl, opt, run, seen};
		// Training only reads identifiers: the vocabulary's lookup structures give their
		// room to the optimizer's vectors.
		qrk_pack(rdr->obs);
		uit_setup(mdl, seen);
		dst_setup(run, &agreed);
		run->active = true;
		trn->train(mdl, seen);
	}
	if (uit_early(seen))
		fatal("interrupted before the first iteration ended: no model written");
	dst_verify(mdl, train.get());
	if (dst_rank() == 0)
		compact_and_save(mdl, iol);
}
