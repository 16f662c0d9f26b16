// Lookups of existing keys in a quark database built from real observations
// (the CoNLL-2000 chunking features when the data are present, else synthetic
// keys of the same shape).
#include <benchmark/benchmark.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "quark.h"
#include "reader.h"

namespace {

std::vector<std::string> keys() {
	std::vector<std::string> out;
	const std::string dir = TARVIK_DATA_DIR "/conll2000/";
	FILE *pf = fopen((dir + "chunking.pat").c_str(), "r");
	FILE *df = fopen((dir + "train.txt").c_str(), "r");
	if (pf != NULL && df != NULL) {
		rdr_t *rdr = rdr_new(NULL, false);
		iol_t *pi = iol_new(pf, NULL), *di = iol_new(df, NULL);
		rdr_loadpat(rdr, pi);
		dat_t *dat = rdr_readdat(rdr, di, true);
		// In the order the reader looks them up, so the access pattern is real.
		for (uint32_t s = 0; s < dat->nseq; s++)
			for (uint32_t t = 0; t < dat->seq[s]->len; t++) {
				const pos_t &p = dat->seq[s]->pos[t];
				for (uint32_t i = 0; i < p.ucnt; i++)
					out.emplace_back(qrk_id2str(rdr->obs, p.uobs[i]));
			}
		rdr_freedat(dat);
		rdr_free(rdr);
		iol_free(pi);
		iol_free(di);
	} else {
		for (int i = 0; i < 4000000; i++)
			out.push_back("u:w0=" + std::to_string(i * 2654435761u % 200000));
	}
	if (pf != NULL)
		fclose(pf);
	if (df != NULL)
		fclose(df);
	return out;
}

void BM_QrkLookupExisting(benchmark::State &state) {
	static const std::vector<std::string> ks = keys();
	qrk_t *qrk = qrk_new();
	for (auto &k : ks)
		qrk_str2id(qrk, k.c_str());
	qrk_lock(qrk, true);
	size_t i = 0;
	for (auto _ : state) {
		benchmark::DoNotOptimize(qrk_str2id(qrk, ks[i].c_str()));
		if (++i == ks.size())
			i = 0;
	}
	state.counters["keys"] = (double)qrk_count(qrk);
	qrk_free(qrk);
}
BENCHMARK(BM_QrkLookupExisting);

} // namespace

BENCHMARK_MAIN();
