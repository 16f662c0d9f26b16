// Big model files for the model I/O benchmark.
//   tool_genmodel gen FILE [NWEIGHTS]   writes a CRF model with about NWEIGHTS non-zero weights
//                                       (default 10 million): 22 labels, unigram observations
//                                       and a few bigram ones
//   tool_genmodel load FILE             loads FILE and nothing else
// Each prints the seconds spent in mdl_save or mdl_load on stderr.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "model.h"
#include "modelfile.h"
#include "quark.h"
#include "reader.h"

namespace {

double now() {
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec + ts.tv_nsec * 1e-9;
}

int usage() {
	fprintf(stderr, "usage: tool_genmodel gen FILE [NWEIGHTS] | load FILE\n");
	return 1;
}

}  // namespace

int main(int argc, char *argv[]) {
	if (argc < 3)
		return usage();
	if (strcmp(argv[1], "gen") == 0) {
		const uint64_t want = argc > 3 ? strtoull(argv[3], nullptr, 10) : 10000000;
		const uint32_t Y = 22;
		const uint64_t nbi = 21;
		const uint64_t nuni = (want - (want > nbi * Y * Y ? nbi * Y * Y : 0)) / Y + 1;
		rdr_t *rdr = rdr_new(nullptr, false);
		char key[64];
		for (uint32_t y = 0; y < Y; y++) {
			snprintf(key, sizeof(key), "L%02u", y);
			qrk_str2id(rdr->lbl, key);
		}
		for (uint64_t o = 0; o < nuni; o++) {
			snprintf(key, sizeof(key), "u:w[0]=tok%llu", (unsigned long long)o);
			qrk_str2id(rdr->obs, key);
		}
		for (uint64_t o = 0; o < nbi; o++) {
			snprintf(key, sizeof(key), "b:pos=%llu", (unsigned long long)o);
			qrk_str2id(rdr->obs, key);
		}
		mdl_t *mdl = mdl_new(rdr);
		mdl->type = 2;
		mdl_sync(mdl);
		// Weights of trained models: mostly small, every mantissa bit in use.
		uint64_t s = 88172645463325252ull;
		for (uint64_t f = 0; f < mdl->nftr; f++) {
			s ^= s << 13;
			s ^= s >> 7;
			s ^= s << 17;
			mdl->theta[f] = ((double)(s >> 11) / 9007199254740992.0 - 0.5) * 8.0;
			if (mdl->theta[f] == 0.0)
				mdl->theta[f] = 1.0;
		}
		FILE *out = fopen(argv[2], "w");
		if (out == nullptr) {
			perror(argv[2]);
			return 1;
		}
		iol_t *iol = iol_new(nullptr, out);
		const double t0 = now();
		mdl_save(mdl, iol);
		if (fclose(out) != 0) {
			perror(argv[2]);
			return 1;
		}
		fprintf(stderr, "saved %llu weights in %.3f s\n", (unsigned long long)mdl->nftr,
		        now() - t0);
		iol_free(iol);
		mdl_free(mdl);
		return 0;
	}
	if (strcmp(argv[1], "load") == 0) {
		FILE *in = fopen(argv[2], "r");
		if (in == nullptr) {
			perror(argv[2]);
			return 1;
		}
		rdr_t *rdr = rdr_new(iol_new(in, nullptr), false);
		mdl_t *mdl = mdl_new(rdr);
		const double t0 = now();
		mdl_load(mdl);
		fprintf(stderr, "loaded %llu weights in %.3f s\n", (unsigned long long)mdl->nftr,
		        now() - t0);
		fclose(in);
		mdl_free(mdl);
		return 0;
	}
	return usage();
}
