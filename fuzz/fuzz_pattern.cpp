// Pattern compiler and matcher. Input: the first line is a pattern, the
// other lines the token table it is applied to (tokens split at white space).
// Every test and match expression of the pattern is also run alone on every
// token and compared with a plain memoised reading of the matching rules.
#include <algorithm>
#include <map>
#include <vector>

#include "fuzz_common.h"
#include "pattern.h"
#include "sequence.h"

namespace {

bool is_class(unsigned char e, unsigned char c) {
	const bool up = c >= 'A' && c <= 'Z', lo = c >= 'a' && c <= 'z', dg = c >= '0' && c <= '9';
	const bool sp = c == ' ' || (c >= '\t' && c <= '\r');
	const bool pu = c > ' ' && c < 127 && !up && !lo && !dg;
	switch (e) {
	case 'a':
		return up || lo;
	case 'd':
		return dg;
	case 'l':
		return lo;
	case 'p':
		return pu;
	case 's':
		return sp;
	case 'u':
		return up;
	case 'w':
		return up || lo || dg;
	case 'A':
		return !(up || lo);
	case 'D':
		return !dg;
	case 'L':
		return !lo;
	case 'P':
		return !pu;
	case 'S':
		return !sp;
	case 'U':
		return !up;
	case 'W':
		return !(up || lo || dg);
	default:
		return e == c;
	}
}

// The matching rules read literally: match(ri, si) is the end of the first
// successful path from expression offset ri and subject offset si, or -1.
// It depends on (ri, si) only, so it is memoised.
struct Ref {
	std::string re, s;
	std::map<std::pair<size_t, size_t>, long> memo;
	size_t alen(size_t ri) const {
		return re[ri] == '\\' && ri + 1 < re.size() ? 2 : 1;
	}
	bool atom(size_t ri, size_t si) const {
		if (si >= s.size())
			return false;
		const unsigned char c = (unsigned char)s[si];
		if (re[ri] == '.')
			return true;
		if (re[ri] != '\\')
			return (unsigned char)re[ri] == c;
		if (ri + 1 >= re.size())
			return false;
		return is_class((unsigned char)re[ri + 1], c);
	}
	long match(size_t ri, size_t si) {
		const auto key = std::make_pair(ri, si);
		const auto it = memo.find(key);
		if (it != memo.end())
			return it->second;
		long r;
		if (ri == re.size()) {
			r = (long)si;
		} else if (re[ri] == '*' || re[ri] == '?') {
			// Messages show a long expression cut, as every offending token.
			fatal("unescaped * or ? in regexp: %s", diag_cut(re.c_str() + ri).c_str());
		} else if (re[ri] == '$' && ri + 1 == re.size()) {
			r = si == s.size() ? (long)si : -1;
		} else {
			const size_t n = alen(ri);
			const char q = ri + n < re.size() ? re[ri + n] : '\0';
			const bool hit = atom(ri, si);
			if (q == '*') {
				r = match(ri + n + 1, si);
				if (r < 0 && hit)
					r = match(ri, si + 1);
			} else if (q == '?') {
				r = hit ? match(ri + n + 1, si + 1) : -1;
				if (r < 0)
					r = match(ri + n + 1, si);
			} else {
				r = hit ? match(ri + n, si + 1) : -1;
			}
		}
		memo[key] = r;
		return r;
	}
	// Start and length of the first match, start -1 when none.
	long find(size_t *len) {
		const bool anchored = !re.empty() && re[0] == '^';
		const size_t last = anchored ? 0 : s.size();
		for (size_t st = 0; st <= last; st++) {
			const long end = match(anchored ? 1 : 0, st);
			if (end >= 0) {
				*len = (size_t)end - st;
				return (long)st;
			}
		}
		return -1;
	}
};

// A one-item pattern built by hand around an expression already compiled.
struct OneItem {
	pat_t *pat;
	OneItem(char type, const char *re) {
		pat = (pat_t *)xmalloc(sizeof(pat_t) + sizeof(pat_item_t));
		pat->src = xstrdup("");
		pat->ntoks = 0;
		pat->nitems = 1;
		pat_item_t &it = pat->items[0];
		it.type = type;
		it.caps = false;
		it.value = xstrdup(re);
		it.absolute = false;
		it.offset = 0;
		it.column = 0;
	}
	~OneItem() {
		pat_free(pat);
	}
};

struct Table {
	std::vector<std::string> store;
	std::vector<std::vector<char *>> rows;
	std::vector<uint32_t> cnts;
	std::vector<char **> mem;
	tok_t *tok = nullptr;
	explicit Table(const std::vector<std::vector<std::string>> &lines) {
		size_t n = 0;
		for (const auto &l : lines)
			n += l.size();
		store.reserve(n);
		for (const auto &l : lines) {
			rows.emplace_back();
			for (const auto &t : l) {
				store.push_back(t);
				rows.back().push_back(store.back().data());
			}
			cnts.push_back((uint32_t)l.size());
		}
		mem.resize(sizeof(tok_t) / sizeof(char **) + 1 + lines.size());
		tok = (tok_t *)mem.data();
		tok->len = (uint32_t)lines.size();
		tok->lbl = nullptr;
		tok->cnts = cnts.data();
		for (size_t i = 0; i < lines.size(); i++)
			tok->toks[i] = rows[i].data();
	}
};

// Runs the product's matcher (through a one-item pattern) and the reference
// on one subject; both must agree, errors included.
void compare(const char *re, const std::string &subj) {
	if (strlen(re) + subj.size() > 3000)
		return;
	std::string got_t, got_m, want_t, want_m, err_got, err_want;
	Table tab({{subj}});
	try {
		OneItem t('t', re), m('m', re);
		char *a = pat_exec(t.pat, tab.tok, 0);
		got_t = a;
		xfree(a);
		char *b = pat_exec(m.pat, tab.tok, 0);
		got_m = b;
		xfree(b);
	} catch (const tarvik_error &e) {
		err_got = e.what();
	}
	try {
		Ref ref{re, subj, {}};
		size_t len = 0;
		const long st = ref.find(&len);
		want_t = st >= 0 ? "true" : "false";
		want_m = st >= 0 ? subj.substr((size_t)st, len) : "";
	} catch (const tarvik_error &e) {
		err_want = e.what();
	}
	if (err_got != err_want || got_t != want_t || got_m != want_m) {
		fprintf(stderr, "re=<%s> subject=<%s>: t %s/%s m <%s>/<%s> err <%s>/<%s>\n", re,
		        subj.c_str(), got_t.c_str(), want_t.c_str(), got_m.c_str(), want_m.c_str(),
		        err_got.c_str(), err_want.c_str());
		fz::bug("matcher differs from the rules");
	}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
	const std::string text(reinterpret_cast<const char *>(data), size);
	const size_t nl = text.find('\n');
	std::string src = text.substr(0, nl);
	if (src.find('\0') != std::string::npos)
		return 0;
	std::vector<std::vector<std::string>> lines;
	if (nl != std::string::npos) {
		size_t at = nl + 1;
		while (at <= text.size() && lines.size() < 64) {
			size_t e = text.find('\n', at);
			if (e == std::string::npos)
				e = text.size();
			std::vector<std::string> toks;
			std::string cur;
			for (size_t i = at; i < e; i++) {
				const char c = text[i];
				if (c == ' ' || c == '\t' || c == '\0') {
					if (!cur.empty())
						toks.push_back(cur);
					cur.clear();
				} else {
					cur += c;
				}
			}
			if (!cur.empty())
				toks.push_back(cur);
			lines.push_back(toks);
			at = e + 1;
		}
	}
	pat_t *pat = nullptr;
	try {
		pat = pat_comp(xstrdup(src.c_str()));
	} catch (const tarvik_error &) {
		return 0;
	}
	pat_ptr owner(pat);
	if (strcmp(pat->src, src.c_str()) != 0)
		fz::bug("pattern source changed");
	if (pat->nitems > 2 * std::count(src.begin(), src.end(), '%') + 1)
		fz::bug("more items than room");
	if (!lines.empty()) {
		Table tab(lines);
		for (uint32_t at = 0; at < tab.tok->len; at++) {
			try {
				char *out = pat_exec(pat, tab.tok, at);
				xfree(out);
			} catch (const tarvik_error &) {
			}
		}
	}
	// Each expression against every token and the markers.
	for (uint32_t i = 0; i < pat->nitems; i++) {
		const pat_item_t &it = pat->items[i];
		if (it.type != 't' && it.type != 'm')
			continue;
		compare(it.value, "_x-1");
		for (const auto &l : lines)
			for (const auto &t : l)
				compare(it.value, t);
	}
	return 0;
}
