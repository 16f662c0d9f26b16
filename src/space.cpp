// The feature space of a training run: frequency cut-off and seen pairs.
#include "space.h"

#include <string.h>

#include <algorithm>
#include <vector>

#include "quark.h"
#include "tools.h"

namespace {

// Every sequence of dat, none when dat is absent (a rank without data).
template <typename Fn> void each_seq(const dat_t *dat, Fn fn) {
	if (dat == nullptr)
		return;
	for (uint32_t s = 0; s < dat->nseq; s++)
		fn(dat->seq[s]);
}

// Keeps the identifiers of list[0 .. cnt-1] that map to one, renumbered, with their values
// when val is not NULL; returns how many.
uint32_t remap(uint64_t *list, double *val, uint32_t cnt, const std::vector<uint64_t> &map) {
	uint32_t k = 0;
	for (uint32_t n = 0; n < cnt; n++) {
		if (map[list[n]] == QRK_NONE)
			continue;
		if (val != nullptr)
			val[k] = val[n];
		list[k++] = map[list[n]];
	}
	return k;
}

// Calls fn(j, f) for every kept feature j and its index f in theta, in increasing order.
template <typename Fn> void each_kept(const spc_t *spc, const mdl_t *mdl, Fn fn) {
	for (uint64_t o = 0; o < spc->nobs; o++) {
		for (uint64_t j = spc->first[2 * o]; j < spc->first[2 * o + 1]; j++)
			fn(j, mdl->uoff[o] + spc->at[j]);
		for (uint64_t j = spc->first[2 * o + 1]; j < spc->first[2 * o + 2]; j++)
			fn(j, mdl->boff[o] + spc->at[j]);
	}
}

} // namespace

