// Run settings and the command line.
#pragma once

#include "tools.h"

extern "C" {

typedef struct opt_s {
	int32_t mode;          // 0 train, 1 label, 2 dump, 3 update; -1 in the defaults
	const char *input;
	const char *output;
	bool maxent;
	const char *type;
	const char *algo;
	const char *pattern;
	const char *model;
	const char *devel;
	const char *rstate;
	const char *sstate;
	bool compact;
	bool sparse;
	uint32_t nthread;
	uint32_t jobsize;
	uint32_t maxiter;
	double rho1;
	double rho2;
	uint32_t objwin;
	uint32_t stopwin;
	double stopeps;
	struct {
		bool clip;
		uint32_t histsz;
		uint32_t maxls;
	} lbfgs;
	struct {
		double eta0;
		double alpha;
	} sgdl1;
	struct {
		double kappa;
	} bcd;
	struct {
		double stpmin;
		double stpmax;
		double stpinc;
		double stpdec;
		bool cutoff;
	} rprop;
	bool label;
	bool check;
	bool outsc;
	bool lblpost;
	uint32_t nbest;
	bool force;
	int32_t prec;
	bool all;
	bool marginals;        // label mode: every label's probability at each position
	bool mpi;              // train mode: spread over the processes of an MPI run
	const char *constrain; // label mode: a constraint scheme or file, NULL for none
	bool prob;             // label mode: each labelling's probability and log Z
	uint32_t explain;      // label mode: observations shown for each label, 0 for none
	bool keepbest;         // train mode: save the weights of the best development iteration
	const char *log;       // train mode: a file of one JSON object per iteration, NULL for none
	uint32_t minfreq;      // train mode: observations met in fewer positions are dropped
	const char *pairs;     // train mode: "all" labels of every observation, or "seen" ones
	bool attributes;       // train and label modes: the data are attribute lines
	const char *image;     // update mode: model image to write
	// The online trainers: pa's variant (0 PA, 1 PA-I, 2 PA-II), aggressiveness and loss
	// (1: the square root of the wrong labels, 0: 1), averaging (ap, pa), arow's initial
	// variance and gamma, and l2sgd's calibration of the learning rate.
	struct {
		uint32_t patype;
		double c;
		uint32_t errsens;
		uint32_t averaging;
		double variance;
		double gamma;
		double eta;
		double rate;
		uint32_t samples;
		uint32_t candidates;
		uint32_t trials;
	} online;
	bool confusion;        // label mode: with --check, the confusion tables
	uint32_t nignore;      // label mode: --ignore switches given, opt_list reads their values
	int32_t argc;          // the parsed command line, for the switches given several times
	char *const *argv;
	uint32_t xval;         // train mode: K of a cross-validation over K folds, 0 for none
	const char *groups;    // train mode, with -x: the group of each sequence, one per line
	const char *foldmodels; // train mode, with -x: the folder to write the fold models to
} opt_t;

TARVIK_API extern const opt_t opt_defaults;

TARVIK_API void opt_parse(int argc, char *argv[], opt_t *opt);
// The values of every occurrence of the repeatable switch dlong, in command-line order.
TARVIK_API uint32_t opt_list(const opt_t *opt, const char *dlong, const char **vals, uint32_t n);
// The switches of the parsed command line with their values, in order, without the input
// and output files and without the switches whose long names drop (NULL-terminated) holds.
TARVIK_API uint32_t opt_switches(const opt_t *opt, const char *const *drop, const char **args,
                                 uint32_t n);

}  // extern "C"
