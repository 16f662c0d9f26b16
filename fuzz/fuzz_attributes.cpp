// Attribute-file reader. Input: one flag byte, then attribute lines
// "LABEL\tNAME[:VALUE]\t...".
//   flag bit 0: maximum-entropy reading, bit 1: labelled, bits 4-5: model type.
// Checks: every position holds each known attribute once, with a value that is a number
// when the sequence has values; reading again with both databases locked gives the same sequences
// and values; once sized, the model labels the same lines (with and without --check) and
// survives save -> load -> save unchanged.
#include <math.h>

#include "fuzz_common.h"

namespace {

void check_dat(const rdr_t *rdr, const dat_t *dat, bool lbl) {
	const uint64_t nobs = qrk_count(rdr->obs), nlbl = qrk_count(rdr->lbl);
	for (uint32_t i = 0; i < dat->nseq; i++) {
		const seq_t *seq = dat->seq[i];
		if (seq->len == 0 || seq->len > dat->mlen)
			fz::bug("sequence length");
		if (rdr->autouni && seq->len != 1)
			fz::bug("maxent sequence longer than one line");
		const bool valued = seq->pos[0].uval != nullptr;
		for (uint32_t t = 0; t < seq->len; t++) {
			const pos_t *pos = &seq->pos[t];
			if ((pos->uval != nullptr) != valued)
				fz::bug("values at some positions only");
			for (uint32_t k = 0; k < pos->ucnt; k++) {
				if (pos->uobs[k] >= nobs)
					fz::bug("unknown attribute identifier");
				for (uint32_t j = 0; j < k; j++)
					if (pos->uobs[j] == pos->uobs[k])
						fz::bug("attribute twice at a position");
				// Each value read is finite; their sum at a position may not be.
				if (valued && isnan(pos->uval[k]))
					fz::bug("attribute value not a number");
			}
			if (rdr->autouni ? pos->bobs != nullptr || pos->bcnt != 0 : pos->bcnt > 1)
				fz::bug("label bigrams");
			for (uint32_t k = 0; k < pos->bcnt; k++)
				if (pos->bobs[k] >= nobs)
					fz::bug("unknown bigram identifier");
			if (lbl ? pos->lbl >= nlbl && pos->lbl != LBL_NONE : pos->lbl != LBL_NONE)
				fz::bug("label identifier");
		}
	}
}

void label(mdl_t *mdl, const std::string &text, bool check) {
	opt_t lopt = opt_defaults;
	lopt.attributes = true;
	lopt.check = check;
	lopt.outsc = check;
	fz::label_text(mdl, &lopt, text);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
	if (size < 1)
		return 0;
	const uint8_t flags = data[0];
	const bool autouni = flags & 1, lbl = flags & 2;
	const std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
	opt_t opt = opt_defaults;
	opt.maxent = autouni;
	opt.attributes = true;
	try {
		fz::mdl_ptr mdl(mdl_new(rdr_new(nullptr, autouni)));
		dat_ptr train;
		mdl->opt = &opt;
		rdr_t *rdr = mdl->reader;
		rdr->attrs = true;
		{
			fz::Input din(text);
			train.reset(rdr_readdat(rdr, din.iol, lbl));
		}
		if (!train)
			return 0;
		check_dat(rdr, train.get(), lbl);
		if (!fz::reread_locked(rdr, text, lbl, train.get()))
			return 0;
		mdl_sync(mdl.get());
		mdl->type = (flags >> 4) & 3;
		if (mdl->type > 2)
			mdl->type = 2;
		for (uint64_t f = 0; f < mdl->nftr; f++)
			mdl->theta[f] = (double)(int64_t)(f % 7) / 4.0 - 0.75;
		label(mdl.get(), text, false);
		label(mdl.get(), text, true);
		fz::mdl_ptr copy(fz::roundtrip(mdl.get(), &opt));
		if (copy->nftr != mdl->nftr || copy->type != mdl->type)
			fz::bug("model round trip changed the model");
	} catch (const tarvik_error &) {
	}
	return 0;
}