extern "C" {

uint64_t spc_cutoff(rdr_t *rdr, dat_t *dat, uint64_t keep, uint32_t minfreq, spc_sum_t sum) {
	const uint64_t O = qrk_count(rdr->obs);
	// cnt[o]: positions holding o, as doubles so that the ranks can sum them; last[o]: the
	// last position (from 1) that counted o, as a position may list o more than once.
	std::vector<double> cnt(O, 0.0);
	std::vector<uint64_t> last(O, 0);
	uint64_t at = 0;
	each_seq(dat, [&](const seq_t *seq) {
		for (uint32_t t = 0; t < seq->len; t++) {
			const pos_t *pos = &seq->pos[t];
			at++;
			for (uint32_t n = 0; n < pos->ucnt + pos->bcnt; n++) {
				const uint64_t o =
				    n < pos->ucnt ? pos->uobs[n] : pos->bobs[n - pos->ucnt];
				if (last[o] != at) {
					last[o] = at;
					cnt[o] += 1.0;
				}
			}
		}
	});
	std::vector<uint64_t>().swap(last);
	if (sum != nullptr)
		sum(cnt.data(), O);
	uint64_t drop = 0;
	for (uint64_t o = keep; o < O; o++)
		drop += cnt[o] < (double)minfreq;
	if (drop == 0)
		return 0;
	std::vector<uint64_t> map(O, QRK_NONE);
	qrk_ptr kept(qrk_new());
	for (uint64_t o = 0; o < O; o++) {
		if (o < keep || cnt[o] >= (double)minfreq) {
			const char *key = qrk_id2str(rdr->obs, o);
			map[o] = qrk_append(kept.get(), key, strlen(key));
		}
	}
	each_seq(dat, [&](seq_t *seq) {
		for (uint32_t t = 0; t < seq->len; t++) {
			pos_t *pos = &seq->pos[t];
			pos->ucnt = remap(pos->uobs, pos->uval, pos->ucnt, map);
			pos->bcnt = remap(pos->bobs, nullptr, pos->bcnt, map);
		}
	});
	qrk_lock(kept.get(), rdr->obs->lock);
	qrk_free(rdr->obs);
	rdr->obs = kept.release();
	return drop;
}

spc_t *spc_seen(const mdl_t *mdl, const dat_t *dat, spc_sum_t sum) {
	return spc_select(mdl, dat, sum, false, false);
}

spc_t *spc_select(const mdl_t *mdl, const dat_t *dat, spc_sum_t sum, bool allu, bool allb) {
	const uint64_t O = mdl->nobs, F = mdl->nftr, Y = mdl->nlbl;
	// Bit f set when feature f occurs.
	std::vector<uint64_t> bit(F / 64 + 1, 0);
	auto mark = [&](uint64_t f) { bit[f / 64] |= UINT64_C(1) << (f % 64); };
	each_seq(dat, [&](const seq_t *seq) {
		for (uint32_t t = 0; t < seq->len; t++) {
			const pos_t *pos = &seq->pos[t];
			for (uint32_t n = 0; n < pos->ucnt; n++)
				if (mdl->kind[pos->uobs[n]] & 1)
					mark(mdl->uoff[pos->uobs[n]] + pos->lbl);
			if (t == 0)
				continue;
			const uint64_t yy = (uint64_t)seq->pos[t - 1].lbl * Y + pos->lbl;
			for (uint32_t n = 0; n < pos->bcnt; n++)
				if (mdl->kind[pos->bobs[n]] & 2)
					mark(mdl->boff[pos->bobs[n]] + yy);
		}
	});
	// A feature occurs when it does in some part: the marks are summed in pieces.
	if (sum != nullptr) {
		const uint64_t piece = UINT64_C(1) << 20;
		std::vector<double> part(piece);
		for (uint64_t lo = 0; lo < F; lo += piece) {
			const uint64_t hi = std::min(F, lo + piece);
			for (uint64_t f = lo; f < hi; f++)
				part[f - lo] = (double)((bit[f / 64] >> (f % 64)) & 1);
			sum(part.data(), hi - lo);
			for (uint64_t f = lo; f < hi; f++)
				if (part[f - lo] != 0.0)
					mark(f);
		}
	}
	for (uint64_t o = 0; o < O; o++) {
		if (allu && (mdl->kind[o] & 1))
			for (uint64_t y = 0; y < Y; y++)
				mark(mdl->uoff[o] + y);
		if (allb && (mdl->kind[o] & 2))
			for (uint64_t d = 0; d < Y * Y; d++)
				mark(mdl->boff[o] + d);
	}
	uint64_t n = 0;
	for (uint64_t w : bit)
		n += (uint64_t)__builtin_popcountll(w);
	spc_ptr spc((spc_t *)xmalloc(sizeof(spc_t)));
	spc->nobs = O;
	spc->n = n;
	spc->first = nullptr;
	spc->at = nullptr;
	spc->first = (uint64_t *)xmalloc(xmul(xadd(xmul(O, 2), 1), sizeof(uint64_t)));
	spc->at = (uint32_t *)xmalloc(xmul(n != 0 ? n : 1, sizeof(uint32_t)));
	auto test = [&](uint64_t f) { return (bit[f / 64] >> (f % 64)) & 1; };
	uint64_t j = 0;
	for (uint64_t o = 0; o < O; o++) {
		spc->first[2 * o] = j;
		if (mdl->kind[o] & 1)
			for (uint32_t y = 0; y < Y; y++)
				if (test(mdl->uoff[o] + y))
					spc->at[j++] = y;
		spc->first[2 * o + 1] = j;
		if (mdl->kind[o] & 2)
			for (uint32_t d = 0; d < Y * Y; d++)
				if (test(mdl->boff[o] + d))
					spc->at[j++] = d;
	}
	spc->first[2 * O] = j;
	return spc.release();
}

void spc_free(spc_t *spc) {
	if (spc == NULL)
		return;
	free(spc->first);
	free(spc->at);
	free(spc);
}

void spc_clear(const spc_t *spc, mdl_t *mdl) {
	const uint64_t Y = mdl->nlbl;
	for (uint64_t o = 0; o < spc->nobs; o++) {
		if (mdl->kind[o] & 1)
			spc_zeroblock(spc, o, false, mdl->theta + mdl->uoff[o], Y);
		if (mdl->kind[o] & 2)
			spc_zeroblock(spc, o, true, mdl->theta + mdl->boff[o], Y * Y);
	}
}

void spc_scatter(const spc_t *spc, mdl_t *mdl, const double *x) {
	double *theta = mdl->theta;
	each_kept(spc, mdl, [&](uint64_t j, uint64_t f) { theta[f] = x[j]; });
}

void spc_gather(const spc_t *spc, const mdl_t *mdl, double *x) {
	const double *theta = mdl->theta;
	each_kept(spc, mdl, [&](uint64_t j, uint64_t f) { x[j] = theta[f]; });
}

} // extern "C"
