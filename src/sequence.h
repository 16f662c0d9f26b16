// Sequence records shared by the reader, the model, the decoders and the trainers.
#pragma once

#include "tools.h"

extern "C" {

// Label of a position without a known label.
#define LBL_NONE UINT32_C(0xFFFFFFFF)

// One sequence as text lines, exactly as read.
typedef struct raw_s {
	uint32_t len;
	char *lines[];
} raw_t;

// One sequence as a token table; patterns read it.
typedef struct tok_s {
	uint32_t len;
	char **lbl;        // one label per line, or NULL for unlabelled data
	uint32_t *cnts;    // tokens per line
	char **toks[];     // toks[line][column]
} tok_t;

typedef struct pos_s {
	uint32_t lbl;      // label identifier, or LBL_NONE
	uint32_t ucnt;
	uint32_t bcnt;
	uint64_t *uobs;    // into seq->raw
	uint64_t *bobs;    // into seq->raw, NULL in maximum-entropy reading without patterns
	// The value of each unigram observation occurrence, its score being weight * value; NULL
	// when every value is 1, which keeps such data on the plain sums. Within a sequence
	// either every position has values or none has.
	double *uval;
} pos_t;

typedef struct seq_s {
	uint32_t len;
	uint64_t *raw;     // every observation identifier of the sequence, one block
	pos_t pos[];
} seq_t;

typedef struct dat_s {
	bool lbl;
	uint32_t mlen;
	uint32_t nseq;
	seq_t **seq;
} dat_t;

}  // extern "C"
