/*
 * tarvik.h: the public entry point of the Tarvik library.
 *
 * A small, stable C interface over libtarvik_swig for C and C++ programs: load a model
 * and label text, decode and evaluate sequences with a model, train a model from files,
 * and get every error back as a return code and a message instead of an ended process.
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
 *     standard error stream, as by the command (tarvik_train_model may keep them off).
 *   - A model may be used by one thread at a time by tarvik_label_* and tarvik_model_free;
 *     the functions that take it as const (reading it, encoding, decoding, evaluation)
 *     may run on several threads at once. Distinct models are independent. The error
 *     message is kept per thread.
 */
#ifndef TARVIK_TARVIK_H
#define TARVIK_TARVIK_H

#include <stddef.h>
#include <stdint.h>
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

/* What the last failure of this thread was, tarvik_error_kind(); 0 when none failed. */
#define TARVIK_FAIL_TOOLKIT 1 /* an error of the toolkit: bad input, model or request */
#define TARVIK_FAIL_SYSTEM 2  /* a system call failed: the message holds its reason */
#define TARVIK_FAIL_MEMORY 3  /* out of memory */
#define TARVIK_FAIL_NOPATH 4  /* the constraints allow no labelling of the sequence */
TARVIK_API_EXPORT int tarvik_error_kind(void);
/* The system's error number behind the last failure (errno), 0 when it has none. */
TARVIK_API_EXPORT int tarvik_error_errno(void);
/* The length of tarvik_error_message(), which may hold NUL bytes of the input. */
TARVIK_API_EXPORT size_t tarvik_error_length(void);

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

/* ---- Models, decoding and evaluation -------------------------------------------------
 *
 * A model read whole (every observation and weight, as dump and training see it), its
 * labels and weights, sequences encoded once for several decodings, decoding under
 * optional constraints, and the figures of label --check. Labels are given by identifier,
 * 0 .. tarvik_model_labels() - 1; TARVIK_NO_LABEL stands for none. Arrays indexed by
 * position and label are flat, row-major: [t][y] at t * Y + y.
 *
 *     tarvik_sequence *seq;
 *     const char *lines[] = {"He PRP", "reckons VBZ"};
 *     if (tarvik_sequence_new(model, lines, 2, 0, &seq) == TARVIK_OK) {
 *         uint32_t best[2];
 *         if (tarvik_best(model, seq, NULL, best, NULL, NULL) == TARVIK_OK)
 *             printf("%s %s\n", tarvik_model_label(model, best[0]),
 *                    tarvik_model_label(model, best[1]));
 *         tarvik_sequence_free(seq);
 *     }
 */

#define TARVIK_NO_LABEL UINT32_C(0xFFFFFFFF)

/* Flags of model reading: a maximum-entropy model (the --me switch). */
#define TARVIK_MAXENT 1u

/*
 * Reads a model from the stream `in` (named `name` in errors; NULL for none) into
 * *model, every observation kept, so that tarvik_model_text gives its text back. A model
 * image in a regular file is mapped rather than read. tarvik_label_* label with it as
 * tarvik_load's models with no switches (--me with TARVIK_MAXENT). The stream is not
 * closed. On failure *model is NULL.
 */
TARVIK_API_EXPORT int tarvik_model_read(FILE *in, const char *name, unsigned flags,
                                        tarvik_model **model);
/* tarvik_model_read from the file at `path`, named so in errors. */
TARVIK_API_EXPORT int tarvik_model_open(const char *path, unsigned flags, tarvik_model **model);
/* tarvik_model_read from the `len` bytes of model text at `text`. */
TARVIK_API_EXPORT int tarvik_model_from_text(const char *text, size_t len, unsigned flags,
                                             tarvik_model **model);

/*
 * The model's text, as a model file holds it, in *text (*len bytes, NUL added), which the
 * caller releases with tarvik_free. On failure *text is NULL.
 */
TARVIK_API_EXPORT int tarvik_model_text(const tarvik_model *model, char **text, size_t *len);
/*
 * The model's weights as `tarvik dump` writes them: each weight with `precision` decimals,
 * those at 0 only when `all` is not 0. Released as tarvik_model_text's.
 */
TARVIK_API_EXPORT int tarvik_model_dump(const tarvik_model *model, int precision, int all,
                                        char **text, size_t *len);

