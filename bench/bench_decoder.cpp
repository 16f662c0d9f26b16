// Decoding alone (scores + Viterbi / n-best) over the CoNLL-2000 chunking test set, with a
// model of the size of a chunking model: the vocabulary of chunking.pat on train.txt and
// random non-zero weights. Reading and output are not part of these figures.
// Run: build-*/bench/bench_decoder --benchmark_repetitions=5 --benchmark_report_aggregates_only
#include <benchmark/benchmark.h>

#include <stdio.h>

#include <random>
#include <string>
#include <vector>

#include "decoder.h"
#include "ioline.h"
#include "model.h"
#include "options.h"
#include "reader.h"

namespace {

const std::string kDir = std::string(TARVIK_DATA_DIR) + "/conll2000";

struct Data {
	opt_t opt = opt_defaults;
	mdl_t *mdl = nullptr;
	dat_t *test = nullptr;
	uint64_t tokens = 0;
	bool ok = false;

	Data() {
		FILE *fp = fopen((kDir + "/chunking.pat").c_str(), "r");
		FILE *ftr = fopen((kDir + "/train.txt").c_str(), "r");
		FILE *fte = fopen((kDir + "/test.txt").c_str(), "r");
		if (fp == nullptr || ftr == nullptr || fte == nullptr)
			return;
		rdr_t *rdr = rdr_new(nullptr, false);
		rdr_loadpat(rdr, iol_new(fp, nullptr));
		dat_t *train = rdr_readdat(rdr, iol_new(ftr, nullptr), true);
		mdl = mdl_new(rdr);
		mdl->opt = &opt;
		mdl->type = 2;
		mdl_sync(mdl);
		rdr_freedat(train);
		test = rdr_readdat(rdr, iol_new(fte, nullptr), true);
		std::mt19937_64 rng(1);
		std::uniform_real_distribution<double> mag(1.0 / 64, 1.0);
		for (uint64_t f = 0; f < mdl->nftr; f++)
			mdl->theta[f] = (rng() & 1) ? mag(rng) : -mag(rng);
		for (uint32_t s = 0; s < test->nseq; s++)
			tokens += test->seq[s]->len;
		ok = true;
	}
};

Data &data() {
	static Data d;
	return d;
}

// psc: ask for the per-position scores too, which the plain best path (as in
// evaluation and labelling without scores) does without.
void run(benchmark::State &state, uint32_t type, bool post, uint32_t N, bool psc_too = true) {
	Data &d = data();
	if (!d.ok) {
		state.SkipWithError("conll2000 data not found");
		return;
	}
	d.mdl->type = type;
	d.opt.lblpost = post;
	std::vector<uint32_t> out((size_t)d.test->mlen * N);
	std::vector<double> psc((size_t)d.test->mlen * N), sc(N);
	for (auto _ : state) {
		for (uint32_t s = 0; s < d.test->nseq; s++) {
			const seq_t *seq = d.test->seq[s];
			if (N == 1)
				tag_viterbi(d.mdl, seq, out.data(), sc.data(), psc_too ? psc.data() : nullptr);
			else
				tag_nbviterbi(d.mdl, seq, N, out.data(), sc.data(), psc.data());
		}
		benchmark::DoNotOptimize(out.data());
	}
	state.counters["tokens/s"] =
	    benchmark::Counter((double)d.tokens, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_ViterbiCrf(benchmark::State &s) {
	run(s, 2, false, 1);
}
void BM_ViterbiCrfPlain(benchmark::State &s) {
	run(s, 2, false, 1, false);
}
void BM_ViterbiMemm(benchmark::State &s) {
	run(s, 1, false, 1);
}
void BM_ViterbiPost(benchmark::State &s) {
	run(s, 2, true, 1);
}
void BM_Nbest5Crf(benchmark::State &s) {
	run(s, 2, false, 5);
}

BENCHMARK(BM_ViterbiCrf)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ViterbiCrfPlain)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ViterbiMemm)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ViterbiPost)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Nbest5Crf)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
