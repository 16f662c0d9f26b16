// Feature patterns: compilation, application to a token table, and the
// backtracking matcher of their regular-expression dialect.
#include "pattern.h"

#include <stdio.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

// Character classes of the "C" locale, on bytes taken as unsigned values:
// bytes of 128 and above belong to no class and are never case-converted.
static inline bool chr_isupper(unsigned c) {
	return c >= 'A' && c <= 'Z';
}
static inline bool chr_islower(unsigned c) {
	return c >= 'a' && c <= 'z';
}
static inline bool chr_isalpha(unsigned c) {
	return chr_isupper(c) || chr_islower(c);
}
static inline bool chr_isdigit(unsigned c) {
	return c >= '0' && c <= '9';
}
static inline bool chr_isspace(unsigned c) {
	return c == ' ' || (c >= '\t' && c <= '\r');
}
static inline bool chr_ispunct(unsigned c) {
	return c > ' ' && c < 127 && !chr_isalpha(c) && !chr_isdigit(c);
}
static inline unsigned chr_tolower(unsigned c) {
	return chr_isupper(c) ? c + ('a' - 'A') : c;
}

// Does the atom at re match the subject byte c (never the end of the text)?
static bool rex_matchit(const char *re, unsigned char c) {
	if (re[0] == '.')
		return true;
	if (re[0] != '\\')
		return (unsigned char)re[0] == c;
	const unsigned char e = (unsigned char)re[1];
	switch (e) {
	case '\0':
		return false; // a lone final backslash protects nothing
	case 'a':
		return chr_isalpha(c);
	case 'd':
		return chr_isdigit(c);
	case 'l':
		return chr_islower(c);
	case 'p':
		return chr_ispunct(c);
	case 's':
		return chr_isspace(c);
	case 'u':
		return chr_isupper(c);
	case 'w':
		return chr_isalpha(c) || chr_isdigit(c);
	case 'A':
		return !chr_isalpha(c);
	case 'D':
		return !chr_isdigit(c);
	case 'L':
		return !chr_islower(c);
	case 'P':
		return !chr_ispunct(c);
	case 'S':
		return !chr_isspace(c);
	case 'U':
		return !chr_isupper(c);
	case 'W':
		return !(chr_isalpha(c) || chr_isdigit(c));
	default:
		return e == c;
	}
}

static inline size_t rex_atomlen(const char *re) {
	return (re[0] == '\\' && re[1] != '\0') ? 2 : 1;
}

namespace {

// A pending alternative of the search: for a star, "one more repetition of
// the atom at ri, then retry from si + 1"; otherwise "continue at (ri, si)".
struct rex_alt {
	uint32_t ri;
	bool star;
	size_t si;
};

// The matcher walks states (ri, si): expression offset and subject offset.
// Every move raises ri or si, so the search has no cycles and, as it is
// depth-first, a state met a second time has already failed. Plain
// backtracking is exponential in the number of stars (a*a*a*a*b against a
// long run of a's); once a search exceeds a step budget it is redone with a
// bitmap of visited states, which bounds the rest of the work, for all
// starts together, to one visit per state: O(|re| * (|s| + 1)) steps and as
// many bits of memory. Pruning visited states never changes which path is
// found first, nor whether an unescaped quantifier is reached.
struct rex_ctx {
	const char *re0;
	size_t relen;
	const unsigned char *s;
	size_t n;
	std::vector<rex_alt> &stack;
	std::vector<uint64_t> memo;
	bool usememo = false;
	uint64_t steps = 0;
	uint64_t budget = 0;

	bool seen(uint32_t ri, size_t si) {
		const uint64_t bit = (uint64_t)ri * (n + 1) + si;
		uint64_t &w = memo[bit >> 6];
		const uint64_t m = UINT64_C(1) << (bit & 63);
		if (w & m)
			return true;
		w |= m;
		return false;
	}
};

} // namespace

