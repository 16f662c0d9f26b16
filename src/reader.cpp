// Sequence reader: data lines to token tables to encoded sequences.
#include "reader.h"

#include <errno.h>
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <cmath>

#include <memory>
#include <string>
#include <vector>

// White space of the "C" locale, on unsigned bytes.
static inline bool rdr_isspace(unsigned char c) {
	return c == ' ' || (c >= '\t' && c <= '\r');
}

static inline char rdr_tolower(char c) {
	return (c >= 'A' && c <= 'Z') ? (char)(c + ('a' - 'A')) : c;
}

static bool rdr_isblank(const char *line) {
	for (const unsigned char *c = (const unsigned char *)line; *c != '\0'; c++)
		if (!rdr_isspace(*c))
			return false;
	return true;
}

// Growth of the line and sequence arrays: size * 1.4, truncated.
static inline uint64_t rdr_grow(uint64_t size) {
	return xmul(size, 14) / 10;
}

namespace {

// Owners that release a record if an error unwinds.

// Scratch of one sequence's token table, reused from sequence to sequence so
// that encoding allocates only the sequence it returns.
struct rdr_scratch {
	std::vector<char> text;         // the line copies, cut at white space
	std::vector<size_t> linelen;    // length of line i
	std::vector<size_t> tokoff;     // start of each token in text
	std::vector<size_t> toklen;     // and its length
	std::vector<uint32_t> tokfirst; // first token of line i in tokoff
	std::vector<char *> tokptr;     // tokens, line by line
	std::vector<const size_t *> lenrows; // [i] the lengths of line i's tokens
	std::vector<char *> lbls;       // label of line i
	std::vector<const char *> lblptr; // label of line i of attribute data, NULL: none
	std::vector<uint32_t> cnts;     // observation tokens of line i
	std::vector<char **> rows;      // storage for tok_t and its toks[] array
	std::vector<size_t> itemlen;    // literal lengths of the patterns' items, pattern by pattern
	std::vector<size_t> itembase;   // first item of pattern p in itemlen
	std::vector<char> room;         // the kind pattern p was counted for, in lower case
	std::string key;                // observation key being built
	pat_buf keys;                   // one position's keys, each terminated
	std::vector<size_t> keyoff;     // start of key p in keys
	std::vector<const char *> keyptr;
	std::vector<size_t> keylen;
	std::vector<uint64_t> keyid;
	std::vector<double> attrval;    // the values of a sequence's attributes
	std::vector<double> attrsum;    // the values of its distinct attributes
	std::vector<uint64_t> attrbig;  // the bigram observation of each of its lines
	std::vector<size_t> attrfirst;  // the first distinct attribute of each of its lines
	std::vector<uint32_t> seen;     // [observation] its slot at the current position
};

thread_local rdr_scratch rdr_tmp;

// The thread's scratch. In a shared library every fresh reference to a thread_local
// is a call to __tls_get_addr, and the compiler would make one for nearly every
// access of inlined code; its address hidden behind an empty asm stays in a register.
rdr_scratch &rdr_scratch_get() {
	rdr_scratch *sc = &rdr_tmp;
	asm("" : "+r"(sc));
	return *sc;
}

// Where the last sequence read on this thread came from, so that an error in
// encoding it can name its line: raw_t has no room for that, and the decoder
// reads and encodes in two calls.
thread_local rdr_origin rdr_from;

// The position at fault in an error, and what it lacked.
struct rdr_fault {
	int64_t at = -1;
	std::string detail;
};

// Throws err again placed at line t of raw, when raw is known to come from a
// named channel.
[[noreturn]] void rdr_rethrow(const tarvik_error &err, const raw_t *raw, const rdr_fault &f) {
	if (f.at < 0 || rdr_from.raw != raw || rdr_from.name.empty())
		throw err;
	fatal_rethrow_at(err, rdr_from.name.c_str(), rdr_from.first + (uint64_t)f.at,
	                 f.detail.empty() ? nullptr : f.detail.c_str());
}

} // namespace

rdr_origin rdr_origin_get(const raw_t *raw) {
	return rdr_from.raw == raw ? rdr_from : rdr_origin{};
}

void rdr_origin_set(const rdr_origin &o) {
	rdr_from = o;
}

