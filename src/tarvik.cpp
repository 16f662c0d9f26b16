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
#include "trainrun.h"
#include "xval.h"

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

// A model image truncated under the command faults on its next read: that is told, and
// the unfinished outputs removed, instead of a bare SIGBUS. Any other fault goes back to
// its usual course, which the faulting instruction meets again on return.
void cmd_onbus(int sig, siginfo_t *si, void *) {
	const char *name = si != nullptr ? img_faulted(si->si_addr) : nullptr;
	if (name == nullptr) {
		iol_sigreset(sig);
		return;
	}
	iol_droplive();
	const char head[] = "error: the model image changed while in use\n  at ";
	if (write(STDERR_FILENO, head, sizeof(head) - 1) < 0 ||
	    write(STDERR_FILENO, name, strlen(name)) < 0 || write(STDERR_FILENO, "\n", 1) < 0) {
	}
	_exit(EXIT_FAILURE);
}

void cmd_takebus() {
	struct sigaction sa = {};
	sa.sa_sigaction = cmd_onbus;
	sa.sa_flags = SA_SIGINFO;
	sigemptyset(&sa.sa_mask);
	if (sigaction(SIGBUS, &sa, nullptr) != 0)
		warning("failed to set signal handler, no message for a changed model image");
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
	cmd_takebus();
	// A cross-validation has no model to save on an interrupt: it ends as any program.
	if (opt.mode == 0 && opt.xval == 0)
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
		if (opt.xval != 0)
			xvl_run(&opt, io_iol);
		else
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
	// The optimizer state, once the model is in place.
	if (!iol_placedeferred())
		iol_setfailed(errno);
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
	info("* Load model\n");
	mdl_load(mdl);
	// Every weight is read: those of an image are checked on the way.
	img_checkweights(mdl);
	info("* Dump model\n");
	mdl_dump(mdl, mdl->opt->prec, mdl->opt->all, iol);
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
		trn_save(mdl, iol);
		return;
	}
	if (opt->input != NULL)
		patch(mdl, iol);
	trn_compact(mdl);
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
