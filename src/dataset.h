// Data sets held in memory: sequences handed over by a host as columns or attributes with
// their labels, kept as identifiers of distinct texts until a reader encodes them.
#pragma once

#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "reader.h"
#include "sequence.h"

typedef struct dts_s {
	bool attrs = false; // attribute data: each item is a key ("u" then the name) with a value
	// Each distinct text once, ended by a NUL; str[id] views it.
	std::vector<std::unique_ptr<char[]>> block;
	size_t used = 0, cap = 0; // of the last block
	std::vector<std::string_view> str;
	std::unordered_map<std::string_view, uint32_t> ids;
	// Sequence s has the tokens [seqfirst[s], seqfirst[s + 1]); token k the label lbl[k]
	// and the items item[itemfirst[k] .. itemfirst[k + 1]), of values val (empty while
	// every value is 1).
	std::vector<uint64_t> seqfirst{0};
	std::vector<uint32_t> lbl;
	std::vector<uint64_t> itemfirst{0};
	std::vector<uint32_t> item;
	std::vector<double> val;
} dts_t;

// Adds a sequence of T tokens: token t has the cnts[t] texts texts[...] (in order, token
// after token), with values vals (NULL: all 1; attribute data only), and the label
// lbls[t]. A column is a non-empty text without white space, an attribute name a
// non-empty text without tab or line end, a value finite, a label a non-empty text
// without white space. On error nothing is added; an empty sequence is left out, as a data
// file has none.
void dts_add(dts_t *dts, uint32_t T, const uint32_t *cnts, const char *const *texts,
             const double *vals, const char *const *lbls);
// The sequences encoded by rdr in their order, with their labels; each token a sequence of
// its own in maximum-entropy reading, as the lines of a data file are. NULL when empty.
dat_t *dts_encode(const dts_t *dts, rdr_t *rdr);
// The count of sequences.
inline uint64_t dts_count(const dts_t *dts) {
	return dts->seqfirst.size() - 1;
}