// Builds the token table of raw in the scratch: for each line, leading white
// space skipped, the rest copied and split at white space; with lbl the last
// token of a line is its label. The lines are copied whole and cut in place.
static tok_t *rdr_tokens(rdr_scratch &sc, const raw_t *raw, bool lbl) {
	const uint32_t T = raw->len;
	sc.linelen.resize(T);
	size_t total = 0;
	for (uint32_t t = 0; t < T; t++) {
		sc.linelen[t] = strlen(raw->lines[t]);
		total = xadd(total, xadd(sc.linelen[t], 1));
	}
	sc.text.resize(total);
	char *text = sc.text.data();
	for (size_t t = 0, at = 0; t < T; at += sc.linelen[t] + 1, t++)
		memcpy(text + at, raw->lines[t], sc.linelen[t] + 1);
	sc.tokoff.clear();
	sc.toklen.clear();
	sc.tokfirst.clear();
	for (size_t t = 0, at = 0; t < T; at += sc.linelen[t] + 1, t++) {
		sc.tokfirst.push_back((uint32_t)sc.tokoff.size());
		char *c = text + at, *const end = c + sc.linelen[t];
		while (c < end) {
			if (rdr_isspace((unsigned char)*c)) {
				c++;
				continue;
			}
			char *const beg = c;
			while (c < end && !rdr_isspace((unsigned char)*c))
				c++;
			*c++ = '\0'; // at the end of the line, over its own terminator
			sc.tokoff.push_back((size_t)(beg - text));
			sc.toklen.push_back((size_t)(c - 1 - beg));
		}
		if (sc.tokoff.size() > UINT32_MAX)
			fatal("out of memory");
	}
	sc.tokfirst.push_back((uint32_t)sc.tokoff.size());
	sc.tokptr.resize(sc.tokoff.size() + 1);
	for (size_t i = 0; i < sc.tokoff.size(); i++)
		sc.tokptr[i] = text + sc.tokoff[i];
	sc.lenrows.resize(T);
	sc.lbls.assign(T, nullptr);
	sc.cnts.resize(T);
	// tok_t ends in a flexible array of T row pointers; the vector of pointers
	// gives storage of the right alignment for both.
	const uint64_t words = xadd(xadd(sizeof(tok_t) / sizeof(char **), 1), T);
	sc.rows.resize(words);
	tok_t *tok = (tok_t *)sc.rows.data();
	tok->len = T;
	tok->lbl = lbl ? sc.lbls.data() : NULL;
	tok->cnts = sc.cnts.data();
	for (uint32_t t = 0; t < T; t++) {
		const uint32_t first = sc.tokfirst[t];
		uint32_t n = sc.tokfirst[t + 1] - first;
		if (lbl && n > 0) {
			n--;
			sc.lbls[t] = sc.tokptr[first + n];
		}
		sc.cnts[t] = n;
		tok->toks[t] = sc.tokptr.data() + first;
		sc.lenrows[t] = sc.toklen.data() + first;
	}
	return tok;
}

// The token table of a sequence given as columns: line t has the cnts[t] columns
// cols[t][0 ..), and the label lbls[t] unless lbls is NULL. The columns are not copied.
static tok_t *rdr_coltokens(rdr_scratch &sc, uint32_t T, const uint32_t *cnts,
                            const char *const *const *cols, const char *const *lbls) {
	sc.tokoff.clear();
	sc.toklen.clear();
	sc.tokptr.clear();
	for (uint32_t t = 0; t < T; t++)
		for (uint32_t i = 0; i < cnts[t]; i++) {
			sc.tokptr.push_back(const_cast<char *>(cols[t][i]));
			sc.toklen.push_back(strlen(cols[t][i]));
		}
	sc.lenrows.resize(T);
	sc.lbls.assign(T, nullptr);
	sc.cnts.resize(T);
	const uint64_t words = xadd(xadd(sizeof(tok_t) / sizeof(char **), 1), T);
	sc.rows.resize(words);
	tok_t *tok = (tok_t *)sc.rows.data();
	tok->len = T;
	tok->lbl = lbls != nullptr ? sc.lbls.data() : NULL;
	tok->cnts = sc.cnts.data();
	for (uint32_t t = 0, first = 0; t < T; first += cnts[t], t++) {
		if (lbls != nullptr)
			sc.lbls[t] = const_cast<char *>(lbls[t]);
		sc.cnts[t] = cnts[t];
		tok->toks[t] = sc.tokptr.data() + first;
		sc.lenrows[t] = sc.toklen.data() + first;
	}
	return tok;
}

// qrk_str2id for an observation key, but a new key's place in the tree waits for the
// next insertion by qrk_str2id: every lookup goes through the index, and the tree of a
// large vocabulary costs as much memory as its keys.
static inline uint64_t rdr_obsid(rdr_t *rdr, const char *key) {
	return qrk_append(rdr->obs, key, strlen(key));
}

