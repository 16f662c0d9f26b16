// Reads a labelled data file with a pattern file into a dataset, as train
// mode does, and prints what was read and how long it took.
#include <stdio.h>
#include <time.h>

#include "reader.h"

int main(int argc, char *argv[]) {
	if (argc != 3) {
		fprintf(stderr, "usage: tool_read PATTERNS DATA\n");
		return 1;
	}
	FILE *pf = fopen(argv[1], "r");
	FILE *df = fopen(argv[2], "r");
	if (pf == NULL || df == NULL) {
		perror("tool_read");
		return 1;
	}
	timespec t0, t1;
	clock_gettime(CLOCK_MONOTONIC, &t0);
	rdr_t *rdr = rdr_new(NULL, false);
	iol_t *pat = iol_new(pf, NULL);
	rdr_loadpat(rdr, pat);
	iol_t *dat = iol_new(df, NULL);
	dat_t *ds = rdr_readdat(rdr, dat, true);
	clock_gettime(CLOCK_MONOTONIC, &t1);
	// A digest of the vocabularies in identifier order and of every list,
	// to check that a faster reader still gives exactly the same encoding.
	uint64_t tokens = 0, digest = 1469598103934665603u;
	auto mix = [&](uint64_t v) { digest = (digest ^ v) * 1099511628211u; };
	for (uint64_t i = 0; i < qrk_count(rdr->obs); i++)
		for (const char *c = qrk_id2str(rdr->obs, i); *c; c++)
			mix((unsigned char)*c);
	for (uint64_t i = 0; i < qrk_count(rdr->lbl); i++)
		for (const char *c = qrk_id2str(rdr->lbl, i); *c; c++)
			mix((unsigned char)*c);
	for (uint32_t i = 0; ds != NULL && i < ds->nseq; i++) {
		tokens += ds->seq[i]->len;
		for (uint32_t t = 0; t < ds->seq[i]->len; t++) {
			const pos_t *p = &ds->seq[i]->pos[t];
			mix(p->lbl);
			for (uint32_t k = 0; k < p->ucnt; k++)
				mix(p->uobs[k]);
			mix(UINT64_MAX);
			for (uint32_t k = 0; k < p->bcnt; k++)
				mix(p->bobs[k]);
		}
	}
	printf(
	    "seconds=%.3f sequences=%u tokens=%llu observations=%llu labels=%llu digest=%016llx\n",
	    (t1.tv_sec - t0.tv_sec) + (t1.tv_nsec - t0.tv_nsec) * 1e-9, ds ? ds->nseq : 0,
	    (unsigned long long)tokens, (unsigned long long)qrk_count(rdr->obs),
	    (unsigned long long)qrk_count(rdr->lbl), (unsigned long long)digest);
	rdr_freedat(ds);
	rdr_free(rdr);
	iol_free(pat);
	iol_free(dat);
	fclose(pf);
	fclose(df);
	return 0;
}
