// Small models built from text for the trainer tests.
#pragma once

#include <string.h>

#include <string>
#include <vector>

#include "model.h"
#include "options.h"
#include "progress.h"
#include "quark.h"
#include "reader.h"
#include "testutil.h"

namespace trainutil {

// A synchronised model over labelled training text, with its own copy of the options and
// the data sets. Observations that appear only in `unseen` are known to the model but
// absent from the training data; that text becomes the development set.
struct Model {
	opt_t opt;
	mdl_t *mdl = nullptr;
	dat_t *dat = nullptr; // the training set
	dat_t *dev = nullptr; // the development set, NULL for none

	Model(const char *type, const std::string &pat, const std::string &train,
	      const std::string &unseen = "") {
		opt = opt_defaults;
		opt.type = type;
		opt.stopwin = 0;
		rdr_t *rdr = rdr_new(nullptr, false);
		if (!pat.empty())
			read(pat, [&](iol_t *iol) { rdr_loadpat(rdr, iol); });
		mdl = mdl_new(rdr);
		mdl->opt = &opt;
		mdl->type = strcmp(type, "maxent") == 0 ? 0 : strcmp(type, "memm") == 0 ? 1 : 2;
		read(train, [&](iol_t *iol) { dat = rdr_readdat(rdr, iol, true); });
		if (!unseen.empty())
			read(unseen, [&](iol_t *iol) { dev = rdr_readdat(rdr, iol, true); });
		qrk_lock(rdr->lbl, true);
		qrk_lock(rdr->obs, true);
		mdl_sync(mdl);
	}
	~Model() {
		mdl_free(mdl);
		if (dat != nullptr)
			rdr_freedat(dat);
		if (dev != nullptr)
			rdr_freedat(dev);
	}
	Model(const Model &) = delete;
	Model &operator=(const Model &) = delete;

	// Gives run the data sets.
	void lend(uit_run_t *run) const {
		run->train = dat;
		run->devel = dev;
	}
	void train(void (*trainer)(mdl_t *, uit_run_t *)) {
		uit_run_t run{};
		lend(&run);
		uit_setup(mdl, &run);
		trainer(mdl, &run);
		uit_cleanup(mdl, &run);
	}
	std::vector<double> theta() const {
		return std::vector<double>(mdl->theta, mdl->theta + mdl->nftr);
	}
	uint64_t obs(const char *key) const {
		return qrk_str2id(mdl->reader->obs, key);
	}
	uint32_t lbl(const char *key) const {
		return (uint32_t)qrk_str2id(mdl->reader->lbl, key);
	}

      private:
	template <typename Fn> static void read(const std::string &text, Fn fn) {
		iol_t *iol = testutil::input_iol(text);
		fn(iol);
		iol_free(iol);
	}
};

// Bit-level equality, so that -0.0 and 0.0 differ and NaN equals itself.
inline bool same_bits(const std::vector<double> &a, const std::vector<double> &b) {
	return a.size() == b.size() && memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// Deterministic toy tagging data: words from a small vocabulary, each with its own tag and
// a tag that depends on the previous word for a few of them.
inline std::string toy_data(uint32_t nseq, uint32_t seed = 1) {
	static const char *words[] = {"the", "cat", "sat", "on", "a",
	                              "mat", "dog", "ran", "to", "it"};
	static const char *tags[] = {"D", "N", "V", "P", "D", "N", "N", "V", "P", "N"};
	std::string out;
	uint32_t r = seed;
	for (uint32_t s = 0; s < nseq; s++) {
		r = r * 1103515245u + 12345u;
		const uint32_t len = 2 + (r >> 16) % 6;
		uint32_t prev = 0;
		for (uint32_t t = 0; t < len; t++) {
			r = r * 1103515245u + 12345u;
			const uint32_t w = (r >> 16) % 10;
			const char *tag = (w == 9 && prev == 2) ? "X" : tags[w];
			out += std::string(words[w]) + " " + tag + "\n";
			prev = w;
		}
		out += "\n";
	}
	return out;
}

inline const char *toy_patterns = "u:w=%x[0,0]\nu:p=%x[-1,0]\nb\n";

} // namespace trainutil