// Observation identifier of a string, or QRK_NONE when it is dropped.
// In maximum-entropy reading the key carries the prefix "u"; the caller puts
// it in sc.key already.
static inline uint64_t rdr_mapkey(rdr_t *rdr, const std::string &key) {
	return rdr_obsid(rdr, key.c_str());
}

static uint64_t rdr_mapobs(rdr_t *rdr, rdr_scratch &sc, const char *str) {
	sc.key.clear();
	if (rdr->autouni)
		sc.key.push_back('u');
	sc.key.append(str);
	return rdr_mapkey(rdr, sc.key);
}

static seq_t *rdr_newseq(uint32_t T, uint64_t nraw) {
	seq_t *seq = (seq_t *)xmalloc(xadd(sizeof(seq_t), xmul(T, sizeof(pos_t))));
	seq->len = T;
	seq->raw = (uint64_t *)xmalloc(xmul(nraw > 0 ? nraw : 1, sizeof(uint64_t)));
	for (uint32_t t = 0; t < T; t++)
		seq->pos[t].uval = NULL;
	return seq;
}

static void rdr_setlabels(rdr_t *rdr, seq_t *seq, const tok_t *tok) {
	for (uint32_t t = 0; t < seq->len; t++) {
		if (tok->lbl == NULL || tok->lbl[t] == NULL) {
			seq->pos[t].lbl = LBL_NONE;
			continue;
		}
		seq->pos[t].lbl = (uint32_t)qrk_str2id(rdr->lbl, tok->lbl[t]);
	}
}

static seq_t *rdr_rawtok2seq(rdr_t *rdr, rdr_scratch &sc, const tok_t *tok, rdr_fault &f) {
	const uint32_t T = tok->len;
	uint64_t nraw = 0;
	if (rdr->autouni) {
		for (uint32_t t = 0; t < T; t++)
			nraw = xadd(nraw, tok->cnts[t]);
	} else {
		// The whole sequence is checked before anything is mapped.
		for (uint32_t t = 0; t < T; t++) {
			for (uint32_t i = 0; i < tok->cnts[t]; i++) {
				const char *o = tok->toks[t][i];
				switch (o[0]) {
				case 'u':
				case 'b':
					nraw = xadd(nraw, 1);
					break;
				case '*':
					nraw = xadd(nraw, 2);
					break;
				default:
					f.at = t;
					fatal("invalid feature: %s", diag_cut(o).c_str());
				}
			}
		}
	}
	seq_ptr owner(rdr_newseq(T, nraw));
	seq_t *seq = owner.get();
	uint64_t *raw = seq->raw;
	for (uint32_t t = 0; t < T; t++) {
		pos_t *pos = &seq->pos[t];
		pos->lbl = LBL_NONE;
		pos->uobs = raw;
		pos->ucnt = 0;
		for (uint32_t i = 0; i < tok->cnts[t]; i++) {
			const char *o = tok->toks[t][i];
			if (!rdr->autouni && o[0] == 'b')
				continue;
			const uint64_t id = rdr_mapobs(rdr, sc, o);
			if (id != QRK_NONE)
				pos->uobs[pos->ucnt++] = id;
		}
		raw += pos->ucnt;
		pos->bcnt = 0;
		if (rdr->autouni) {
			pos->bobs = NULL;
			continue;
		}
		pos->bobs = raw;
		for (uint32_t i = 0; i < tok->cnts[t]; i++) {
			const char *o = tok->toks[t][i];
			if (o[0] == 'u')
				continue;
			const uint64_t id = rdr_mapobs(rdr, sc, o);
			if (id != QRK_NONE)
				pos->bobs[pos->bcnt++] = id;
		}
		raw += pos->bcnt;
	}
	rdr_setlabels(rdr, seq, tok);
	return owner.release();
}

// The line a pattern failed on for lack of a column, as pat_exec meets it:
// the first of its items, in order, that reads a column the line lacks.
static void rdr_missing(const rdr_t *rdr, const pat_t *pat, const tok_t *tok, uint32_t at,
                        rdr_fault &f) {
	const int64_t T = tok->len;
	for (uint32_t i = 0; i < pat->nitems; i++) {
		const pat_item_t *item = &pat->items[i];
		if (item->type == 's')
			continue;
		int64_t p;
		if (!item->absolute)
			p = (int64_t)at + item->offset;
		else if (item->offset < 0)
			p = T + item->offset;
		else
			p = (int64_t)item->offset - 1;
		if (p < 0 || p >= T || tok->cnts[p] > item->column)
			continue;
		uint32_t most = 0;
		for (uint32_t k = 0; k < rdr->npats; k++)
			for (uint32_t j = 0; j < rdr->pats[k]->nitems; j++)
				if (rdr->pats[k]->items[j].type != 's' && rdr->pats[k]->items[j].column > most)
					most = rdr->pats[k]->items[j].column;
		f.at = p;
		f.detail = "the line has " + std::to_string(tok->cnts[p]) +
		           (tok->cnts[p] == 1 ? " column" : " columns") +
		           (tok->lbl != NULL ? " before its label" : "") +
		           ", the patterns read up to column " + std::to_string(most) +
		           " (the first is 0)";
		return;
	}
}