// Match the expression from offset ri0 against the subject from si0.
// Returns the end of the first successful path, -1 when none, or -2 when the
// step budget ran out (only without the memo).
static int64_t rex_matchme(rex_ctx &cx, uint32_t ri0, size_t si0) {
	const char *re = cx.re0;
	cx.stack.clear();
	uint32_t ri = ri0;
	size_t si = si0;
	for (;;) {
		bool ok;
		if (!cx.usememo && ++cx.steps > cx.budget)
			return -2;
		if (cx.usememo && cx.seen(ri, si)) {
			ok = false;
		} else {
			const char c = re[ri];
			if (c == '\0')
				return (int64_t)si;
			if (c == '*' || c == '?')
				fatal("unescaped * or ? in regexp: %s", re + ri);
			if (c == '$' && re[ri + 1] == '\0') {
				ok = si == cx.n;
				if (ok)
					return (int64_t)si;
			} else {
				const uint32_t alen = (uint32_t)rex_atomlen(re + ri);
				const char q = re[ri + alen];
				const bool hit = si < cx.n && rex_matchit(re + ri, cx.s[si]);
				if (q == '*') {
					// Fewest repetitions first: the rest now, one more later.
					cx.stack.push_back({ri, true, si});
					ri += alen + 1;
					continue;
				}
				if (q == '?') {
					if (hit) {
						cx.stack.push_back({ri + alen + 1, false, si});
						si++;
					}
					ri += alen + 1;
					continue;
				}
				ok = hit;
				if (ok) {
					ri += alen;
					si++;
					continue;
				}
			}
		}
		// Dead end: resume the most recent alternative.
		for (;;) {
			if (cx.stack.empty())
				return -1;
			const rex_alt alt = cx.stack.back();
			cx.stack.pop_back();
			if (!alt.star) {
				ri = alt.ri;
				si = alt.si;
				break;
			}
			if (alt.si < cx.n && rex_matchit(re + alt.ri, cx.s[alt.si])) {
				ri = alt.ri;
				si = alt.si + 1;
				break;
			}
		}
	}
}

// Start of the first match of re in str (or -1), its length in *len.
static int64_t rex_match(const char *re, const char *str, size_t *len) {
	static thread_local std::vector<rex_alt> stack;
	rex_ctx cx{re, strlen(re), (const unsigned char *)str, strlen(str), stack, {}};
	// Plain backtracking may spend a few times the memo's own bound before
	// the memo is worth its memory.
	const uint64_t states = (uint64_t)(cx.relen + 1) * (uint64_t)(cx.n + 1);
	cx.budget = (1u << 16) + (states < (UINT64_MAX >> 3) ? states * 4 : UINT64_MAX >> 1);
	const bool anchored = re[0] == '^';
	const uint32_t ri0 = anchored ? 1 : 0;
	const size_t last = anchored ? 0 : cx.n;
	for (;;) {
		int64_t end = -2;
		for (size_t st = 0; st <= last; st++) {
			end = rex_matchme(cx, ri0, st);
			if (end == -2)
				break;
			if (end >= 0) {
				*len = (size_t)end - st;
				return (int64_t)st;
			}
		}
		if (end != -2)
			return -1;
		cx.memo.assign((size_t)(xmul(xadd(cx.relen, 1), xadd(cx.n, 1)) / 64 + 1), 0);
		cx.usememo = true;
	}
}

std::string pat_foreign(const pat_t *pat) {
	for (uint32_t i = 0; i < pat->nitems; i++) {
		const pat_item_t &it = pat->items[i];
		if (it.type != 't' && it.type != 'm')
			continue;
		// The dialect reads '[' as itself: with an unescaped ']' after it, the author meant
		// a class, which would silently never match.
		for (const char *c = it.value; *c != '\0'; c += rex_atomlen(c)) {
			if (*c != '[')
				continue;
			for (const char *e = c + 1; *e != '\0'; e += rex_atomlen(e))
				if (*e == ']')
					return "bracket class '" + std::string(c, (size_t)(e + 1 - c)) + "'";
		}
	}
	return {};
}

