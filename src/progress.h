// A training run: its data sets, stop request and hook, and the progress it makes (lines,
// convergence window, kept weights, log).
#pragma once

#include <stdio.h>
#include <sys/time.h>

#include <atomic>

#include "model.h"

extern "C" {

// The figures of one iteration's progress line: obj is negative when not known, the error
// rates are in percent, secs is the iteration's time and total the time since the start.
typedef struct uit_iter_s {
	uint32_t it;
	double obj;
	uint64_t act;
	double terr;
	double serr;
	double secs;
	double total;
} uit_iter_t;
// Called on the training thread after each progress line; returning false stops the
// training after that iteration, as an interrupt would.
typedef bool (*uit_hook_t)(void *ud, const uit_iter_t *iter);

typedef struct timeval tms_t;

// A training run: what its trainer, gradient workers and progress lines share beside the
// model. `stop` is the run's stop request: whoever stops the run raises it (the command's
// interrupt handler, a host's signal check, another thread: a lock-free atomic store, which
// a signal handler may make); the trainers and workers read it at their checkpoints. The
// library installs no signal handler of its own. A zero-initialised record is a run with
// no data, no hook and nothing watched.
typedef struct uit_run_s {
	std::atomic<bool> stop;
	// Raised while the trainer runs (dotrain): before and after, an interrupt handler of
	// the run's owner lets the signal take its usual course.
	std::atomic<bool> active;
	// The data, owned by whoever fills them: the training set, and the development set that
	// progress evaluates instead of it when not NULL.
	dat_t *train;
	dat_t *devel;
	// Set by the run's owner (uit_sethook); NULL for none.
	uit_hook_t hook;
	void *hookud;
	// The rest is the progress state, from uit_setup to uit_cleanup.
	double *werr;      // ring of the last stopwin token error rates
	uint32_t wcnt;     // rates stored
	uint32_t wpos;     // where the next one goes
	tms_t timer;       // the previous report, or uit_setup
	double total;      // seconds since uit_setup, summed over the reports
	uint32_t iters;    // iterations reported
	char why[256];     // why the run stops, empty until a reason is given
	// --keep-best: the weights of the iteration of lowest development error so far, that
	// iteration (0 for none yet) and its error.
	double *best;
	uint32_t bestit;
	double beste;
	FILE *log;         // --log, NULL for none
	int logerr;        // the reason of its first failed write, 0 for none
} uit_run_t;
static_assert(std::atomic<bool>::is_always_lock_free, "a signal handler raises the stop request");

// Starts watching the run: starts the timer, allocates the window, opens the log; whatever
// an earlier run left in the record is dropped. A stop request already raised stops the
// trainer before its first iteration.
TARVIK_API void uit_setup(mdl_t *mdl, uit_run_t *run);
// Ends the watch: the last lines, the kept weights put back into mdl, the state released.
TARVIK_API void uit_cleanup(mdl_t *mdl, uit_run_t *run);
TARVIK_API bool uit_progress(mdl_t *mdl, uit_run_t *run, uint32_t it, double obj);
// uit_progress after its evaluation: te and se are tag_eval's rates for the current weights and
// act their count of nonzero weights, both found by a caller that had them at hand.
bool uit_report(mdl_t *mdl, uit_run_t *run, uint32_t it, double obj, double te, double se,
                uint64_t act);
// The data set progress evaluates: the development set, else the training set.
dat_t *uit_evaldat(const uit_run_t *run);
// The count of nonzero weights; a weight that is not finite ends training with an error.
uint64_t uit_active(const mdl_t *mdl);
// Records why training stops; the first reason of a run wins, and uit_cleanup writes it as
// "* Stopped: <reason>". uit_progress gives its own; without any, uit_cleanup writes
// "interrupted by the user" or "maximum iterations".
TARVIK_API void uit_stopped(uit_run_t *run, const char *reason, ...)
    __attribute__((format(printf, 2, 3)));
// Whether the run, watched since uit_setup, was stopped before its first iteration ended:
// its weights are then only where it started, and must not replace a model or a state.
bool uit_early(const uit_run_t *run);
// Sets the run's hook; NULL for none.
TARVIK_API void uit_sethook(uit_run_t *run, uit_hook_t hook, void *ud);

}  // extern "C"

// The optimizer state file `path` (NULL for none), created before training starts. One that
// cannot be created costs no training: a warning now, so that the user may stop early, and
// the error "failed to open output state file" once the model is saved (iol_keepfailed).
// NULL then, and the trainer writes no state.
iol_outfile uit_createstate(const char *path);