static seq_t *rdr_pattok2seq(rdr_t *rdr, rdr_scratch &sc, const tok_t *tok, rdr_fault &f) {
	const uint32_t T = tok->len;
	// In maximum-entropy reading every key gets the prefix "u" and so has
	// unigram weights only: every kept observation goes to the unigram list,
	// whatever the first character of the pattern's result.
	const uint64_t slots = rdr->autouni ? rdr->npats : (uint64_t)rdr->nuni + rdr->nbi;
	seq_ptr owner(rdr_newseq(T, xmul(T, slots)));
	seq_t *seq = owner.get();
	sc.keyoff.resize(rdr->npats);
	sc.keyptr.resize(rdr->npats);
	sc.keylen.resize(rdr->npats);
	sc.keyid.resize(rdr->npats);
	// What the patterns' texts tell, taken once for the whole sequence.
	sc.itemlen.clear();
	sc.itembase.resize(rdr->npats);
	sc.room.resize(rdr->npats);
	for (uint32_t p = 0; p < rdr->npats; p++) {
		const pat_t *pat = rdr->pats[p];
		sc.itembase[p] = sc.itemlen.size();
		for (uint32_t i = 0; i < pat->nitems; i++)
			sc.itemlen.push_back(pat->items[i].type == 's' ? strlen(pat->items[i].value) : 0);
		sc.room[p] = rdr_tolower(pat->src[0]);
	}
	for (uint32_t t = 0; t < T; t++) {
		pos_t *pos = &seq->pos[t];
		pos->lbl = LBL_NONE;
		pos->ucnt = 0;
		pos->bcnt = 0;
		pos->uobs = seq->raw + (uint64_t)t * slots;
		pos->bobs = pos->uobs + (rdr->autouni ? slots : rdr->nuni);
		// All keys of the position first, then the lookups of the known ones
		// together, then in pattern order the others, which may insert: the
		// identifiers come out exactly as with one qrk_str2id per key.
		sc.keys.clear();
		for (uint32_t p = 0; p < rdr->npats; p++) {
			sc.keyoff[p] = sc.keys.size();
			if (rdr->autouni)
				sc.keys.push('u');
			try {
				const pat_lens lens{sc.itemlen.data() + sc.itembase[p], sc.lenrows.data()};
				pat_exec_append(rdr->pats[p], tok, t, sc.keys, &lens);
			} catch (const tarvik_error &) {
				rdr_missing(rdr, rdr->pats[p], tok, t, f);
				throw;
			}
			sc.keylen[p] = sc.keys.size() - sc.keyoff[p];
			sc.keys.push('\0');
		}
		for (uint32_t p = 0; p < rdr->npats; p++)
			sc.keyptr[p] = sc.keys.data() + sc.keyoff[p];
		qrk_findmany(rdr->obs, sc.keyptr.data(), sc.keylen.data(), sc.keyid.data(),
		             rdr->npats);
		for (uint32_t p = 0; p < rdr->npats; p++) {
			// A locked database has answered already: it inserts nothing.
			uint64_t id = sc.keyid[p];
			if (id == QRK_NONE && !rdr->obs->lock)
				id = rdr_obsid(rdr, sc.keyptr[p]);
			if (id == QRK_NONE)
				continue;
			if (rdr->autouni) {
				pos->uobs[pos->ucnt++] = id;
				continue;
			}
			// A pattern has slots only for the kinds it was counted for. One
			// read from a model file may begin with a command, and its results
			// with any letter: they have no slot and are dropped.
			const char kind = sc.keyptr[p][0];
			const char room = sc.room[p];
			if ((kind == 'u' || kind == '*') && (room == 'u' || room == '*'))
				pos->uobs[pos->ucnt++] = id;
			if ((kind == 'b' || kind == '*') && (room == 'b' || room == '*'))
				pos->bobs[pos->bcnt++] = id;
		}
	}
	rdr_setlabels(rdr, seq, tok);
	return owner.release();
}

// The C locale, for reading attribute values whatever the host's locale.
static locale_t rdr_clocale() {
	static const locale_t loc = newlocale(LC_ALL_MASK, "C", (locale_t)0);
	if (loc == (locale_t)0)
		fatal("out of memory");
	return loc;
}

