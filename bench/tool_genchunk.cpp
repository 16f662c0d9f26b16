// Writes a CRF model of the size of a chunking model: the vocabulary that a pattern
// file produces on a training file, with random non-zero weights.
// Usage: tool_genchunk PATTERNS TRAIN OUTPUT [SEED]
#include <stdio.h>
#include <stdlib.h>

#include <random>

#include "ioline.h"
#include "model.h"
#include "modelfile.h"
#include "quark.h"
#include "reader.h"

int main(int argc, char *argv[]) {
	if (argc < 4) {
		fprintf(stderr, "usage: %s PATTERNS TRAIN OUTPUT [SEED]\n", argv[0]);
		return 1;
	}
	const unsigned seed = argc > 4 ? (unsigned)strtoul(argv[4], nullptr, 10) : 1;
	FILE *fp = fopen(argv[1], "r");
	FILE *fd = fopen(argv[2], "r");
	FILE *fo = fopen(argv[3], "w");
	if (fp == nullptr || fd == nullptr || fo == nullptr) {
		perror("tool_genchunk");
		return 1;
	}
	rdr_t *rdr = rdr_new(nullptr, false);
	iol_t *pat = iol_new(fp, nullptr);
	rdr_loadpat(rdr, pat);
	iol_t *data = iol_new(fd, nullptr);
	dat_t *dat = rdr_readdat(rdr, data, true);
	mdl_t *mdl = mdl_new(rdr);
	mdl->type = 2;
	mdl_sync(mdl);
	// Weights in [-1, -1/64] u [1/64, 1]: never zero, so every one is written.
	std::mt19937_64 rng(seed);
	std::uniform_real_distribution<double> mag(1.0 / 64, 1.0);
	for (uint64_t f = 0; f < mdl->nftr; f++)
		mdl->theta[f] = (rng() & 1) ? mag(rng) : -mag(rng);
	iol_t *out = iol_new(nullptr, fo);
	mdl_save(mdl, out);
	fprintf(stderr, "labels %u, observations %llu, features %llu\n", mdl->nlbl,
	        (unsigned long long)mdl->nobs, (unsigned long long)mdl->nftr);
	iol_free(out);
	iol_free(data);
	iol_free(pat);
	rdr_freedat(dat);
	mdl_free(mdl);
	fclose(fo);
	fclose(fd);
	fclose(fp);
	return 0;
}