extern "C" {

pat_t *pat_comp(char *p) {
	xstr_ptr src(p);
	uint64_t npct = 0;
	for (const char *c = p; *c != '\0'; c++)
		npct += *c == '%';
	const uint64_t nitems = xadd(xmul(npct, 2), 1);
	pat_t *pat = (pat_t *)xmalloc(xadd(sizeof(pat_t), xmul(nitems, sizeof(pat_item_t))));
	pat->src = src.release();
	pat->ntoks = 0;
	pat->nitems = 0;
	// Releases what is built so far if an error unwinds.
	pat_ptr guard(pat);
	const char *cur = p;
	while (*cur != '\0') {
		pat_item_t *item = &pat->items[pat->nitems++];
		item->caps = false;
		item->value = NULL;
		item->absolute = false;
		item->offset = 0;
		item->column = 0;
		if (*cur != '%') {
			const char *end = strchr(cur, '%');
			if (end == NULL)
				end = cur + strlen(cur);
			item->type = 's';
			item->value = xstrndup(cur, (uint64_t)(end - cur));
			cur = end;
			continue;
		}
		cur++;
		const unsigned cmd = chr_tolower((unsigned char)*cur);
		if (cmd == '\0')
			fatal("unknown command type: at end of pattern");
		if (cmd != 'x' && cmd != 't' && cmd != 'm')
			fatal("unknown command type: '%c'", cmd);
		item->type = (char)cmd;
		item->caps = chr_isupper((unsigned char)*cur);
		cur++;
		int off = 0, nch = 0;
		unsigned col = 0;
		if (sscanf(cur, "[@%i,%u%n", &off, &col, &nch) == 2) {
			item->absolute = true;
		} else if (sscanf(cur, "[%i,%u%n", &off, &col, &nch) != 2) {
			fatal("invalid pattern: %s", p);
		}
		item->offset = off;
		item->column = col;
		if (col > pat->ntoks)
			pat->ntoks = col;
		cur += nch;
		if (cmd != 'x') {
			if (cur[0] != ',' || cur[1] != '"')
				fatal("missing arg in pattern: %s", p);
			cur += 2;
			const char *beg = cur;
			while (*cur != '\0' && *cur != '"')
				cur += (cur[0] == '\\' && cur[1] != '\0') ? 2 : 1;
			if (*cur != '"')
				fatal("unended argument: %s", p);
			item->value = xstrndup(beg, (uint64_t)(cur - beg));
			cur++;
		}
		if (*cur != ']')
			fatal("missing end of pattern: %s", p);
		cur++;
	}
	return guard.release();
}

void pat_free(pat_t *pat) {
	if (pat == NULL)
		return;
	for (uint32_t i = 0; i < pat->nitems; i++)
		xfree(pat->items[i].value);
	xfree(pat->src);
	xfree(pat);
}

} // extern "C"

static const char *const pat_bmarks[] = {"_x-1", "_x-2", "_x-3", "_x-4", "_x-#"};
static const char *const pat_emarks[] = {"_x+1", "_x+2", "_x+3", "_x+4", "_x+#"};

void pat_exec_append(const pat_t *pat, const tok_t *tok, uint32_t at, pat_buf &out,
                     const pat_lens *lens) {
	const int64_t T = tok->len;
	for (uint32_t i = 0; i < pat->nitems; i++) {
		const pat_item_t *item = &pat->items[i];
		if (item->type == 's') {
			out.put(item->value, lens != nullptr ? lens->item[i] : strlen(item->value));
			continue;
		}
		int64_t p;
		if (!item->absolute)
			p = (int64_t)at + item->offset;
		else if (item->offset < 0)
			p = T + item->offset;
		else
			p = (int64_t)item->offset - 1;
		const char *subj;
		size_t slen = 4; // every marker
		if (p < 0) {
			subj = pat_bmarks[p < -5 ? 4 : -p - 1];
		} else if (p >= T) {
			subj = pat_emarks[p - T > 4 ? 4 : p - T];
		} else {
			if (tok->cnts[p] <= item->column)
				fatal("missing tokens, cannot apply pattern");
			subj = tok->toks[p][item->column];
			if (item->type == 'x')
				slen = lens != nullptr ? lens->tok[p][item->column] : strlen(subj);
		}
		const size_t from = out.size();
		if (item->type == 'x') {
			out.put(subj, slen);
		} else {
			size_t len = 0;
			const int64_t st = rex_match(item->value, subj, &len);
			if (item->type == 't')
				out.put(st >= 0 ? "true" : "false", st >= 0 ? 4 : 5);
			else if (st >= 0)
				out.put(subj + st, len);
		}
		if (item->caps)
			for (size_t k = from; k < out.size(); k++)
				out.data()[k] = (char)chr_tolower((unsigned char)out.data()[k]);
	}
}

extern "C" char *pat_exec(const pat_t *pat, const tok_t *tok, uint32_t at) {
	pat_buf out;
	pat_exec_append(pat, tok, at, out);
	out.push('\0');
	return xstrndup(out.data(), out.size() - 1);
}