// Reads the value of an attribute, the text of [beg, end) after its colon: a whole finite
// decimal or hexadecimal number. field is the whole attribute, for the messages.
static double rdr_attrval(const char *beg, const char *end, const std::string &field) {
	std::string txt(beg, end);
	char *stop = nullptr;
	errno = 0;
	const double v = txt.empty() || rdr_isspace((unsigned char)txt[0])
	                     ? 0.0
	                     : strtod_l(txt.c_str(), &stop, rdr_clocale());
	if (stop == nullptr || stop == txt.c_str() || *stop != '\0')
		fatal("invalid attribute value: %s", field.c_str());
	if (!std::isfinite(v))
		fatal("non-finite attribute value: %s", field.c_str());
	return v;
}

// One sequence of attributes to encode: the keys of position t (each "u" and the name)
// are keys[first[t] .. first[t + 1]), of values vals (NULL: all 1), and its label lbls[t]
// (NULL: none).
struct rdr_attrseq {
	uint32_t len;
	const char *const *keys;
	const double *vals;
	const size_t *first;
	const char *const *lbls;
};

// An attribute met twice at a position is one occurrence holding the sum of the values,
// which must be finite (a sum that is not sets *at, when given, to the position); an
// attribute written twice is then one of value 2, whether the sequence has other values
// or not.
static seq_t *rdr_attrenc(rdr_t *rdr, rdr_scratch &sc, const rdr_attrseq &a,
                          int64_t *at = nullptr) {
	const uint32_t T = a.len;
	const size_t *first = a.first;
	const bool big = !rdr->autouni;
	std::vector<uint64_t> &ids = sc.keyid;     // the distinct identifiers, position by position
	std::vector<double> &sums = sc.attrsum;    // and their values
	std::vector<uint64_t> &bids = sc.attrbig;  // the bigram observation of line t
	std::vector<size_t> &start = sc.attrfirst; // [t] the first of position t in ids
	ids.clear();
	sums.clear();
	bids.assign(T, QRK_NONE);
	start.assign((size_t)T + 1, 0);
	if (sc.seen.size() < qrk_count(rdr->obs))
		sc.seen.resize(qrk_count(rdr->obs), UINT32_MAX);
	for (uint32_t t = 0; t < T; t++) {
		const size_t s0 = ids.size();
		for (size_t i = first[t]; i < first[t + 1]; i++) {
			const double v = a.vals == nullptr ? 1.0 : a.vals[i];
			const uint64_t id = rdr_obsid(rdr, a.keys[i]);
			if (id == QRK_NONE)
				continue;
			if (id >= sc.seen.size())
				sc.seen.resize(xadd(id, 1), UINT32_MAX);
			// seen[id] is the slot of id at this position when it points back to it.
			const uint32_t slot = sc.seen[id];
			if (slot < ids.size() - s0 && ids[s0 + slot] == id) {
				double &sum = sums[s0 + slot];
				sum += v;
				if (!std::isfinite(sum)) {
					if (at != nullptr)
						*at = t;
					fatal("non-finite sum of attribute values: %s",
					      diag_cut(a.keys[i] + 1).c_str());
				}
				continue;
			}
			sc.seen[id] = (uint32_t)(ids.size() - s0);
			ids.push_back(id);
			sums.push_back(v);
		}
		start[t] = s0;
		if (big)
			bids[t] = rdr_obsid(rdr, "b");
	}
	start[T] = ids.size();
	if (at != nullptr)
		*at = -1;
	const uint64_t nids = ids.size();
	const uint64_t nraw = xadd(nids, big ? T : 0);
	bool valued = false;
	for (double v : sums)
		valued |= v != 1.0;
	// The values follow the identifiers in the sequence's block.
	seq_ptr owner(rdr_newseq(T, valued ? xmul(nraw, 2) : nraw));
	seq_t *seq = owner.get();
	uint64_t *raw_at = seq->raw;
	double *val_at = valued ? (double *)(seq->raw + nraw) : nullptr;
	for (uint32_t t = 0; t < T; t++) {
		pos_t *pos = &seq->pos[t];
		pos->uobs = raw_at;
		pos->ucnt = (uint32_t)(start[t + 1] - start[t]);
		pos->uval = val_at;
		if (pos->ucnt != 0) {
			memcpy(pos->uobs, ids.data() + start[t], pos->ucnt * sizeof(uint64_t));
			if (valued)
				memcpy(pos->uval, sums.data() + start[t], pos->ucnt * sizeof(double));
		}
		raw_at += pos->ucnt;
		if (valued)
			val_at += pos->ucnt;
		pos->bcnt = 0;
		pos->bobs = big ? raw_at : NULL;
		if (big) {
			if (bids[t] != QRK_NONE)
				pos->bobs[pos->bcnt++] = bids[t];
			raw_at += pos->bcnt;
		}
		if (a.lbls[t] == nullptr)
			pos->lbl = LBL_NONE;
		else
			pos->lbl = (uint32_t)qrk_str2id(rdr->lbl, a.lbls[t]);
	}
	return owner.release();
}

