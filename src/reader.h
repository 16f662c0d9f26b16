// Sequence reader: text to encoded sequences, patterns, vocabularies.
#pragma once

#include "ioline.h"
#include "pattern.h"
#include "quark.h"
#include "sequence.h"

#include <functional>
#include <string>
#include <vector>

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
	// Attribute reading: every line is a label and tab-separated attributes, each a
	// unigram observation with an optional value, and the label bigram "b" comes at every
	// position; the patterns are not applied.
	bool attrs;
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
// Encodes one sequence given as columns, as rdr_raw2seq encodes the lines they would make:
// line t has the cnts[t] columns cols[t][0 ..) and the label lbls[t] (lbls NULL: none).
seq_t *rdr_cols2seq(rdr_t *rdr, uint32_t T, const uint32_t *cnts,
                    const char *const *const *cols, const char *const *lbls);
// Encodes one sequence of attribute data: line t has the keys ("u" then the attribute's
// name) keys[first[t] .. first[t + 1]), of values vals (NULL: all 1), and the label lbls[t]
// (lbls NULL: none).
seq_t *rdr_attrs2seq(rdr_t *rdr, uint32_t T, const size_t *first, const char *const *keys,
                     const double *vals, const char *const *lbls);
// Drops every pattern.
void rdr_clearpats(rdr_t *rdr);
// Appends a compiled pattern, counted by its kind, growing the array as patterns
// actually come. Takes ownership of pat.
void rdr_addpat(rdr_t *rdr, pat_t *pat);

}  // extern "C"

using rdr_ptr = std::unique_ptr<rdr_t, free_with<rdr_free>>;
using raw_ptr = std::unique_ptr<raw_t, free_with<rdr_freeraw>>;
using seq_ptr = std::unique_ptr<seq_t, free_with<rdr_freeseq>>;
using dat_ptr = std::unique_ptr<dat_t, free_with<rdr_freedat>>;

// Where a sequence came from, so that an error in encoding it can name its line. rdr_readraw
// records it for the thread that reads; a sequence encoded on another thread takes it along:
// rdr_origin_get on the reading thread, right after rdr_readraw, and rdr_origin_set on the
// encoding one, before rdr_raw2seq.
struct rdr_origin {
	const raw_t *raw = nullptr; // the sequence, while it is the last read
	std::string name;           // its channel's name; empty when unnamed
	uint64_t first = 0;         // line number of raw->lines[0]
};
rdr_origin rdr_origin_get(const raw_t *raw);
void rdr_origin_set(const rdr_origin &o);

// rdr_readraw into storage the caller keeps from sequence to sequence, without an
// allocation per line: the lines of the next sequence, each ended by a NUL, one after the
// other in text, line i starting at off[i]. False at end of input; *first is the number of
// the first line in the channel (rdr_origin's).
bool rdr_readlines(iol_t *iol, bool autouni, std::string &text, std::vector<size_t> &off,
                   uint64_t *first);

// Replaces the patterns by those compiled from the n texts; ntoks is left as it is.
void rdr_setpats(rdr_t *rdr, const char *const *src, uint32_t n);

// The data set of the sequences next() gives until it gives NULL, with the reading
// progress of rdr_readdat; NULL when there is none.
dat_t *rdr_gather(bool lbl, const std::function<seq_t *()> &next);
