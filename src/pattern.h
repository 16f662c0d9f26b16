// Feature patterns and their regular-expression matcher.
#pragma once

#include <string>

#include "sequence.h"
#include "tools.h"

extern "C" {

typedef struct pat_item_s {
	char type;        // 's' literal, 'x' token, 't' test, 'm' match
	bool caps;        // output converted to lower case
	char *value;      // literal text or expression; NULL for 'x'
	bool absolute;
	int32_t offset;
	uint32_t column;
} pat_item_t;

typedef struct pat_s {
	char *src;
	uint32_t ntoks;
	uint32_t nitems;
	pat_item_t items[];
} pat_t;

// Takes ownership of p.
TARVIK_API pat_t *pat_comp(char *p);
TARVIK_API char *pat_exec(const pat_t *pat, const tok_t *tok, uint32_t at);
TARVIK_API void pat_free(pat_t *pat);

}  // extern "C"

using pat_ptr = std::unique_ptr<pat_t, free_with<pat_free>>;

// Lengths a caller knows already, so that applying a pattern measures no text: item[i] is
// the length of items[i].value for every literal item, tok[line][column] the length of
// toks[line][column].
struct pat_lens {
	const size_t *item;
	const size_t *const *tok;
};

// pat_exec appending to a caller's buffer, for the reader's hot path; lens may be NULL.
void pat_exec_append(const pat_t *pat, const tok_t *tok, uint32_t at, std::string &out,
                     const pat_lens *lens = nullptr);
