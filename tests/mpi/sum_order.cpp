// Run by mpirun on three processes: sums over the ranks of values whose rounding tells the
// order of the additions. Each line holds 1, 1 and 2^53 in some arrangement over ranks 0, 1
// and 2: a 1 added to 2^53 alone is lost to rounding, while the two 1s added first make 2.
// Every rank prints, for each arrangement, how far its sum lies above 2^53, as summed by
// dst_sum and by the owners of the parts of a vector.
#include <stdio.h>
#include <string.h>

#include "dist.h"

// The transport built into this test quiets its own copy of the flag.
bool diag_quiet = false;

int main() {
	try {
		dst_start();
		const uint64_t big = UINT64_C(1) << 53;
		const uint64_t lines[3][3] = {{1, big, 1}, {big, 1, 1}, {1, 1, big}};
		printf("rank %u of %u:", dst_rank(), dst_size());
		for (const auto &line : lines)
		{
			double v = (double)line[dst_rank() % 3];
			dst_sum(&v, 1);
			printf(" %llu", (unsigned long long)v - big);
		}
		// The same sums made by the owners of the parts of a vector, element i of every
		// arrangement owned by rank i, then gathered.
		double all[12] = {};
		for (uint32_t i = 0; i < 3; i++)
			all[4 * i] = (double)lines[i][dst_rank() % 3];
		const uint64_t cut[4] = {0, 4, 8, 12};
		double mine[4];
		dst_sumscatter(all, mine, cut);
		memcpy(all + cut[dst_rank()], mine, sizeof(mine));
		dst_allgather(all, cut);
		printf(" |");
		for (uint32_t i = 0; i < 3; i++)
			printf(" %llu", (unsigned long long)(all[4 * i] - (double)big));
		printf("\n");
		fflush(stdout);
		dst_finish();
	} catch (const tarvik_error &e) {
		fprintf(stderr, "error: %s\n", e.text.c_str());
		return 1;
	}
	return 0;
}
