// Run by mpirun on three processes: sums over the ranks of values whose rounding tells the
// order of the additions. Each line holds 1, 1 and 2^53 in some arrangement over ranks 0, 1
// and 2: a 1 added to 2^53 alone is lost to rounding, while the two 1s added first make 2.
// Every rank prints, for each arrangement, how far its sum lies above 2^53.
#include <stdio.h>

#include "dist.h"

int main() {
	try {
		dst_start();
		const uint64_t big = UINT64_C(1) << 53;
		const uint64_t lines[3][3] = {{1, big, 1}, {big, 1, 1}, {1, 1, big}};
		printf("rank %u of %u:", dst_rank(), dst_size());
		for (const auto &line : lines)
			printf(" %llu", (unsigned long long)(dst_total(line[dst_rank() % 3]) - big));
		printf("\n");
		fflush(stdout);
		dst_finish();
	} catch (const tarvik_error &e) {
		fprintf(stderr, "error: %s\n", e.text.c_str());
		return 1;
	}
	return 0;
}
