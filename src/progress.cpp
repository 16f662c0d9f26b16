// Training progress: one line per iteration, the stopping window over recent error rates, and
// a clean stop on the first interrupt.
#include "progress.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/time.h>

#include <cmath>
#include <exception>
#include <string>

#include "decoder.h"

namespace {

// A number of the log: JSON has no NaN nor infinity, and no negative objective is known.
std::string uit_num(double v, bool known = true) {
	if (!known || !std::isfinite(v))
		return "null";
	char buf[32];
	snprintf(buf, sizeof(buf), "%.17g", v);
	return buf;
}

std::string uit_jsonstr(const char *s) {
	std::string r = "\"";
	for (; *s != '\0'; s++) {
		const unsigned char c = (unsigned char)*s;
		if (c == '"' || c == '\\') {
			r += '\\';
			r += (char)c;
		} else if (c < 0x20) {
			char buf[8];
			snprintf(buf, sizeof(buf), "\\u%04x", c);
			r += buf;
		} else {
			r += (char)c;
		}
	}
	return r + "\"";
}

// One line of the log, flushed so that a reader follows training as it goes. A failed
// write costs no training: it is kept for the end of the run.
void uit_logline(uit_run_t *run, const std::string &line) {
	if (run->log == nullptr)
		return;
	errno = 0;
	if ((fputs(line.c_str(), run->log) < 0 || fputc('\n', run->log) == EOF ||
	     fflush(run->log) != 0) &&
	    run->logerr == 0)
		run->logerr = errno != 0 ? errno : EIO;
}

// The progress state the record may still hold, released.
void uit_release(uit_run_t *run) {
	if (run->log != nullptr && fclose(run->log) != 0 && run->logerr == 0)
		run->logerr = errno != 0 ? errno : EIO;
	run->log = nullptr;
	xfree(run->werr);
	run->werr = nullptr;
	xfree(run->best);
	run->best = nullptr;
	run->bestit = 0;
}

double uit_secs(const tms_t &tv) {
	return tv.tv_sec + tv.tv_usec * 1e-6;
}

} // namespace

iol_outfile uit_createstate(const char *path) {
	if (path == nullptr)
		return nullptr;
	iol_outfile f(iol_create(path));
	if (!f) {
		const int errnum = errno;
		warning("failed to open output state file %s: %s; the model will still be saved", path,
		        strerror(errnum));
		errno = errnum;
		try {
			pfatal_file(path, "failed to open output state file");
		} catch (const tarvik_error &err) {
			iol_keepfailed(err);
		}
	}
	return f;
}