// Encodes a sequence of attribute lines: "LABEL\tNAME[:VALUE]\t...". The key of attribute
// NAME is "u" followed by NAME with its escapes \: and \\ undone; an attribute met twice at
// a position is one occurrence holding the sum of the values, which must be finite. With
// lbl the first field is the label, else it is skipped. Every line is checked before
// anything is mapped.
static seq_t *rdr_attr2seq(rdr_t *rdr, rdr_scratch &sc, const raw_t *raw, bool lbl,
                           rdr_fault &f) {
	const uint32_t T = raw->len;
	std::string &keys = sc.key;
	std::vector<size_t> &keyend = sc.keyoff;  // end of key i in keys
	std::vector<double> &vals = sc.attrval;    // value of key i
	std::vector<size_t> &first = sc.linelen;  // first key of line t, T + 1 entries
	std::vector<size_t> &lblat = sc.tokoff;    // label of line t in text, SIZE_MAX: none
	keys.clear();
	keyend.clear();
	vals.clear();
	first.assign(1, 0);
	lblat.assign(T, SIZE_MAX);
	sc.text.clear();
	std::string field;
	for (uint32_t t = 0; t < T; t++) {
		f.at = t;
		const char *line = raw->lines[t];
		size_t len = strlen(line);
		while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\r'))
			len--;
		const char *p = line, *const end = line + len;
		const char *tab = (const char *)memchr(p, '\t', len);
		const char *lend = tab != nullptr ? tab : end;
		if (lbl && lend > p) {
			lblat[t] = sc.text.size();
			sc.text.insert(sc.text.end(), p, lend);
			sc.text.push_back('\0');
		} else if (lbl && !rdr->lbl->lock) {
			fatal("empty label");
		}
		p = lend;
		while (p < end) {
			p++; // the tab
			const char *fend = (const char *)memchr(p, '\t', (size_t)(end - p));
			if (fend == nullptr)
				fend = end;
			if (fend == p)
				continue;
			field.assign(p, fend);
			const size_t kbeg = keys.size();
			keys.push_back('u');
			const char *c = p;
			for (; c < fend && *c != ':'; c++) {
				if (*c == '\\' && c + 1 < fend && (c[1] == ':' || c[1] == '\\'))
					c++;
				keys.push_back(*c);
			}
			if (keys.size() == kbeg + 1)
				fatal("empty attribute name: %s", field.c_str());
			vals.push_back(c < fend ? rdr_attrval(c + 1, fend, field) : 1.0);
			keys.push_back('\0');
			keyend.push_back(keys.size());
			p = fend;
		}
		first.push_back(keyend.size());
	}
	sc.keyptr.resize(keyend.size());
	for (size_t i = 0; i < keyend.size(); i++)
		sc.keyptr[i] = keys.data() + (i == 0 ? 0 : keyend[i - 1]);
	sc.lblptr.resize(T);
	for (uint32_t t = 0; t < T; t++)
		sc.lblptr[t] = lblat[t] == SIZE_MAX ? nullptr : sc.text.data() + lblat[t];
	return rdr_attrenc(rdr, sc, rdr_attrseq{T, sc.keyptr.data(), vals.data(), first.data(),
	                                        sc.lblptr.data()},
	                   &f.at);
}

