// Data reader with and without patterns, normal and maximum-entropy reading.
// Input: one flag byte, then the data; with patterns, the pattern file comes
// first and ends at a line holding only "%%".
//   flag bit 0: maximum-entropy reading, bit 1: labelled, bit 2: patterns,
//   bits 4-5: model type written in the round trip.
// Checks: every sequence points inside its own block with known identifiers;
// reading again with both databases locked gives the same sequences; once
// sized, the model survives save -> load -> save unchanged.
#include <math.h>

#include <vector>

#include "fuzz_common.h"
#include "quark.h"

namespace {

void check_dat(const rdr_t *rdr, const dat_t *dat, bool lbl) {
	const uint64_t nobs = qrk_count(rdr->obs), nlbl = qrk_count(rdr->lbl);
	for (uint32_t i = 0; i < dat->nseq; i++) {
		const seq_t *seq = dat->seq[i];
		if (seq->len == 0 || seq->len > dat->mlen)
			fz::bug("sequence length");
		if (rdr->autouni && seq->len != 1)
			fz::bug("maxent sequence longer than one line");
		// Raw features are packed; patterns give each position fixed slots.
		const uint64_t slots = rdr->autouni ? rdr->npats : (uint64_t)rdr->nuni + rdr->nbi;
		const uint64_t *end = seq->raw;
		for (uint32_t t = 0; t < seq->len; t++) {
			const pos_t *pos = &seq->pos[t];
			if (rdr->npats != 0) {
				if (pos->uobs != seq->raw + t * slots)
					fz::bug("unigram slots");
				if (pos->ucnt > (rdr->autouni ? rdr->npats : rdr->nuni) ||
				    pos->bcnt > rdr->nbi)
					fz::bug("more observations than slots");
				if (pos->bcnt != 0 && pos->bobs != pos->uobs + rdr->nuni)
					fz::bug("bigram slots");
			} else {
				if (pos->uobs != end)
					fz::bug("unigram list not packed");
				end += pos->ucnt;
				if (pos->bcnt != 0 && pos->bobs != end)
					fz::bug("bigram list not packed");
				if (pos->bobs != nullptr)
					end += pos->bcnt;
			}
			for (uint32_t k = 0; k < pos->ucnt; k++)
				if (pos->uobs[k] >= nobs)
					fz::bug("unknown unigram identifier");
			for (uint32_t k = 0; k < pos->bcnt; k++)
				if (pos->bobs[k] >= nobs)
					fz::bug("unknown bigram identifier");
			if (lbl ? pos->lbl >= nlbl && pos->lbl != LBL_NONE : pos->lbl != LBL_NONE)
				fz::bug("label identifier");
		}
	}
}

// Every kind of weight the file format must carry exactly.
double weight_of(uint64_t f) {
	static const double vals[] = {0.0,  1.0, -0.75, 4.9e-324, 1.7976931348623157e308,
	                              -0.0, NAN, 0.1,   -3e-310};
	return vals[f % (sizeof(vals) / sizeof(vals[0]))];
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
	if (size < 1)
		return 0;
	const uint8_t flags = data[0];
	const bool autouni = flags & 1, lbl = flags & 2, usepat = flags & 4;
	std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
	std::string pats;
	if (usepat) {
		const size_t k = text.find("\n%%\n");
		if (k == std::string::npos) {
			pats = text;
			text.clear();
		} else {
			pats = text.substr(0, k + 1);
			text = text.substr(k + 4);
		}
	}
	opt_t opt = opt_defaults;
	opt.maxent = autouni;
	try {
		fz::mdl_ptr mdl(mdl_new(rdr_new(nullptr, autouni)));
		dat_ptr train;
		mdl->opt = &opt;
		rdr_t *rdr = mdl->reader;
		if (usepat) {
			fz::Input pin(pats);
			rdr_loadpat(rdr, pin.iol);
		}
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
		for (uint64_t f = 0; f < mdl->nftr; f++)
			mdl->theta[f] = weight_of(f);
		fz::mdl_ptr copy(fz::roundtrip(mdl.get(), &opt));
		if (copy->nftr != mdl->nftr || copy->type != mdl->type ||
		    copy->reader->autouni != rdr->autouni || copy->reader->npats != rdr->npats ||
		    copy->reader->nuni != rdr->nuni || copy->reader->nbi != rdr->nbi)
			fz::bug("model round trip changed the model");
	} catch (const tarvik_error &) {
	}
	return 0;
}
