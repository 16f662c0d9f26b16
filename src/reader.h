// Sequence reader: text to encoded sequences, patterns, vocabularies.
#pragma once

#include "ioline.h"
#include "pattern.h"
#include "quark.h"
#include "sequence.h"

extern "C" {

typedef struct rdr_s {
	bool autouni;      // maximum-entropy reading
	uint32_t npats;
	uint32_t nuni;
	uint32_t nbi;
	uint32_t ntoks;
	pat_t **pats;
	qrk_t *lbl;
	qrk_t *obs;
	iol_t *iol;        // model channel, may be NULL
} rdr_t;

TARVIK_API rdr_t *rdr_new(iol_t *iol, bool autouni);
TARVIK_API void rdr_free(rdr_t *rdr);
TARVIK_API void rdr_freeraw(raw_t *raw);
TARVIK_API void rdr_freeseq(seq_t *seq);
TARVIK_API void rdr_freedat(dat_t *dat);
TARVIK_API void rdr_loadpat(rdr_t *rdr, iol_t *iol);
TARVIK_API raw_t *rdr_readraw(iol_t *iol, bool autouni);
TARVIK_API seq_t *rdr_raw2seq(rdr_t *rdr, const raw_t *raw, bool lbl);
TARVIK_API seq_t *rdr_readseq(rdr_t *rdr, iol_t *iol, bool lbl);
TARVIK_API dat_t *rdr_readdat(rdr_t *rdr, iol_t *iol, bool lbl);
TARVIK_API void rdr_load(rdr_t *rdr);
TARVIK_API void rdr_save(const rdr_t *rdr, iol_t *iol);

}  // extern "C"

// The first part of rdr_load: the reader header and the patterns, up to the
// label database.
void rdr_loadhead(rdr_t *rdr);
