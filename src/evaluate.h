// Check-mode statistics: token counts per label of the model and, when the labels are chunk
// tags, chunk counts per type by the usual CoNLL rules.
#pragma once

#include "tools.h"

extern "C" {

// One chunk type: chunks in the references, in the predictions, and predicted exactly
// (same type, start and end).
typedef struct evl_type_s {
	const char *name;
	uint64_t nref;
	uint64_t nprd;
	uint64_t nok;
} evl_type_t;

typedef struct evl_s {
	uint32_t nlbl;    // Y, labels of the model
	char **lbls;      // their names
	uint64_t tcnt;    // positions of the sequences added
	uint64_t terr;    // positions whose known reference differs from the prediction
	uint64_t scnt;    // sequences
	uint64_t serr;    // sequences with such a position
	uint64_t *stat;   // [3][Y]: reference is y, prediction is y (known reference), both
	uint64_t nunk;    // positions whose reference the model does not know
	char *unk;        // the first such reference, NULL when none
	bool chunks;      // every label is O or a chunk tag: chunk figures are kept
	uint64_t ctok;    // chunk section: positions, and those whose two texts agree
	uint64_t cacc;
	uint64_t nref;    // chunks of the references, of the predictions, correct
	uint64_t nprd;
	uint64_t nok;
	void *priv;       // per-type counts and the parsed labels
} evl_t;

// An empty record for the Y labels named in lbls (copied).
TARVIK_API evl_t *evl_new(const char *const *lbls, uint32_t Y);
TARVIK_API void evl_free(evl_t *evl);
// Adds one sequence of T positions: ref[t] the reference text as written (NULL when the line
// has none), rid[t] its label identifier or 0xFFFFFFFF when the model does not know it,
// prd[t * stride] the predicted label.
TARVIK_API void evl_add(evl_t *evl, uint32_t T, const char *const *ref, const uint32_t *rid,
                        const uint32_t *prd, uint32_t stride);
// Chunk types seen so far, sorted by name; evl_type fills the i-th (i < evl_ntypes).
TARVIK_API uint32_t evl_ntypes(const evl_t *evl);
TARVIK_API void evl_type(const evl_t *evl, uint32_t i, evl_type_t *type);
// Writes the warning on unknown references, then the check-mode summary, the per-label
// table, the micro-averaged line and the chunk section through warning and info. Fails when
// no position had a reference the model knows (without the figures when nothing was read).
TARVIK_API void evl_report(const evl_t *evl);

// Averages over the labels (or chunk types) met in the references or the predictions, the
// ignored ones left out: their number, summed counts, and the unweighted (macro) and
// reference-weighted means of precision, recall and F1. A ratio over nothing counts 0.
typedef struct evl_avg_s {
	uint32_t n;
	uint64_t nref;
	uint64_t nprd;
	uint64_t nok;
	double pr, rc, f1;    // macro
	double wpr, wrc, wf1; // weighted by nref
} evl_avg_t;

// Leaves the label or chunk type called name out of the averages; false when it is
// neither a label of the model nor the type of one.
TARVIK_API bool evl_ignore(evl_t *evl, const char *name);
TARVIK_API bool evl_ignored(const evl_t *evl, const char *name);
TARVIK_API void evl_averages(const evl_t *evl, bool chunks, evl_avg_t *avg);
// conf[r * Y + p]: scored positions of reference r predicted as p.
TARVIK_API const uint64_t *evl_confusion(const evl_t *evl);
// Chunks of reference type r whose span is exactly that of a predicted chunk of type p, r and
// p indices of evl_type; index evl_ntypes(evl) stands for no chunk of that span on that side.
TARVIK_API uint64_t evl_chunk_confusion(const evl_t *evl, uint32_t r, uint32_t p);
// Writes, after evl_report, the counts and averages of each label and, for chunk tags, of each
// chunk type.
TARVIK_API void evl_report_counts(const evl_t *evl);
// Writes the confusion table of the labels and, for chunk tags, that of the chunk types.
TARVIK_API void evl_report_confusion(const evl_t *evl);

} // extern "C"

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

using evl_ptr = std::unique_ptr<evl_t, free_with<evl_free>>;

// The check figures of lists of label sequences: labels the model's labels, refs[s][t] and
// prds[s][t] texts. A prediction must be one of labels; a reference need not be.
inline evl_ptr evl_check(const std::vector<std::string> &labels,
                         const std::vector<std::vector<std::string>> &refs,
                         const std::vector<std::vector<std::string>> &prds) {
	if (labels.size() > UINT32_MAX || refs.size() != prds.size())
		fatal("evaluation: mismatched sequences");
	std::vector<const char *> names;
	std::unordered_map<std::string, uint32_t> ids;
	for (const std::string &l : labels) {
		ids.emplace(l, (uint32_t)names.size());
		names.push_back(l.c_str());
	}
	evl_ptr evl(evl_new(names.data(), (uint32_t)names.size()));
	std::vector<const char *> ref;
	std::vector<uint32_t> rid, prd;
	for (size_t s = 0; s < refs.size(); s++) {
		const size_t T = refs[s].size();
		if (prds[s].size() != T || T > UINT32_MAX)
			fatal("evaluation: mismatched sequences");
		ref.clear();
		rid.clear();
		prd.clear();
		for (size_t t = 0; t < T; t++) {
			ref.push_back(refs[s][t].c_str());
			auto r = ids.find(refs[s][t]);
			rid.push_back(r == ids.end() ? UINT32_C(0xFFFFFFFF) : r->second);
			auto p = ids.find(prds[s][t]);
			if (p == ids.end())
				fatal("evaluation: unknown predicted label '%s'", prds[s][t].c_str());
			prd.push_back(p->second);
		}
		evl_add(evl.get(), (uint32_t)T, ref.data(), rid.data(), prd.data(), 1);
	}
	return evl;
}
