// The table of plain scores of a sequence, the one piece of code that forms it for the
// decoder and the gradient alike:
//   psi[t][yp][y] = sum_u theta[uoff[u] + y] * v_u + sum_b theta[boff[b] + yp*Y + y],
// the unigram sum over the observations u of position t and the bigram sum over its
// observations b, both from +0 in list order, v_u being the value of the occurrence u (the
// factor is left out when the position has no values); position 0 gets no bigram term.
#pragma once

#include <string.h>

#include <cmath>

#include "model.h"
#include "sequence.h"
#include "tools.h"
#include "vmath.h"

// A score that is not a finite number, met where it is made: attribute values too large for
// the weights they multiply. Its text is training's; labelling catches it to say what it
// met and where.
struct TARVIK_API sct_nonfinite : tarvik_error {
	sct_nonfinite();
	~sct_nonfinite() override;
};
[[noreturn]] TARVIK_API void sct_overflow();

extern "C" {

// Fills psi (T*Y*Y) for seq; uni (Y) and big (Y*Y) are scratch rows. live, when not
// NULL, is a bitmap of the unigram rows holding a weight other than +0 (sct_live).
TARVIK_API void sct_fill(const mdl_t *mdl, const seq_t *seq, double *psi, double *uni,
                         double *big, const uint64_t *live);

} // extern "C"

// The value of unigram observation n of a position: what its weights are multiplied by in
// a score, for the explanations of a score.
inline double sct_value(const pos_t *pos, uint32_t n) {
	return pos->uval == nullptr ? 1.0 : pos->uval[n];
}

// How many positions ahead the unigram rows are requested.
constexpr uint64_t kSctAhead = 4;

// Bit o of live tells whether unigram row o may hold a weight other than +0. A row of +0
// adds nothing to a sum that starts at +0 (it is never -0), so it need not be read.
inline bool sct_live(const uint64_t *live, uint64_t o) {
	return live == nullptr || (live[o / 64] >> (o % 64) & 1) != 0;
}

// The unigram rows of a position are scattered over the whole weight vector (and gradient,
// base being either): ask for them a little ahead, so that their misses overlap the work
// on earlier positions.
inline void sct_prefetch(const mdl_t *mdl, const double *base, const pos_t *pos,
                         const uint64_t *live = nullptr) {
	const uint64_t bytes = (uint64_t)mdl->nlbl * sizeof(double);
	for (uint32_t n = 0; n < pos->ucnt; n++) {
		if (!sct_live(live, pos->uobs[n]))
			continue;
		const char *row = (const char *)(base + mdl->uoff[pos->uobs[n]]);
		for (uint64_t b = 0; b < bytes; b += 64)
			xvm_prefetch(row + b);
		xvm_prefetch(row + bytes - 1);
	}
}

// The feature index entries of a position, needed before its rows can be requested.
inline void sct_prefetchoff(const mdl_t *mdl, const pos_t *pos, const uint64_t *live) {
	for (uint32_t n = 0; n < pos->ucnt; n++)
		if (sct_live(live, pos->uobs[n]))
			xvm_prefetch(mdl->uoff + pos->uobs[n]);
}

// u[y] = sum over the unigram observations of pos of theta[uoff[o] + y] (times the value of
// the occurrence when pos has values), in list order.
template <int N>
XVM_INLINE void sct_unirow(const mdl_t *mdl, const pos_t *pos, double *u, const uint64_t *live) {
	auto row = [&](uint32_t n) XVM_INLINE_LAMBDA {
		const uint64_t o = pos->uobs[n];
		return sct_live(live, o) ? mdl->theta + mdl->uoff[o] : nullptr;
	};
	if (pos->uval == nullptr) {
		xvm_row_accum<N>(u, mdl->nlbl, pos->ucnt, row);
		return;
	}
	xvm_row_accumv<N>(u, mdl->nlbl, pos->ucnt, row,
	                  [&](uint32_t n) XVM_INLINE_LAMBDA { return pos->uval[n]; });
	// Finite weights times finite values may still overflow.
	bool finite = true;
	for (uint32_t y = 0; y < mdl->nlbl; y++)
		finite &= std::isfinite(u[y]);
	if (!finite)
		sct_overflow();
}

// b[yp][y] = sum over the bigram observations of pos of theta[boff[o] + yp*Y + y].
template <int N> XVM_INLINE void sct_birow(const mdl_t *mdl, const pos_t *pos, double *b) {
	const uint64_t YY = (uint64_t)mdl->nlbl * mdl->nlbl;
	for (uint64_t i = 0; i < YY; i++)
		b[i] = 0.0;
	for (uint32_t n = 0; n < pos->bcnt; n++)
		xvm_row_add<N>(b, mdl->theta + mdl->boff[pos->bobs[n]], YY);
}

// The sums of a position: uni[y], and the Y*Y bigram block returned (nullptr at the first
// position or without bigram observations). u + (0 + w) equals u + w for every w, signed
// zeros and NaN included, so a single bigram observation needs no sum of its own.
template <int N>
XVM_INLINE const double *sct_possums(const mdl_t *mdl, const pos_t *pos, bool first, double *uni,
                                     double *big, const uint64_t *live) {
	sct_unirow<N>(mdl, pos, uni, live);
	if (first || pos->bcnt == 0)
		return nullptr;
	if (pos->bcnt == 1)
		return mdl->theta + mdl->boff[pos->bobs[0]];
	sct_birow<N>(mdl, pos, big);
	return big;
}

// Runs f(t) for every position t in order, the rows of later positions requested ahead.
template <class F>
XVM_INLINE void sct_walk(const mdl_t *mdl, const seq_t *seq, const uint64_t *live, F &&f) {
	const uint64_t T = seq->len;
	for (uint64_t t = kSctAhead; t < T && t < 2 * kSctAhead; t++)
		sct_prefetchoff(mdl, &seq->pos[t], live);
	for (uint64_t t = 0; t < T && t < kSctAhead; t++)
		sct_prefetch(mdl, mdl->theta, &seq->pos[t], live);
	for (uint64_t t = 0; t < T; t++) {
		if (t + 2 * kSctAhead < T)
			sct_prefetchoff(mdl, &seq->pos[t + 2 * kSctAhead], live);
		if (t + kSctAhead < T)
			sct_prefetch(mdl, mdl->theta, &seq->pos[t + kSctAhead], live);
		f(t);
	}
}

// Runs f(t, uni, b) for every position t in order with the sums of sct_possums.
template <int N, class F>
XVM_INLINE void sct_each(const mdl_t *mdl, const seq_t *seq, double *uni, double *big,
                         const uint64_t *live, F &&f) {
	sct_walk(mdl, seq, live, [&](uint64_t t) XVM_INLINE_LAMBDA {
		const double *b = sct_possums<N>(mdl, &seq->pos[t], t == 0, uni, big, live);
		f(t, (const double *)uni, b);
	});
}
