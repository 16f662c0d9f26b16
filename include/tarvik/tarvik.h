/*
 * tarvik.h: the public entry point of the Tarvik library.
 *
 * A small, stable C interface over libtarvik_swig for C and C++ programs: load a model
 * and label text, train a model from files, and get every error back as a return code
 * and a message instead of an ended process.
 *
 *     #include <tarvik/tarvik.h>
 *
 *     tarvik_model *model;
 *     if (tarvik_load("chunker.mdl", NULL, &model) != TARVIK_OK) {
 *         fprintf(stderr, "%s\n", tarvik_error_message());
 *         return 1;
 *     }
 *     char *out;
 *     if (tarvik_label_text(model, "He PRP\nreckons VBZ\n", &out) == TARVIK_OK) {
 *         fputs(out, stdout);      // "He PRP\tB-NP\nreckons VBZ\tB-VP\n\n"
 *         tarvik_free(out);
 *     }
 *     tarvik_model_free(model);
 *
 * Build against the installed library with CMake (find_package(Tarvik) and the target
 * Tarvik::tarvik) or with pkg-config (pkg-config --cflags --libs tarvik).
 *
 * Conventions
 *   - Functions returning int return TARVIK_OK (0) on success and TARVIK_ERROR (-1) on
 *     failure. After a failure, tarvik_error_message() gives the reason: the message the
 *     tarvik command would print after "error: ". It may run over several lines: a system
 *     error adds its reason ("\t<No such file or directory>"), an error about the input
 *     the place ("  at train.txt:12", "  at <text>:3" for tarvik_label_text, "  at
 *     <stream>:3" for tarvik_label_file). Every error is handed back, whatever the
 *     input: the library never ends the host process, and a model stays usable after a
 *     failed tarvik_label_* call.
 *   - Text is bytes: data, labels and file names pass through unchanged, whatever their
 *     encoding. Lines end with '\n'; a blank line ends a sequence.
 *   - Options are the command's switches, as a NULL-terminated array of strings, for
 *     example {"-p", "chunking.pat", "-t", "2", NULL}; NULL means the defaults. Their
 *     meaning and defaults are in the manual (man tarvik).
 *   - Progress and statistics (training progress, --check figures) are written to the
 *     standard error stream, as by the command.
 *   - A model may be used by one thread at a time; distinct models are independent.
 *     The error message is kept per thread.
 */
#ifndef TARVIK_TARVIK_H
#define TARVIK_TARVIK_H

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TARVIK_API_EXPORT __attribute__((visibility("default")))

#define TARVIK_VERSION_MAJOR 1
#define TARVIK_VERSION_MINOR 5
#define TARVIK_VERSION_PATCH 0

/* Return codes. */
#define TARVIK_OK 0
#define TARVIK_ERROR (-1)

/* A loaded model with its labelling options. Opaque. */
typedef struct tarvik_model tarvik_model;

/* The library's version, "1.5.0". */
TARVIK_API_EXPORT const char *tarvik_version(void);

/*
 * The reason of the last failure of a call made by this thread, "" when none failed.
 * The text stays valid until this thread's next failing call.
 */
TARVIK_API_EXPORT const char *tarvik_error_message(void);

/*
 * Loads the model file at `path` into *model. `options` are switches of label mode
 * (-l, -s, -p, -n N, --force, --me, -c; not -m nor file names): they decide the form
 * of every later tarvik_label_* output of this model. On failure *model is NULL.
 */
TARVIK_API_EXPORT int tarvik_load(const char *path, const char *const *options,
                                  tarvik_model **model);

/* Releases a model; NULL is allowed. */
TARVIK_API_EXPORT void tarvik_model_free(tarvik_model *model);

/*
 * Labels `text` (data lines as the command reads them, any number of sequences) and
 * sets *labelled to the output the command would write, in a string from malloc that
 * the caller releases with tarvik_free. On failure *labelled is NULL.
 */
TARVIK_API_EXPORT int tarvik_label_text(tarvik_model *model, const char *text,
                                        char **labelled);

/*
 * Labels the data in the stream `in` and writes the output to `out`, as the command
 * does; neither stream is closed.
 */
TARVIK_API_EXPORT int tarvik_label_file(tarvik_model *model, FILE *in, FILE *out);

/* Releases a text returned by the library; NULL is allowed. */
TARVIK_API_EXPORT void tarvik_free(void *text);