extern "C" {

rdr_t *rdr_new(iol_t *iol, bool autouni) {
	rdr_t *rdr = (rdr_t *)xmalloc(sizeof(rdr_t));
	rdr->autouni = autouni;
	rdr->npats = rdr->nuni = rdr->nbi = rdr->ntoks = 0;
	rdr->pats = NULL;
	rdr->lbl = qrk_new();
	rdr->obs = qrk_new();
	rdr->iol = iol;
	rdr->attrs = false;
	return rdr;
}

void rdr_clearpats(rdr_t *rdr) {
	for (uint32_t i = 0; i < rdr->npats; i++)
		pat_free(rdr->pats[i]);
	xfree(rdr->pats);
	rdr->pats = NULL;
	rdr->npats = rdr->nuni = rdr->nbi = 0;
}

void rdr_free(rdr_t *rdr) {
	if (rdr == NULL)
		return;
	rdr_clearpats(rdr);
	qrk_free(rdr->lbl);
	qrk_free(rdr->obs);
	if (rdr->iol != NULL)
		iol_free(rdr->iol);
	xfree(rdr);
}

void rdr_freeraw(raw_t *raw) {
	if (raw == NULL)
		return;
	for (uint32_t t = 0; t < raw->len; t++)
		xfree(raw->lines[t]);
	xfree(raw);
}

void rdr_freeseq(seq_t *seq) {
	if (seq == NULL)
		return;
	xfree(seq->raw);
	xfree(seq);
}

void rdr_freedat(dat_t *dat) {
	if (dat == NULL)
		return;
	for (uint32_t i = 0; i < dat->nseq; i++)
		rdr_freeseq(dat->seq[i]);
	xfree(dat->seq);
	xfree(dat);
}

void rdr_addpat(rdr_t *rdr, pat_t *pat) {
	pat_ptr own(pat);
	if (rdr->npats == UINT32_MAX)
		fatal("out of memory");
	rdr->pats = (pat_t **)xrealloc(rdr->pats, xmul((uint64_t)rdr->npats + 1, sizeof(pat_t *)));
	const char kind = rdr_tolower(pat->src[0]);
	if (kind == 'u' || kind == '*')
		rdr->nuni++;
	if (kind == 'b' || kind == '*')
		rdr->nbi++;
	rdr->pats[rdr->npats++] = own.release();
}

void rdr_loadpat(rdr_t *rdr, iol_t *iol) {
	for (;;) {
		char *line = iol_readline(iol);
		if (line == NULL)
			break;
		char *cmt = strchr(line, '#');
		if (cmt != NULL)
			*cmt = '\0';
		size_t len = strlen(line);
		while (len > 0 && rdr_isspace((unsigned char)line[len - 1]))
			line[--len] = '\0';
		if (len == 0) {
			xfree(line);
			continue;
		}
		line[0] = rdr_tolower(line[0]);
		pat_t *pat;
		try {
			pat = pat_comp(line);
		} catch (const tarvik_error &e) {
			fatal_rethrow_at(e, iol->name, iol->line, nullptr);
		}
		const char kind = pat->src[0];
		if (kind != 'u' && kind != 'b' && kind != '*') {
			pat_free(pat);
			iol_fatal(iol, "unknown pattern type '%c'", kind);
		}
		const std::string foreign = pat_foreign(pat);
		if (!foreign.empty()) {
			pat_ptr hold(pat);
			try {
				iol_fatal(iol, "unsupported %s in regexp: %s", foreign.c_str(), pat->src);
			} catch (const tarvik_error &e) {
				fatal_rethrow_hint(e, "classes are written \\a \\d \\l \\p \\s \\u \\w (upper "
				                      "case for the complement), and \\[ matches '['");
			}
		}
		rdr_addpat(rdr, pat);
		if (pat->ntoks > rdr->ntoks)
			rdr->ntoks = pat->ntoks;
	}
}

raw_t *rdr_readraw(iol_t *iol, bool autouni) {
	uint64_t size = 32, cnt = 0;
	raw_t *raw = (raw_t *)xmalloc(xadd(sizeof(raw_t), xmul(size, sizeof(char *))));
	raw->len = 0;
	raw_ptr owner(raw);
	for (;;) {
		// The channel hands over a line the caller owns: it is kept as is.
		char *line = iol_readline(iol);
		if (line == NULL)
			break;
		if (rdr_isblank(line)) {
			xfree(line);
			if (cnt != 0)
				break;
			continue;
		}
		if (cnt == size) {
			if (cnt == UINT32_MAX)
				fatal("out of memory");
			size = rdr_grow(size);
			if (size > UINT32_MAX)
				size = UINT32_MAX;
			owner.release();
			raw =
			    (raw_t *)xrealloc(raw, xadd(sizeof(raw_t), xmul(size, sizeof(char *))));
			owner.reset(raw);
		}
		raw->lines[cnt++] = line;
		raw->len = (uint32_t)cnt;
		if (autouni)
			break;
	}
	if (cnt == 0)
		return NULL;
	owner.release();
	raw = (raw_t *)xrealloc(raw, xadd(sizeof(raw_t), xmul(cnt, sizeof(char *))));
	// The lines are consecutive and, but for single-line reading, followed by
	// the blank line or end of input that ended them.
	rdr_origin &o = rdr_from;
	o.raw = raw;
	o.first = iol->line - cnt + (autouni ? 1 : 0);
	if (iol->name == nullptr)
		o.name.clear();
	else if (o.name != iol->name)
		o.name = iol->name;
	return raw;
}

} // extern "C"