extern "C" {

void uit_sethook(uit_run_t *run, uit_hook_t hook, void *ud) {
	run->hook = hook;
	run->hookud = ud;
}

void uit_setup(mdl_t *mdl, uit_run_t *run) {
	// A run that was not cleaned up must not leak its state.
	uit_release(run);
	run->why[0] = '\0';
	run->iters = 0;
	run->total = 0.0;
	gettimeofday(&run->timer, nullptr);
	if (mdl->opt->stopwin != 0)
		run->werr = (double *)xmalloc(xmul(mdl->opt->stopwin, sizeof(double)));
	run->wcnt = 0;
	run->wpos = 0;
	if (mdl->opt->log != nullptr) {
		// Written in place, not through a temporary file: it is read while training runs.
		run->log = fopen(mdl->opt->log, "w");
		if (run->log == nullptr)
			pfatal("cannot open log file %s", mdl->opt->log);
	}
	run->logerr = 0;
}

void uit_stopped(uit_run_t *run, const char *reason, ...) {
	if (run->why[0] != '\0')
		return;
	c_locale cloc;
	va_list args;
	va_start(args, reason);
	vsnprintf(run->why, sizeof(run->why), reason, args);
	va_end(args);
}

void uit_cleanup(mdl_t *mdl, uit_run_t *run) {
	uit_stopped(run, run->stop ? "interrupted by the user" : "maximum iterations");
	// Training that ends by an error has its own last word.
	const bool ok = std::uncaught_exceptions() == 0;
	if (ok)
		info("* Stopped: %s\n", run->why);
	std::string last = "{\"stopped\": " + uit_jsonstr(run->why);
	if (ok && mdl->opt->keepbest && run->bestit != 0) {
		memcpy(mdl->theta, run->best, mdl->nftr * sizeof(double));
		info("* Kept iteration %u, of development error %.2f%%\n", run->bestit, run->beste);
		last += ", \"kept_iteration\": " + std::to_string(run->bestit);
	}
	// A run stopped before its first iteration ended is an error too.
	if (ok && !uit_early(run))
		uit_logline(run, last + "}");
	uit_release(run);
	// The model is still saved; the run then fails.
	if (ok && run->logerr != 0 && mdl->opt->log != nullptr) {
		errno = run->logerr;
		try {
			pfatal_file(mdl->opt->log, "cannot write to file");
		} catch (const tarvik_error &err) {
			iol_keepfailed(err);
		}
	}
}

dat_t *uit_evaldat(const uit_run_t *run) {
	return run->devel != nullptr ? run->devel : run->train;
}

bool uit_progress(mdl_t *mdl, uit_run_t *run, uint32_t it, double obj) {
	const uint64_t act = uit_active(mdl);
	double te, se;
	tag_eval(mdl, uit_evaldat(run), &te, &se);
	return uit_report(mdl, run, it, obj, te, se, act);
}

uint64_t uit_active(const mdl_t *mdl) {
	uint64_t act = 0;
	bool finite = true;
	for (uint64_t f = 0; f < mdl->nftr; f++) {
		act += mdl->theta[f] != 0.0;
		finite &= std::isfinite(mdl->theta[f]);
	}
	if (!finite)
		fatal("training diverged: the weights are not finite");
	return act;
}

bool uit_early(const uit_run_t *run) {
	return run->stop && run->iters == 0;
}

bool uit_report(mdl_t *mdl, uit_run_t *run, uint32_t it, double obj, double te, double se,
                uint64_t act) {
	run->iters++;
	tms_t now;
	gettimeofday(&now, nullptr);
	const double tm = uit_secs(now) - uit_secs(run->timer);
	run->total += tm;
	run->timer = now;
	// Negative stands for not computed; NaN or infinity for weights that ran off.
	if (!std::isfinite(obj))
		fatal("training diverged: the objective is not finite");
	info("  [%4u]", it);
	if (obj >= 0.0)
		info(" obj=%-10.2f", obj);
	else
		info(" obj=NA");
	info(" act=%-8llu", (unsigned long long)act);
	info(" err=%5.2f%%/%5.2f%%", te, se);
	info(" time=%.2fs/%.2fs", tm, run->total);
	info("\n");
	// The first iteration of lowest development error.
	if (mdl->opt->keepbest && (run->bestit == 0 || te < run->beste)) {
		if (run->best == nullptr)
			run->best = (double *)xmalloc(xmul(mdl->nftr, sizeof(double)));
		memcpy(run->best, mdl->theta, mdl->nftr * sizeof(double));
		run->bestit = it;
		run->beste = te;
	}
	const bool dev = run->devel != nullptr;
	uit_logline(run, "{\"iteration\": " + std::to_string(it) + ", \"objective\": " +
	                     uit_num(obj, obj >= 0.0) + ", \"train_error\": " + uit_num(te, !dev) +
	                     ", \"dev_error\": " + uit_num(te, dev) +
	                     ", \"active\": " + std::to_string(act) + ", \"seconds\": " +
	                     uit_num(tm) + "}");
	bool res = true;
	const uint32_t W = mdl->opt->stopwin;
	if (W != 0) {
		run->werr[run->wpos] = te;
		run->wpos = (run->wpos + 1) % W;
		run->wcnt++;
		if (run->wcnt >= W) {
			double emin = 200.0, emax = -100.0;
			for (uint32_t i = 0; i < W; i++) {
				if (!(run->werr[i] > emin))
					emin = run->werr[i];
				if (run->werr[i] > emax)
					emax = run->werr[i];
			}
			if (mdl->opt->stopeps > emax - emin) {
				res = false;
				if (!run->stop)
					uit_stopped(run, "error window (spread %.4f < %g)", emax - emin,
					            mdl->opt->stopeps);
			}
		}
	}
	if (run->hook != nullptr) {
		const uit_iter_t iter = {it, obj, act, te, se, tm, run->total};
		if (!run->hook(run->hookud, &iter) && !run->stop) {
			res = false;
			uit_stopped(run, "stopped by the host");
		}
	}
	if (run->stop) {
		uit_stopped(run, "interrupted by the user");
		return false;
	}
	return res;
}

} // extern "C"