/*
 * Trains a model on the data file `train` and writes it to the file `model`, as
 * `tarvik train [options] train model` does. `options` are switches of train mode
 * (-p FILE, -T, -a, -t, -i, -1, -2, -d FILE, -m FILE, -c, ...; not "list"). The model
 * file is replaced only when training succeeds. The library leaves the host's signal
 * handling alone: to stop training early, train with tarvik_train_run.
 */
TARVIK_API_EXPORT int tarvik_train(const char *train, const char *model,
                                   const char *const *options);

/*
 * A training run that the host may stop early, from another thread or from its own signal
 * handler: tarvik_run_stop is safe in both. A stopped run ends after its current
 * iteration and the model reached so far is written; stopped before its first iteration
 * has ended, nothing is written and tarvik_train_run fails with "interrupted before the
 * first iteration ended: no model written". A run serves one training: once stopped it
 * stays so.
 */
typedef struct tarvik_run tarvik_run;

/* A new run, not stopped; NULL when out of memory. */
TARVIK_API_EXPORT tarvik_run *tarvik_run_new(void);
/* Releases a run that no training uses any more; NULL is allowed. */
TARVIK_API_EXPORT void tarvik_run_free(tarvik_run *run);
/* Asks the run to stop. */
TARVIK_API_EXPORT void tarvik_run_stop(tarvik_run *run);
/* tarvik_train, stopping at run's request (NULL: a run nobody stops). */
TARVIK_API_EXPORT int tarvik_train_run(const char *train, const char *model,
                                       const char *const *options, tarvik_run *run);

/* ---- Training in memory ----------------------------------------------------------------- */

/*
 * The system's error number (errno) behind the last failure of this thread, 0 when no system
 * call failed: a file that could not be opened or written, a full device.
 */
TARVIK_API_EXPORT int tarvik_error_number(void);

/*
 * The file the last failure of this thread is about when the failing call opened or wrote
 * it itself (the training data, the model of -m, the optimizer state of -s), NULL
 * otherwise. The text stays valid as tarvik_error_message's does.
 */
TARVIK_API_EXPORT const char *tarvik_error_file(void);

/* The figures of one training iteration: those of its progress line. */
typedef struct tarvik_progress {
	unsigned iteration;                 /* from 1 */
	double objective;                   /* NAN when the trainer does not compute it (sgd-l1, bcd) */
	unsigned long long active_features; /* weights other than 0 */
	double error;                       /* token error, in percent */
	double sequence_error;              /* sequence error, in percent */
	int devel;                          /* 1: both errors are on the development data (-d) */
	double seconds;                     /* the iteration's time */
	double total_seconds;               /* time since training started */
} tarvik_progress;

/*
 * Called on the training thread after each iteration. Returning 0 stops training after that
 * iteration, which ends as an early stop does ("* Stopped: stopped by the host"); the model
 * reached so far is the result.
 */
typedef int (*tarvik_progress_fn)(void *host, const tarvik_progress *figures);

/*
 * What tarvik_train_model trains on and how. Fields left zero take their defaults, so a
 * request is `tarvik_training t = {0};` with its data set.
 */
typedef struct tarvik_training {
	/* The training data: `size` bytes at `data`, as a data file holds them, or when `data`
	   is NULL the data file at `path`. */
	const char *data;
	size_t size;
	const char *path;
	/* The name errors about `data` give as their place ("  at NAME:LINE"); NULL gives none. */
	const char *name;
	/* Train switches as for tarvik_train; -m FILE starts from that model. */
	const char *const *options;
	/* Stops training at the host's request; NULL for a run nobody stops. */
	tarvik_run *run;
	/* Called after each iteration with `host` as its first argument; NULL for none. */
	tarvik_progress_fn progress;
	void *host;
	/* 1: the command's progress lines on the standard error stream; 0: none. Warnings are
	   written in both cases. */
	int verbose;
} tarvik_training;

/*
 * Trains a model as tarvik_train does and hands it back instead of writing a file: in
 * *model, labelling with the default label options (with --me and --attributes when they
 * were trained with), and as the text of its model file in *text (*size bytes and a final
 * NUL, released with tarvik_free). Either of model and text may be NULL when not wanted.
 *
 * On failure *model and *text are NULL, except when only the optimizer state (-s) could not
 * be written: training has reached its end, the model is handed over all the same and the
 * call fails with the state's error (tarvik_error_number and tarvik_error_file tell the
 * reason and the file).
 */
TARVIK_API_EXPORT int tarvik_train_model(const tarvik_training *training, tarvik_model **model,
                                         char **text, size_t *size);

#ifdef __cplusplus
}
#endif

#endif /* TARVIK_TARVIK_H */
