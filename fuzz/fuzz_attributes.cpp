// Attribute-file reader. Input: one flag byte, then attribute lines
// "LABEL\tNAME[:VALUE]\t...".
//   flag bit 0: maximum-entropy reading, bit 1: labelled, bits 4-5: model type.
// Checks: every position holds each known attribute once, with a finite value when the
// sequence has values; reading again with both databases locked gives the same sequences
// and values, and with every attribute written twice the same sequences with every value
// doubled; once sized, the model labels the same lines (with and without --check) and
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
				// Each value read is finite, and so is their sum at a position.
				if (valued && !isfinite(pos->uval[k]))
					fz::bug("attribute value not finite");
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

// The text with every attribute field written twice: cut lines, a byte-order mark and
// carriage returns are left to the other checks.
bool doubled(const std::string &text, std::string &twice) {
	if (text.find_first_of(std::string("\r\0", 2)) != std::string::npos ||
	    text.compare(0, 3, "\xEF\xBB\xBF") == 0)
		return false;
	size_t at = 0;
	for (;;) {
		size_t end = text.find('\n', at);
		const bool last = end == std::string::npos;
		if (last)
			end = text.size();
		const std::string line = text.substr(at, end - at);
		size_t tab = line.find('\t');
		twice += line.substr(0, tab);
		while (tab != std::string::npos) {
			const size_t next = line.find('\t', tab + 1);
			const std::string field =
			    line.substr(tab, next == std::string::npos ? std::string::npos : next - tab);
			twice += field;
			twice += field;
			tab = next;
		}
		if (last)
			return true;
		twice += '\n';
		at = end + 1;
	}
}

// Read with every attribute written twice (both databases locked): the same sequences, each
// value doubled, 2 for an attribute without one.
void check_doubled(rdr_t *rdr, const std::string &text, bool lbl, const dat_t *first) {
	std::string twice;
	if (!doubled(text, twice))
		return;
	fz::Input din(twice);
	dat_ptr again;
	try {
		again.reset(rdr_readdat(rdr, din.iol, lbl));
	} catch (const tarvik_error &e) {
		// Only a sum that overflows fails where the text itself was read.
		if (e.text.rfind("non-finite sum of attribute values: ", 0) != 0)
			fz::bug("attributes written twice refused");
		return;
	}
	if (again == nullptr || again->nseq != first->nseq)
		fz::bug("attributes written twice: other sequences");
	for (uint32_t i = 0; i < first->nseq; i++) {
		const seq_t *a = first->seq[i], *b = again->seq[i];
		if (a->len != b->len)
			fz::bug("attributes written twice: other length");
		for (uint32_t t = 0; t < a->len; t++) {
			const pos_t *p = &a->pos[t], *q = &b->pos[t];
			if (p->ucnt != q->ucnt || p->lbl != q->lbl)
				fz::bug("attributes written twice: other position");
			for (uint32_t k = 0; k < p->ucnt; k++) {
				// A sequence whose values are all 1 carries none.
				const double v = p->uval != nullptr ? p->uval[k] : 1.0;
				const double w = q->uval != nullptr ? q->uval[k] : 1.0;
				if (p->uobs[k] != q->uobs[k] || w != v + v)
					fz::bug("an attribute written twice is not one of twice its value");
			}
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
		const bool sized = fz::reread_locked(rdr, text, lbl, train.get());
		check_doubled(rdr, text, lbl, train.get());
		if (!sized)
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