/* 0 for a maximum-entropy model, 1 for a memm, 2 for a crf. */
TARVIK_API_EXPORT int tarvik_model_type(const tarvik_model *model);
/* Whether the model was read as a maximum-entropy model (TARVIK_MAXENT). */
TARVIK_API_EXPORT int tarvik_model_maxent(const tarvik_model *model);
/* The count of weights (features). */
TARVIK_API_EXPORT uint64_t tarvik_model_features(const tarvik_model *model);
/* Y, the count of labels. */
TARVIK_API_EXPORT uint32_t tarvik_model_labels(const tarvik_model *model);
/* The name of label `id`; NULL when there is no such label. */
TARVIK_API_EXPORT const char *tarvik_model_label(const tarvik_model *model, uint32_t id);
/* The identifier of the label named `name`; TARVIK_NO_LABEL when there is none. */
TARVIK_API_EXPORT uint32_t tarvik_model_label_id(const tarvik_model *model, const char *name);
/* The count of observations, identified 0 .. count - 1. */
TARVIK_API_EXPORT uint64_t tarvik_model_observations(const tarvik_model *model);
/* The key of observation `id` ("u:..." for a unigram one); NULL when there is none. */
TARVIK_API_EXPORT const char *tarvik_model_observation(const tarvik_model *model, uint64_t id);
/*
 * The weights of observation `id`: *unigram the Y weights of its labels, *bigram the Y * Y
 * of its transitions ([previous][label]), each NULL when the observation has none. They
 * stay valid as long as the model.
 */
TARVIK_API_EXPORT void tarvik_model_weights(const tarvik_model *model, uint64_t id,
                                            const double **unigram, const double **bigram);

/*
 * A sequence encoded for one model, for any number of decodings with it. Opaque.
 */
typedef struct tarvik_sequence tarvik_sequence;

/* Flags of sequence encoding. */
#define TARVIK_ATTRIBUTES 1u /* attribute lines: a label field, then tab-separated attributes */
#define TARVIK_REFERENCE 2u  /* the last column (the label field) is a reference label */

/*
 * Encodes the `count` data lines (without line ends) of one sequence for `model` into
 * *seq: columns separated by white space that the model's patterns read, or attribute
 * lines with TARVIK_ATTRIBUTES. With TARVIK_REFERENCE the reference labels are kept
 * (tarvik_sequence_reference); with TARVIK_ATTRIBUTES the label field is there in any
 * case, empty or ignored without it. The lines are not kept. On failure *seq is NULL.
 */
TARVIK_API_EXPORT int tarvik_sequence_new(const tarvik_model *model, const char *const *lines,
                                          uint32_t count, unsigned flags, tarvik_sequence **seq);
/* Releases a sequence; NULL is allowed. */
TARVIK_API_EXPORT void tarvik_sequence_free(tarvik_sequence *seq);
/* T, its count of positions. */
TARVIK_API_EXPORT uint32_t tarvik_sequence_length(const tarvik_sequence *seq);
/*
 * Its reference labels into labels[0 .. T): TARVIK_NO_LABEL where it has none or the model
 * does not know it.
 */
TARVIK_API_EXPORT void tarvik_sequence_reference(const tarvik_sequence *seq, uint32_t *labels);

/*
 * Transition constraints for a model's labels: which labels may start a sequence, follow
 * one another and end it. Opaque.
 */
typedef struct tarvik_constraint tarvik_constraint;

/*
 * The constraints `scheme` names for the labels of `model`: a chunk tagging scheme (bio,
 * iob2, iob1, iobes, bilou), or else the path of a file of allowed pairs "FROM TO", ^
 * standing for the start and $ for the end of a sequence (label --constrain). On failure
 * *cst is NULL.
 */
TARVIK_API_EXPORT int tarvik_constraint_new(const tarvik_model *model, const char *scheme,
                                            tarvik_constraint **cst);
/* Releases constraints; NULL is allowed. */
TARVIK_API_EXPORT void tarvik_constraint_free(tarvik_constraint *cst);

/*
 * Decoding. Each function takes the model, a sequence encoded for it and constraints made
 * for it (NULL for none), decodes with the model's own scores (the labelling switches of
 * tarvik_load do not apply) and leaves the model as it was. Under constraints that allow
 * no labelling of the sequence they fail with TARVIK_FAIL_NOPATH and "no labelling keeps
 * the constraints". Results are those of the command's label mode with the same model
 * and switches. The empty sequence has one labelling, the empty one, of score 0.
 */

