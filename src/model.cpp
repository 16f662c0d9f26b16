// The model: feature index and weights.
#include "model.h"

#include <stdlib.h>
#include <string.h>

#include <vector>

#include "image.h"
#include "quark.h"
#include "reader.h"
#include "space.h"
#include "tools.h"
#include "vmath.h"

extern "C" {

// Starts with a zeroed model on the default options; the reader passed in becomes the model's own,
// and mdl_free frees it.
mdl_t *mdl_new(rdr_t *rdr) {
	mdl_t *mdl = (mdl_t *)xmalloc(sizeof(mdl_t));
	memset(mdl, 0, sizeof(mdl_t));
	mdl->opt = &opt_defaults;
	mdl->reader = rdr;
	return mdl;
}

void mdl_free(mdl_t *mdl) {
	if (mdl == NULL)
		return;
	// These arrays are freed only when the model owns them; with an image they lie inside the
	// mapping, which img_free releases.
	if (mdl->image == NULL) {
		free(mdl->kind);
		free(mdl->uoff);
		free(mdl->boff);
		if (mdl->theta != NULL)
			xvm_free(mdl->theta);
	}
	rdr_free(mdl->reader);
	img_free(mdl->image);
	spc_free(mdl->space);
	free(mdl);
}

void mdl_sync(mdl_t *mdl) {
	rdr_t *rdr = mdl->reader;
	const uint64_t lcnt = qrk_count(rdr->lbl);
	const uint64_t O = qrk_count(rdr->obs);
	// Y * Y is an unsigned 32-bit quantity everywhere a bigram block is addressed.
	if (lcnt > UINT16_MAX)
		fatal("too many labels: %llu", (unsigned long long)lcnt);
	const uint32_t Y = (uint32_t)lcnt;
	// Before the test for nothing to do: a fresh model read from a file without labels
	// would pass it, then decode over no labels.
	if (Y == 0 || O == 0)
		fatal("cannot synchronize an empty model");
	// An unchanged count of labels and observations means the index already fits, so nothing is
	// rebuilt.
	if (Y == mdl->nlbl && O == mdl->nobs)
		return;
	img_own(mdl);
	uint64_t oldF = mdl->nftr;
	uint64_t oldO = mdl->nobs;
	// Every block's width depends on Y, so a new label count makes all old offsets and weights
	// meaningless; nlbl of 0 is a fresh model, which has nothing to discard.
	if (Y != mdl->nlbl && mdl->nlbl != 0) {
		warning("labels count changed, discarding the model");
		free(mdl->kind);
		free(mdl->uoff);
		free(mdl->boff);
		if (mdl->theta != NULL)
			xvm_free(mdl->theta);
		mdl->kind = NULL;
		mdl->uoff = NULL;
		mdl->boff = NULL;
		mdl->theta = NULL;
		oldF = oldO = 0;
	}
	mdl->nlbl = Y;
	mdl->nobs = O;
	mdl->kind = (uint8_t *)xrealloc(mdl->kind, O);
	mdl->uoff = (uint64_t *)xrealloc(mdl->uoff, xmul(O, sizeof(uint64_t)));
	mdl->boff = (uint64_t *)xrealloc(mdl->boff, xmul(O, sizeof(uint64_t)));
	const uint64_t YY = (uint64_t)Y * Y;
	uint64_t F = oldF;
	// Only observations from oldO on get offsets, so existing weights keep their indices. For
	// example, with Y = 3, a '*' key adds a unigram block of 3 then a bigram block of 9, and F
	// grows by 12.
	for (uint64_t o = oldO; o < O; o++) {
		const uint8_t k = mdl_kindof(qrk_id2str(rdr->obs, o));
		mdl->kind[o] = k;
		mdl->uoff[o] = 0;
		mdl->boff[o] = 0;
		if (k & 1) {
			mdl->uoff[o] = F;
			F = xadd(F, Y);
		}
		if (k & 2) {
			mdl->boff[o] = F;
			F = xadd(F, YY);
		}
	}
	mdl->nftr = F;
	// The old weights are copied into the first oldF entries and the new tail is zeroed, so new
	// features start at 0.
	double *theta = xvm_new(F);
	if (oldF != 0) {
		memcpy(theta, mdl->theta, oldF * sizeof(double));
		xvm_free(mdl->theta);
	}
	for (uint64_t f = oldF; f < F; f++)
		theta[f] = 0.0;
	mdl->theta = theta;
	qrk_lock(rdr->lbl, true);
	qrk_lock(rdr->obs, true);
}

void mdl_compact(mdl_t *mdl) {
	img_own(mdl);
	rdr_t *rdr = mdl->reader;
	const uint32_t Y = mdl->nlbl;
	const uint64_t YY = (uint64_t)Y * Y;
	const uint64_t O = mdl->nobs;
	info("    - Scan the model\n");
	qrk_t *old_obs = rdr->obs;
	qrk_t *new_obs = qrk_new();
	// trans[n] is the old identifier of new observation n.
	std::vector<uint64_t> trans;
	trans.reserve(O);
	// An observation is kept when any weight in its blocks is non-zero; kind 0 has no blocks and
	// is always dropped.
	for (uint64_t o = 0; o < O; o++) {
		bool active = false;
		if (mdl->kind[o] & 1) {
			const double *w = mdl->theta + mdl->uoff[o];
			for (uint32_t y = 0; y < Y && !active; y++)
				active = w[y] != 0.0;
		}
		if (mdl->kind[o] & 2) {
			const double *w = mdl->theta + mdl->boff[o];
			for (uint64_t d = 0; d < YY && !active; d++)
				active = w[d] != 0.0;
		}
		if (!active)
			continue;
		qrk_str2id(new_obs, qrk_id2str(old_obs, o));
		trans.push_back(o);
	}
	if (trans.empty()) {
		// Same outcome as the resync below would give, but with the model left intact.
		qrk_free(new_obs);
		fatal("cannot synchronize an empty model");
	}
	rdr->obs = new_obs;
	uint64_t *old_uoff = mdl->uoff;
	uint64_t *old_boff = mdl->boff;
	double *old_theta = mdl->theta;
	free(mdl->kind);
	mdl->kind = NULL;
	mdl->uoff = NULL;
	mdl->boff = NULL;
	mdl->theta = NULL;
	// With the counts at zero, mdl_sync treats the model as fresh and rebuilds kind and offsets
	// for the new observation database alone.
	mdl->nlbl = 0;
	mdl->nobs = 0;
	mdl->nftr = 0;
	mdl_sync(mdl);
	info("    - Compact it\n");
	// Each kept key gives the same kind as before, so block widths match and whole blocks copy
	// across.
	for (uint64_t n = 0; n < mdl->nobs; n++) {
		const uint64_t o = trans[n];
		if (mdl->kind[n] & 1)
			memcpy(mdl->theta + mdl->uoff[n], old_theta + old_uoff[o],
			       Y * sizeof(double));
		if (mdl->kind[n] & 2)
			memcpy(mdl->theta + mdl->boff[n], old_theta + old_boff[o],
			       YY * sizeof(double));
	}
	// The old database and arrays are freed only here, because the copy above still reads the old
	// offsets and weights.
	qrk_free(old_obs);
	free(old_uoff);
	free(old_boff);
	xvm_free(old_theta);
}

} // extern "C"
