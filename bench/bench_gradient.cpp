// One full gradient evaluation over the CoNLL-2000 chunking training set (the feature set of
// chunking.pat), with 1 and 2 workers, dense and sparse potentials, every unigram row holding
// weights or a tenth of them.
// Run: build-*/bench/bench_gradient --benchmark_repetitions=5 --benchmark_report_aggregates_only
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <sys/stat.h>
#include <time.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "gradient.h"
#include "ioline.h"
#include "model.h"
#include "options.h"
#include "progress.h"
#include "quark.h"
#include "reader.h"
#include "vmath.h"

namespace {

const std::string kDir = std::string(TARVIK_DATA_DIR) + "/conll2000";

struct Data {
	opt_t opt = opt_defaults;
	mdl_t *mdl = nullptr;
	dat_t *train = nullptr;
	double *g = nullptr;

	Data() {
		struct stat sb;
		if (stat((kDir + "/train.txt").c_str(), &sb) != 0)
			return;
		rdr_t *rdr = rdr_new(nullptr, false);
		FILE *pf = fopen((kDir + "/chunking.pat").c_str(), "r");
		iol_t *piol = iol_new(pf, nullptr);
		rdr_loadpat(rdr, piol);
		iol_free(piol);
		fclose(pf);
		mdl = mdl_new(rdr);
		mdl->opt = &opt;
		mdl->type = 2;
		FILE *df = fopen((kDir + "/train.txt").c_str(), "r");
		iol_t *diol = iol_new(df, nullptr);
		train = rdr_readdat(rdr, diol, true);
		iol_free(diol);
		fclose(df);
		qrk_lock(rdr->lbl, true);
		qrk_lock(rdr->obs, true);
		mdl_sync(mdl);
		g = xvm_new(mdl->nftr);
		uint64_t tok = 0;
		for (uint32_t s = 0; s < train->nseq; s++)
			tok += train->seq[s]->len;
		fprintf(stderr, "%u sequences, %llu tokens, Y=%u, F=%llu\n", train->nseq,
		        (unsigned long long)tok, mdl->nlbl, (unsigned long long)mdl->nftr);
	}
	// Small random weights keep the potentials in the range a trained model has; only
	// `permille` of the unigram rows hold any, as the l1 penalty leaves a trained model.
	void weights(uint64_t permille) {
		std::mt19937 rng(7);
		std::normal_distribution<double> w(0.0, 0.1);
		for (uint64_t f = 0; f < mdl->nftr; f++)
			mdl->theta[f] = w(rng);
		std::mt19937 pick(11);
		for (uint64_t o = 0; o < mdl->nobs; o++)
			if ((mdl->kind[o] & 1) && pick() % 1000 >= permille)
				for (uint32_t y = 0; y < mdl->nlbl; y++)
					mdl->theta[mdl->uoff[o] + y] = 0.0;
	}
	~Data() {
		xvm_free(g);
		rdr_freedat(train);
		if (mdl)
			mdl_free(mdl);
	}
};

// CPU time of the whole process, every worker thread included: on a shared machine it says more
// than the wall clock about the work one evaluation takes.
double process_cpu() {
	struct timespec ts;
	clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
	return ts.tv_sec + ts.tv_nsec * 1e-9;
}

Data &data() {
	static Data d;
	return d;
}

void BM_gradient(benchmark::State &state) {
	Data &d = data();
	if (d.mdl == nullptr) {
		state.SkipWithError("no data in " TARVIK_DATA_DIR);
		return;
	}
	d.opt.nthread = (uint32_t)state.range(0);
	d.opt.sparse = state.range(1) != 0;
	d.weights((uint64_t)state.range(2));
	grd_t *grd = grd_new(d.mdl, d.train, d.g);
	double fx = 0.0, cpu = 0.0;
	for (auto _ : state) {
		const double c0 = process_cpu();
		fx = grd_gradient(grd);
		cpu += process_cpu() - c0;
		benchmark::DoNotOptimize(fx);
	}
	grd_free(grd);
	state.counters["obj"] = fx;
	state.counters["proc_cpu_ms"] = cpu * 1e3 / state.iterations();
}

// The recursions alone: forward-backward over the potentials of the first 64 training
// sequences, formed once beforehand and small enough to stay in cache; per token.
void BM_fwdbwd(benchmark::State &state) {
	Data &d = data();
	if (d.mdl == nullptr) {
		state.SkipWithError("no data in " TARVIK_DATA_DIR);
		return;
	}
	d.opt.sparse = false;
	d.weights(1000);
	const uint32_t S = d.train->nseq < 64 ? d.train->nseq : 64;
	std::vector<grd_st_t *> sts(S);
	uint64_t tok = 0;
	for (uint32_t s = 0; s < S; s++) {
		const seq_t *seq = d.train->seq[s];
		sts[s] = grd_stnew(d.mdl, nullptr);
		grd_stcheck(sts[s], seq->len);
		sts[s]->first = 0;
		sts[s]->last = seq->len - 1;
		grd_fldopsi(sts[s], seq);
		tok += seq->len;
	}
	for (auto _ : state)
		for (uint32_t s = 0; s < S; s++)
			grd_flfwdbwd(sts[s], d.train->seq[s]);
	for (grd_st_t *st : sts)
		grd_stfree(st);
	state.SetItemsProcessed((int64_t)(state.iterations() * tok));
}
BENCHMARK(BM_fwdbwd)->Unit(benchmark::kMicrosecond);

BENCHMARK(BM_gradient)
    ->ArgNames({"threads", "sparse", "rows"})
    ->Args({1, 0, 1000})
    ->Args({2, 0, 1000})
    ->Args({1, 1, 1000})
    ->Args({2, 1, 1000})
    ->Args({1, 0, 100})
    ->Args({2, 0, 100})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

} // namespace

BENCHMARK_MAIN();