/*
 * The best labelling into labels[0 .. T); its score into *score and the score of each of
 * its positions into scores[0 .. T) (label -s), each unless NULL.
 */
TARVIK_API_EXPORT int tarvik_best(const tarvik_model *model, const tarvik_sequence *seq,
                                  const tarvik_constraint *cst, uint32_t *labels, double *score,
                                  double *scores);
/*
 * The n best labellings (label -n), best first: labelling i at labels[t * n + i], its score
 * at scores[i] and the score of its positions at pscores[t * n + i] (scores and pscores
 * may be NULL). *count receives how many labellings there are, at most n: fewer when the
 * sequence has fewer (or the constraints allow fewer); the slots after them are filler.
 */
TARVIK_API_EXPORT int tarvik_nbest(const tarvik_model *model, const tarvik_sequence *seq,
                                   const tarvik_constraint *cst, uint32_t n, uint32_t *labels,
                                   double *scores, double *pscores, uint32_t *count);
/*
 * The probability of each label at each position into marg[t * Y + y] (label
 * --marginals): for a memm, given the previous label of the best labelling.
 */
TARVIK_API_EXPORT int tarvik_marginals(const tarvik_model *model, const tarvik_sequence *seq,
                                       const tarvik_constraint *cst, double *marg);
/*
 * The best labelling that holds fixed[t] at each position where it is not TARVIK_NO_LABEL
 * (label --force, with labels left free where fixed has none), into labels, and its score
 * into *score unless NULL.
 */
TARVIK_API_EXPORT int tarvik_forced(const tarvik_model *model, const tarvik_sequence *seq,
                                    const tarvik_constraint *cst, const uint32_t *fixed,
                                    uint32_t *labels, double *score);
/*
 * The probability of the labelling labels[0 .. T) among those the constraints allow
 * (label --prob), 0 for one they forbid.
 */
TARVIK_API_EXPORT int tarvik_probability(const tarvik_model *model, const tarvik_sequence *seq,
                                         const tarvik_constraint *cst, const uint32_t *labels,
                                         double *prob);
/*
 * log Z, the log of the sum of the unnormalised probabilities of the labellings the
 * constraints allow; -inf when they allow none (this function does not fail then).
 */
TARVIK_API_EXPORT int tarvik_log_partition(const tarvik_model *model, const tarvik_sequence *seq,
                                           const tarvik_constraint *cst, double *logz);

/* One observation's part in the score of a label at a position. */
typedef struct tarvik_contribution {
	uint64_t observation; /* its identifier (tarvik_model_observation) */
	uint32_t transition;  /* 1: a bigram observation, of the transition from the previous label */
	double weight;        /* its weight times its value */
} tarvik_contribution;

/* The best labelling with the parts of its scores (label --explain). */
typedef struct tarvik_explanation {
	uint32_t length;                  /* T */
	const uint32_t *labels;           /* [T] the best labelling */
	const double *scores;             /* [T] the score of each position, as label -s shows */
	const size_t *ends;               /* [T] position t has parts[ends[t - 1] .. ends[t]) */
	const tarvik_contribution *parts; /* per position: at most k unigram observations by
	                                     decreasing magnitude, then every bigram one */
} tarvik_explanation;

/*
 * The best labelling and, for each position, the k unigram observations of largest part
 * in its score and its transition's observations, into *expl, which the caller releases
 * with tarvik_explanation_free. On failure *expl is NULL.
 */
TARVIK_API_EXPORT int tarvik_explain(const tarvik_model *model, const tarvik_sequence *seq,
                                     const tarvik_constraint *cst, uint32_t k,
                                     tarvik_explanation **expl);
/* Releases an explanation; NULL is allowed. */
TARVIK_API_EXPORT void tarvik_explanation_free(tarvik_explanation *expl);

/*
 * The figures of label --check, summed over the sequences added. Opaque.
 */
typedef struct tarvik_eval tarvik_eval;

