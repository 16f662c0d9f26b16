// The table of plain scores.
#include "score.h"

extern "C" {

// Fills each position's Y*Y block of psi from the unigram sums u and the bigram block b that
// sct_each supplies, at the vector width xvm_dispatch picks.
void sct_fill(const mdl_t *mdl, const seq_t *seq, double *psi, double *uni, double *big,
              const uint64_t *live) {
	const uint64_t Y = mdl->nlbl, YY = Y * Y;
	xvm_dispatch([&]<int N>() XVM_INLINE_LAMBDA {
		sct_each<N>(mdl, seq, uni, big, live,
		            [&](uint64_t t, const double *u, const double *b) XVM_INLINE_LAMBDA {
			            double *row = psi + t * YY;
			            for (uint64_t yp = 0; yp < Y; yp++) {
				            // A null b (position 0 or no bigram observations) makes every row yp a
				            // copy of u; otherwise row yp adds bigram row yp to u.
				            if (b == nullptr)
					            memcpy(row + yp * Y, u, Y * sizeof(double));
				            else
					            xvm_row_sum<N>(row + yp * Y, u, b + yp * Y, Y);
			            }
		            });
	});
}

} // extern "C"

sct_nonfinite::sct_nonfinite() : tarvik_error("training diverged: the objective is not finite", false) {}

sct_nonfinite::~sct_nonfinite() = default;

// Called by sct_unirow when valued unigram sums come out non-finite.
void sct_overflow() {
	throw sct_nonfinite();
}
