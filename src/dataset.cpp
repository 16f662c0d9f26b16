// Data sets held in memory: the texts of a sequence checked and interned as it is added,
// and encoded at training time by the reader the run has prepared.
#include "dataset.h"

#include <math.h>
#include <string.h>

#include <string>

#include "tools.h"

namespace {

// Treats the space and the ASCII controls tab through carriage return (9 to 13) as white space,
// whatever the locale.
bool dts_isspace(unsigned char c) {
	return c == ' ' || (c >= '\t' && c <= '\r');
}

// A label or column: a non-empty text without white space.
void dts_word(const char *s, const char *what) {
	// An empty text is rejected before the loop, which stops at the first white-space character.
	bool bad = *s == '\0';
	for (const char *c = s; *c != '\0' && !bad; c++)
		bad = dts_isspace((unsigned char)*c);
	if (bad)
		fatal("invalid %s '%s': a non-empty text without white space", what, diag_cut(s).c_str());
}

void dts_attr(const char *name, double v) {
	if (*name == '\0')
		fatal("empty attribute name");
	// Spaces are allowed in an attribute name; only tabs and line ends are refused.
	if (strpbrk(name, "\t\n\r") != nullptr)
		fatal("invalid attribute '%s': a tab or line end in its name", diag_cut(name).c_str());
	if (!isfinite(v))
		fatal("non-finite value of attribute '%s'", diag_cut(name).c_str());
}

// The identifier of text (with "u" before it when prefix), interned when new.
uint32_t dts_intern(dts_t *d, const char *text, bool prefix) {
	// The key is built only with the prefix; otherwise the view points straight at the caller's
	// text.
	std::string key;
	std::string_view view(text);
	if (prefix) {
		key.reserve(view.size() + 1);
		key.push_back('u');
		key.append(view);
		view = key;
	}
	// A text already seen returns its first identifier, so equal texts share one identifier.
	const auto it = d->ids.find(view);
	if (it != d->ids.end())
		return it->second;
	if (d->str.size() >= UINT32_MAX)
		fatal("out of memory");
	const size_t need = view.size() + 1;
	// A text that does not fit in what is left of the last block starts a new block of 1 MiB, or
	// exactly its own size when larger; the old block's remainder stays unused.
	if (need > d->cap - d->used) {
		d->cap = need > (1u << 20) ? need : (1u << 20);
		d->block.emplace_back(new char[d->cap]);
		d->used = 0;
	}
	char *at = d->block.back().get() + d->used;
	memcpy(at, view.data(), view.size());
	at[view.size()] = '\0';
	d->used += need;
	// The map key views the stored copy, since the caller's text and the local key do not outlive
	// this call. Blocks never move, so the views stay valid.
	const std::string_view kept(at, view.size());
	d->str.push_back(kept);
	d->ids.emplace(kept, (uint32_t)(d->str.size() - 1));
	return (uint32_t)(d->str.size() - 1);
}

} // namespace

void dts_add(dts_t *d, uint32_t T, const uint32_t *cnts, const char *const *texts,
             const double *vals, const char *const *lbls) {
	// A data file holds no empty sequence.
	if (T == 0)
		return;
	// Every label and text is checked before anything is interned, so a bad token is found before
	// d changes.
	uint64_t n = 0;
	for (uint32_t t = 0; t < T; t++) {
		if (lbls[t] == nullptr)
			fatal("a token without a label");
		dts_word(lbls[t], "label");
		for (uint32_t i = 0; i < cnts[t]; i++, n++) {
			if (texts[n] == nullptr)
				fatal("a token with a missing text");
			if (d->attrs)
				dts_attr(texts[n], vals != nullptr ? vals[n] : 1.0);
			else
				dts_word(texts[n], "column");
		}
	}
	for (uint32_t t = 0, k = 0; t < T; t++) {
		d->lbl.push_back(dts_intern(d, lbls[t], false));
		for (uint32_t i = 0; i < cnts[t]; i++, k++) {
			d->item.push_back(dts_intern(d, texts[k], d->attrs));
			const double v = vals != nullptr ? vals[k] : 1.0;
			// The first value other than 1 back-fills 1.0 for every earlier item. For example, if
			// the fourth item has 2.5, item.size() is 4, so three ones are stored, then 2.5.
			if (v != 1.0 && d->val.empty())
				d->val.assign(d->item.size() - 1, 1.0);
			if (!d->val.empty())
				d->val.push_back(v);
		}
		d->itemfirst.push_back(d->item.size());
	}
	d->seqfirst.push_back(d->lbl.size());
}

dat_t *dts_encode(const dts_t *d, rdr_t *rdr) {
	const uint64_t ntok = d->lbl.size();
	// In maximum-entropy reading each token is a sequence of its own.
	const bool each = rdr->autouni;
	// s and k persist between calls of the closure: s is the last sequence ended, k the next token
	// to encode.
	uint64_t s = 0, k = 0;
	std::vector<const char *> lbls, items;
	std::vector<const char *const *> rows;
	std::vector<uint32_t> cnts;
	std::vector<size_t> first;
	return rdr_gather(true, [&]() -> seq_t * {
		if (k == ntok)
			return nullptr;
		const uint64_t end = each ? k + 1 : d->seqfirst[++s];
		const uint32_t T = (uint32_t)(end - k);
		const uint64_t i0 = d->itemfirst[k];
		lbls.clear();
		items.clear();
		cnts.clear();
		// first[t] is the offset of token t's first item from i0, and first[T] is the chunk's item
		// count.
		first.assign(1, 0);
		for (uint64_t j = k; j < end; j++) {
			lbls.push_back(d->str[d->lbl[j]].data());
			cnts.push_back((uint32_t)(d->itemfirst[j + 1] - d->itemfirst[j]));
			first.push_back(d->itemfirst[j + 1] - i0);
		}
		for (uint64_t i = i0; i < d->itemfirst[end]; i++)
			items.push_back(d->str[d->item[i]].data());
		k = end;
		if (d->attrs)
			return rdr_attrs2seq(rdr, T, first.data(), items.data(),
			                     d->val.empty() ? nullptr : d->val.data() + i0, lbls.data());
		// The rows are set only after items is complete, so growing items cannot move what they
		// point into.
		rows.resize(T);
		for (uint32_t t = 0; t < T; t++)
			rows[t] = items.data() + first[t];
		return rdr_cols2seq(rdr, T, cnts.data(), rows.data(), lbls.data());
	});
}
