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
#include <vector>

#include "decoder.h"

namespace {

// The run being watched, from uit_setup to uit_cleanup.
uit_run_t *uit_run = nullptr;

// Why this run stops, empty until a reason is given.
char uit_why[256];
// Iterations reported since uit_setup.
uint32_t uit_iters = 0;

bool uit_stopping() {
	return uit_run != nullptr && uit_run->stop.load();
}

// --keep-best: the weights of the iteration of lowest development error so far, that
// iteration (0 for none yet) and its error.
std::vector<double> uit_best;
uint32_t uit_bestit = 0;
double uit_beste = 0.0;
// --log: the open log, NULL for none.
FILE *uit_log = nullptr;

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

// One line of the log, flushed so that a reader follows training as it goes.
void uit_logline(const std::string &line) {
	if (uit_log == nullptr)
		return;
	fputs(line.c_str(), uit_log);
	fputc('\n', uit_log);
	fflush(uit_log);
}

thread_local uit_hook_t uit_hook = nullptr;
thread_local void *uit_hookud = nullptr;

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

void uit_sethook(uit_hook_t hook, void *ud) {
	uit_hook = hook;
	uit_hookud = ud;
}

void uit_setup(mdl_t *mdl, uit_run_t *run) {
	uit_run = run;
	uit_why[0] = '\0';
	uit_iters = 0;
	gettimeofday(&mdl->timer, nullptr);
	// A run that was not cleaned up must not leak its window.
	xfree(mdl->werr);
	mdl->werr = nullptr;
	if (mdl->opt->stopwin != 0)
		mdl->werr = (double *)xmalloc(xmul(mdl->opt->stopwin, sizeof(double)));
	mdl->wcnt = 0;
	mdl->wpos = 0;
	uit_best.clear();
	uit_bestit = 0;
	if (uit_log != nullptr)
		fclose(uit_log);
	uit_log = nullptr;
	if (mdl->opt->log != nullptr) {
		// Written in place, not through a temporary file: it is read while training runs.
		uit_log = fopen(mdl->opt->log, "w");
		if (uit_log == nullptr)
			pfatal("cannot open log file %s", mdl->opt->log);
	}
}

void uit_stopped(const char *reason, ...) {
	if (uit_why[0] != '\0')
		return;
	c_locale cloc;
	va_list args;
	va_start(args, reason);
	vsnprintf(uit_why, sizeof(uit_why), reason, args);
	va_end(args);
}

void uit_cleanup(mdl_t *mdl) {
	uit_stopped(uit_stopping() ? "interrupted by the user" : "maximum iterations");
	// Training that ends by an error has its own last word.
	const bool ok = std::uncaught_exceptions() == 0;
	if (ok)
		info("* Stopped: %s\n", uit_why);
	std::string last = "{\"stopped\": " + uit_jsonstr(uit_why);
	if (ok && mdl->opt->keepbest && uit_bestit != 0) {
		memcpy(mdl->theta, uit_best.data(), mdl->nftr * sizeof(double));
		info("* Kept iteration %u, of development error %.2f%%\n", uit_bestit, uit_beste);
		last += ", \"kept_iteration\": " + std::to_string(uit_bestit);
	}
	if (ok)
		uit_logline(last + "}");
	if (uit_log != nullptr)
		fclose(uit_log);
	uit_log = nullptr;
	uit_best = std::vector<double>();
	uit_why[0] = '\0';
	if (mdl->opt->stopwin != 0) {
		xfree(mdl->werr);
		mdl->werr = nullptr;
	}
	uit_run = nullptr;
}

bool uit_progress(mdl_t *mdl, uint32_t it, double obj) {
	const uint64_t act = uit_active(mdl);
	double te, se;
	tag_eval(mdl, &te, &se);
	return uit_report(mdl, it, obj, te, se, act);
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
	return run->stop && uit_iters == 0;
}

bool uit_report(mdl_t *mdl, uint32_t it, double obj, double te, double se, uint64_t act) {
	uit_iters++;
	tms_t now;
	gettimeofday(&now, nullptr);
	const double tm = uit_secs(now) - uit_secs(mdl->timer);
	mdl->total += tm;
	mdl->timer = now;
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
	info(" time=%.2fs/%.2fs", tm, mdl->total);
	info("\n");
	// The first iteration of lowest development error.
	if (mdl->opt->keepbest && (uit_bestit == 0 || te < uit_beste)) {
		uit_best.assign(mdl->theta, mdl->theta + mdl->nftr);
		uit_bestit = it;
		uit_beste = te;
	}
	const bool dev = mdl->devel != nullptr;
	uit_logline("{\"iteration\": " + std::to_string(it) + ", \"objective\": " +
	            uit_num(obj, obj >= 0.0) + ", \"train_error\": " + uit_num(te, !dev) +
	            ", \"dev_error\": " + uit_num(te, dev) + ", \"active\": " + std::to_string(act) +
	            ", \"seconds\": " + uit_num(tm) + "}");
	bool res = true;
	const uint32_t W = mdl->opt->stopwin;
	if (W != 0) {
		mdl->werr[mdl->wpos] = te;
		mdl->wpos = (mdl->wpos + 1) % W;
		mdl->wcnt++;
		if (mdl->wcnt >= W) {
			double emin = 200.0, emax = -100.0;
			for (uint32_t i = 0; i < W; i++) {
				if (!(mdl->werr[i] > emin))
					emin = mdl->werr[i];
				if (mdl->werr[i] > emax)
					emax = mdl->werr[i];
			}
			if (mdl->opt->stopeps > emax - emin) {
				res = false;
				if (!uit_stopping())
					uit_stopped("error window (spread %.4f < %g)", emax - emin,
					            mdl->opt->stopeps);
			}
		}
	}
	if (uit_hook != nullptr) {
		const uit_iter_t iter = {it, obj, act, te, se, tm, mdl->total};
		if (!uit_hook(uit_hookud, &iter) && !uit_stopping()) {
			res = false;
			uit_stopped("stopped by the host");
		}
	}
	if (uit_stopping()) {
		uit_stopped("interrupted by the user");
		return false;
	}
	return res;
}

} // extern "C"