/* Token and sequence counts, and chunk totals when the labels are chunk tags. */
typedef struct tarvik_figures {
	uint64_t sequences;
	uint64_t sequence_errors;    /* sequences with a token error */
	uint64_t tokens;
	uint64_t token_errors;       /* positions whose known reference is not the prediction */
	uint64_t unknown_references; /* positions whose reference the model does not know */
	int chunks;                  /* every label is O or a chunk tag: the chunk figures hold */
	uint64_t chunk_tokens;       /* positions of the chunk count */
	uint64_t chunk_tokens_correct;
	uint64_t chunks_reference;   /* chunks in the references, predicted, predicted exactly */
	uint64_t chunks_predicted;
	uint64_t chunks_correct;
	uint32_t chunk_types;        /* tarvik_eval_chunk gives each */
} tarvik_figures;

/* The counts of one label, or of one chunk type (name: its type, as long as the eval). */
typedef struct tarvik_counts {
	const char *name;
	uint64_t reference; /* positions (chunks) with it as reference */
	uint64_t predicted; /* positions (chunks) with it predicted, known reference */
	uint64_t correct;   /* both */
} tarvik_counts;

/* An empty evaluation for the labels of `model`. On failure *eval is NULL. */
TARVIK_API_EXPORT int tarvik_eval_new(const tarvik_model *model, tarvik_eval **eval);
/* Releases an evaluation; NULL is allowed. */
TARVIK_API_EXPORT void tarvik_eval_free(tarvik_eval *eval);
/*
 * Adds one sequence of `length` positions: reference[t] the reference label as written
 * (NULL when the line has none), reference_ids[t] its identifier or TARVIK_NO_LABEL when the
 * model does not know it (NULL: found from the names), predicted[t] the predicted label.
 */
TARVIK_API_EXPORT int tarvik_eval_add(tarvik_eval *eval, uint32_t length,
                                      const char *const *reference,
                                      const uint32_t *reference_ids, const uint32_t *predicted);
/* The totals so far. */
TARVIK_API_EXPORT void tarvik_eval_figures(const tarvik_eval *eval, tarvik_figures *figures);
/* The counts of label `id` (< Y); name is the label's. */
TARVIK_API_EXPORT void tarvik_eval_label(const tarvik_eval *eval, uint32_t id,
                                         tarvik_counts *counts);
/* The counts of chunk type i (< chunk_types), the types sorted by name. */
TARVIK_API_EXPORT void tarvik_eval_chunk(const tarvik_eval *eval, uint32_t i,
                                         tarvik_counts *counts);

/*
 * Averages over the labels (chunks = 0) or the chunk types (chunks = 1) met in the
 * references or the predictions, those left out by tarvik_eval_ignore excepted: label
 * --check's "macro avg" and "weighted avg" lines. A ratio with nothing to count is 0.
 */
typedef struct tarvik_averages {
	uint32_t count;     /* labels or types averaged */
	uint64_t reference; /* their summed counts */
	uint64_t predicted;
	uint64_t correct;
	double precision;   /* unweighted means over them */
	double recall;
	double f1;
	double weighted_precision; /* means weighted by their reference counts */
	double weighted_recall;
	double weighted_f1;
} tarvik_averages;

/*
 * Leaves the label or chunk type `name` out of the averages (label --ignore). Fails when
 * it is neither a label of the model nor the type of one.
 */
TARVIK_API_EXPORT int tarvik_eval_ignore(tarvik_eval *eval, const char *name);
TARVIK_API_EXPORT void tarvik_eval_averages(const tarvik_eval *eval, int chunks,
                                            tarvik_averages *averages);
/* The confusion counts of the labels into counts[r * Y + p]: positions of reference r
   predicted as p (label --confusion). */
TARVIK_API_EXPORT void tarvik_eval_confusion(const tarvik_eval *eval, uint64_t *counts);
/*
 * The chunk confusion over equal spans: chunks of reference type r (an index of
 * tarvik_eval_chunk) whose span a predicted chunk of type p has. Index chunk_types stands
 * for no chunk of that span on that side.
 */
TARVIK_API_EXPORT uint64_t tarvik_eval_chunk_confusion(const tarvik_eval *eval, uint32_t r,
                                                       uint32_t p);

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
 * The file the last failure of this thread is about when the failing call opened or wrote
 * it itself (a model or data file, the model of -m, the optimizer state of --sstate), NULL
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
 * *model, as tarvik_model_from_text reads it (TARVIK_MAXENT with --me; tarvik_label_*
 * read attribute lines when trained on them), and as the text of its model file in *text
 * (*size bytes and a final NUL, released with tarvik_free). Either of model and text may
 * be NULL when not wanted.
 *
 * On failure *model and *text are NULL, except when only the optimizer state (--sstate)
 * could not be written: training has reached its end, the model is handed over all the
 * same and the call fails with the state's error (tarvik_error_errno and tarvik_error_file
 * tell the reason and the file).
 */
