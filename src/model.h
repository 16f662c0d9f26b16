// The model: options, reader, feature index and weights.
#pragma once

#include "ioline.h"
#include "options.h"
#include "reader.h"
#include "sequence.h"

extern "C" {

typedef struct mdl_s {
	const opt_t *opt;
	uint32_t type;     // 0 maxent, 1 memm, 2 crf
	uint32_t nlbl;     // Y
	uint64_t nobs;     // O
	uint64_t nftr;     // F, length of theta
	uint8_t *kind;     // bit 1: unigram block, bit 2: bigram block
	uint64_t *uoff;    // theta[uoff[o] + y]
	uint64_t *boff;    // theta[boff[o] + yp * Y + y]
	double *theta;
	rdr_t *reader;
	// The features training may make non-zero, NULL for all of them (spc_t, space.h).
	struct spc_s *space;
	// The mapped model image that kind, uoff, boff, theta and the reader's databases lie
	// in, read only; NULL when the model owns them.
	struct img_s *image;
} mdl_t;

TARVIK_API mdl_t *mdl_new(rdr_t *rdr);
TARVIK_API void mdl_free(mdl_t *mdl);
TARVIK_API void mdl_sync(mdl_t *mdl);
TARVIK_API void mdl_compact(mdl_t *mdl);

}  // extern "C"

using mdl_ptr = std::unique_ptr<mdl_t, free_with<mdl_free>>;

// The names of the model's labels, by identifier.
inline std::vector<const char *> mdl_labels(const mdl_t *mdl) {
	std::vector<const char *> lbls(mdl->nlbl);
	for (uint32_t y = 0; y < mdl->nlbl; y++)
		lbls[y] = qrk_id2str(mdl->reader->lbl, y);
	return lbls;
}

// The blocks of an observation, from the first character of its key: bit 1 unigram
// ('u'), bit 2 bigram ('b'), both for '*'.
inline uint8_t mdl_kindof(const char *key) {
	switch (key[0]) {
	case 'u':
		return 1;
	case 'b':
		return 2;
	case '*':
		return 3;
	default:
		return 0;
	}
}