bool rdr_readlines(iol_t *iol, bool autouni, std::string &text, std::vector<size_t> &off,
                   uint64_t *first) {
	text.clear();
	off.clear();
	for (;;) {
		size_t n;
		const char *line = iol_peekline(iol, &n);
		if (line == NULL)
			break;
		if (rdr_isblank(line)) {
			if (!off.empty())
				break;
			continue;
		}
		if (off.size() == UINT32_MAX)
			fatal("out of memory");
		off.push_back(text.size());
		text.append(line, n + 1);
		if (autouni)
			break;
	}
	if (off.empty())
		return false;
	*first = iol->line - off.size() + (autouni ? 1 : 0);
	return true;
}

extern "C" {

seq_t *rdr_raw2seq(rdr_t *rdr, const raw_t *raw, bool lbl) {
	rdr_scratch &sc = rdr_scratch_get();
	rdr_fault f;
	if (rdr->attrs) {
		try {
			return rdr_attr2seq(rdr, sc, raw, lbl, f);
		} catch (const tarvik_error &e) {
			rdr_rethrow(e, raw, f);
		}
	}
	const tok_t *tok = rdr_tokens(sc, raw, lbl);
	try {
		if (rdr->npats == 0)
			return rdr_rawtok2seq(rdr, sc, tok, f);
		return rdr_pattok2seq(rdr, sc, tok, f);
	} catch (const tarvik_error &e) {
		rdr_rethrow(e, raw, f);
	}
}

seq_t *rdr_cols2seq(rdr_t *rdr, uint32_t T, const uint32_t *cnts,
                    const char *const *const *cols, const char *const *lbls) {
	rdr_scratch &sc = rdr_scratch_get();
	rdr_fault f;
	const tok_t *tok = rdr_coltokens(sc, T, cnts, cols, lbls);
	if (rdr->npats == 0)
		return rdr_rawtok2seq(rdr, sc, tok, f);
	return rdr_pattok2seq(rdr, sc, tok, f);
}

seq_t *rdr_attrs2seq(rdr_t *rdr, uint32_t T, const size_t *first, const char *const *keys,
                     const double *vals, const char *const *lbls) {
	rdr_scratch &sc = rdr_scratch_get();
	if (lbls == nullptr) {
		sc.lblptr.assign(T, nullptr);
		lbls = sc.lblptr.data();
	}
	return rdr_attrenc(rdr, sc, rdr_attrseq{T, keys, vals, first, lbls});
}

seq_t *rdr_readseq(rdr_t *rdr, iol_t *iol, bool lbl) {
	raw_ptr raw(rdr_readraw(iol, rdr->autouni));
	if (raw == nullptr)
		return NULL;
	return rdr_raw2seq(rdr, raw.get(), lbl);
}

dat_t *rdr_readdat(rdr_t *rdr, iol_t *iol, bool lbl) {
	return rdr_gather(lbl, [&] { return rdr_readseq(rdr, iol, lbl); });
}

} // extern "C"

dat_t *rdr_gather(bool lbl, const std::function<seq_t *()> &next) {
	uint64_t size = 1000;
	dat_t *dat = (dat_t *)xmalloc(sizeof(dat_t));
	dat->lbl = lbl;
	dat->mlen = 0;
	dat->nseq = 0;
	dat->seq = (seq_t **)xmalloc(xmul(size, sizeof(seq_t *)));
	dat_ptr owner(dat);
	for (;;) {
		seq_ptr seq(next());
		if (seq == nullptr)
			break;
		if (dat->nseq == size) {
			if (dat->nseq == UINT32_MAX)
				fatal("out of memory");
			size = rdr_grow(size);
			if (size > UINT32_MAX)
				size = UINT32_MAX;
			dat->seq = (seq_t **)xrealloc(dat->seq, xmul(size, sizeof(seq_t *)));
		}
		if (seq->len > dat->mlen)
			dat->mlen = seq->len;
		dat->seq[dat->nseq++] = seq.release();
		if (dat->nseq % 1000 == 0)
			info("%7u sequences loaded\n", dat->nseq);
	}
	if (dat->nseq == 0)
		return NULL;
	if (dat->nseq < size)
		dat->seq = (seq_t **)xrealloc(dat->seq, xmul(dat->nseq, sizeof(seq_t *)));
	return owner.release();
}

void rdr_setpats(rdr_t *rdr, const char *const *src, uint32_t n) {
	rdr_clearpats(rdr);
	for (uint32_t i = 0; i < n; i++)
		rdr_addpat(rdr, pat_comp(xstrdup(src[i])));
}