TARVIK_API_EXPORT int tarvik_train_model(const tarvik_training *training, tarvik_model **model,
                                         char **text, size_t *size);

/* ---- Data sets in memory --------------------------------------------------------------
 *
 * Sequences handed over as they are, without a data file: tokens as columns (what the
 * patterns read) or as attributes with values, each token with its label. Training
 * encodes them as it would encode the data file they make, so that a model trained from a
 * data set is the one trained from that file. A data set keeps each distinct text once.
 *
 *     tarvik_dataset *set;
 *     tarvik_dataset_new(0, &set);
 *     const char *cols[] = {"He", "PRP", "reckons", "VBZ"};
 *     const uint32_t counts[] = {2, 2};
 *     const char *labels[] = {"B-NP", "B-VP"};
 *     tarvik_dataset_add_columns(set, 2, counts, cols, labels);
 *     const char *opts[] = {"-i", "50", NULL};
 *     tarvik_training how = {0};
 *     how.options = opts;
 *     tarvik_model *model;
 *     if (tarvik_train_sets(&how, "u:w=%x[0,0]\nb\n", set, NULL, &model) != TARVIK_OK)
 *         fprintf(stderr, "%s\n", tarvik_error_message());
 *     tarvik_dataset_free(set);
 */
typedef struct tarvik_dataset tarvik_dataset;

/* An empty data set, of attribute data with TARVIK_ATTRIBUTES, else of columns. */
TARVIK_API_EXPORT int tarvik_dataset_new(unsigned flags, tarvik_dataset **set);
/* Releases a data set; NULL is allowed. */
TARVIK_API_EXPORT void tarvik_dataset_free(tarvik_dataset *set);
/* The count of sequences added (an empty one is left out, as a data file has none). */
TARVIK_API_EXPORT uint64_t tarvik_dataset_sequences(const tarvik_dataset *set);
/*
 * Adds a sequence of `length` tokens to a data set of columns: token t has counts[t]
 * columns, which follow one another in `columns` token after token, and the label
 * labels[t]. Columns and labels are non-empty texts without white space, as in a data
 * file. On failure nothing is added.
 */
TARVIK_API_EXPORT int tarvik_dataset_add_columns(tarvik_dataset *set, uint32_t length,
                                                 const uint32_t *counts,
                                                 const char *const *columns,
                                                 const char *const *labels);
/*
 * Adds a sequence of `length` tokens to a data set of attributes: token t has counts[t]
 * attributes, named in `names` token after token, of the values in `values` at the same
 * places (NULL: every value is 1), and the label labels[t]. A name is a non-empty text
 * without tab or line end, taken as it is (no escapes); a value is finite; an attribute
 * met twice in a token counts with the sum of its values. On failure nothing is added.
 */
TARVIK_API_EXPORT int tarvik_dataset_add_attributes(tarvik_dataset *set, uint32_t length,
                                                    const uint32_t *counts,
                                                    const char *const *names,
                                                    const double *values,
                                                    const char *const *labels);

/*
 * Trains a model on the data set `train` and hands it over in *model, with no file and no
 * model text in between: the model of tarvik_train_model from the data file the set makes.
 * `training` gives the switches, run, progress function and verbosity (its data, size,
 * path and name stay NULL). `patterns` is the text of a pattern file, read in place of one
 * given by -p (NULL: none, or -p's). `devel` is an optional development set of the same
 * form (or -d FILE among the switches). A data set of attributes trains as --attributes.
 * The data sets are only read: they may train several models. Failures, the one of the
 * optimizer state included (the model is then handed over all the same), are those of
 * tarvik_train_model. On failure *model is NULL.
 */
TARVIK_API_EXPORT int tarvik_train_sets(const tarvik_training *training, const char *patterns,
                                        const tarvik_dataset *train,
                                        const tarvik_dataset *devel, tarvik_model **model);

#ifdef __cplusplus
}
#endif

#endif /* TARVIK_TARVIK_H */
