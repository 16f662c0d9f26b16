// Transition constraints from a chunk tagging scheme or a file of allowed pairs.
#include "constrain.h"

#include <stdio.h>
#include <string.h>

#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ioline.h"
#include "vmath.h"

namespace {

constexpr double kNegInf = -std::numeric_limits<double>::infinity();

enum Scheme { kBio, kIob1, kIobes };

// A label read as the check mode's chunk statistics read it: the text up to the first '-'
// is the tag, the rest the chunk type; L and U are the E and S of another naming.
struct Tag {
	char tag; // 'O', 'B', 'I', 'E' or 'S'; 0 for none of them
	std::string_view type;
};

Tag parse(const char *s) {
	const char *dash = strchr(s, '-');
	if (dash == nullptr)
		return Tag{strcmp(s, "O") == 0 ? 'O' : '\0', {}};
	if (dash != s + 1 || dash[1] == '\0')
		return Tag{'\0', {}};
	char c = s[0] == 'L' ? 'E' : s[0] == 'U' ? 'S' : s[0];
	if (strchr("BIES", c) == nullptr)
		c = '\0';
	return Tag{c, std::string_view(dash + 1)};
}

// Whether label b may follow a (a.tag 0 standing for the start of the sequence, b.tag 0
// for its end) under the scheme.
bool scheme_allows(Scheme sc, Tag a, Tag b) {
	const bool inside = a.tag == 'B' || a.tag == 'I'; // a chunk of a's type goes on
	switch (sc) {
	case kBio:
		return b.tag != 'I' || (inside && a.type == b.type);
	case kIob1:
		// B only separates two chunks of the same type.
		return b.tag != 'B' || (inside && a.type == b.type);
	case kIobes:
		if (b.tag == 0)
			return !inside;
		if (inside)
			return (b.tag == 'I' || b.tag == 'E') && a.type == b.type;
		return b.tag == 'O' || b.tag == 'B' || b.tag == 'S';
	}
	return true;
}

cst_t *cst_alloc(uint32_t Y, double fill) {
	cst_t *c = static_cast<cst_t *>(xmalloc(sizeof(cst_t)));
	c->nlbl = Y;
	const uint64_t YY = xmul(Y, Y);
	// Padded and aligned for the vector kernels, which read rows of trans.
	c->trans = xvm_new(xadd(YY, xmul(Y, 2)));
	c->start = c->trans + YY;
	c->end = c->start + Y;
	for (uint64_t i = 0; i < YY + 2 * (uint64_t)Y; i++)
		c->trans[i] = fill;
	return c;
}

cst_t *from_scheme(Scheme sc, const char *name, const char *const *lbls, uint32_t Y) {
	std::vector<Tag> tags(Y);
	for (uint32_t y = 0; y < Y; y++) {
		tags[y] = parse(lbls[y]);
		const char t = tags[y].tag;
		const bool ok = t == 'O' || t == 'B' || t == 'I' ||
		                (sc == kIobes && (t == 'E' || t == 'S'));
		if (!ok)
			fatal("label '%s' is not a tag of the %s scheme", lbls[y], name);
	}
	cst_ptr c(cst_alloc(Y, 0.0));
	const Tag none{'\0', {}};
	for (uint32_t y = 0; y < Y; y++) {
		if (!scheme_allows(sc, none, tags[y]))
			c->start[y] = kNegInf;
		if (!scheme_allows(sc, tags[y], none))
			c->end[y] = kNegInf;
		for (uint32_t yp = 0; yp < Y; yp++)
			if (!scheme_allows(sc, tags[yp], tags[y]))
				c->trans[(uint64_t)yp * Y + y] = kNegInf;
	}
	return c.release();
}

// Lines "FROM TO" of allowed pairs; blank lines and lines starting with '#' are skipped.
// Without any pair from ^ every label may start a sequence, likewise for $ and the end.
cst_t *from_file(const char *path, const char *const *lbls, uint32_t Y) {
	file_ptr f(fopen(path, "r"));
	if (!f)
		pfatal_file(path, "cannot open constraint file");
	iol_ptr iol(iol_new(f.get(), nullptr));
	iol_setname(iol.get(), path);
	std::unordered_map<std::string_view, uint32_t> ids;
	for (uint32_t y = 0; y < Y; y++)
		ids.emplace(lbls[y], y);
	cst_ptr c(cst_alloc(Y, kNegInf));
	bool anystart = false, anyend = false;
	for (;;) {
		std::unique_ptr<char, free_with<xfree>> line(iol_readline(iol.get()));
		if (!line)
			break;
		std::vector<std::string_view> tok;
		const char *p = line.get();
		for (;;) {
			while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
				p++;
			if (*p == '\0')
				break;
			const char *b = p;
			while (*p != '\0' && !(*p == ' ' || (*p >= '\t' && *p <= '\r')))
				p++;
			tok.emplace_back(b, (size_t)(p - b));
		}
		if (tok.empty() || tok[0][0] == '#')
			continue;
		if (tok.size() != 2)
			iol_fatal(iol.get(), "invalid constraint: expected two labels FROM TO");
		if (tok[0] == "$" || tok[1] == "^")
			iol_fatal(iol.get(), "invalid constraint: ^ only starts and $ only ends a pair");
		uint32_t id[2] = {0, 0};
		for (int k = 0; k < 2; k++) {
			if (tok[k] == "^" || tok[k] == "$")
				continue;
			auto it = ids.find(tok[k]);
			if (it == ids.end())
				iol_fatal(iol.get(), "unknown label '%.*s'", (int)tok[k].size(), tok[k].data());
			id[k] = it->second;
		}
		if (tok[0] == "^" && tok[1] == "$")
			continue;
		if (tok[0] == "^") {
			anystart = true;
			c->start[id[1]] = 0.0;
		} else if (tok[1] == "$") {
			anyend = true;
			c->end[id[0]] = 0.0;
		} else {
			c->trans[(uint64_t)id[0] * Y + id[1]] = 0.0;
		}
	}
	for (uint32_t y = 0; y < Y; y++) {
		if (!anystart)
			c->start[y] = 0.0;
		if (!anyend)
			c->end[y] = 0.0;
	}
	return c.release();
}

} // namespace

extern "C" {

cst_t *cst_new(const char *source, const char *const *lbls, uint32_t Y) {
	static const struct {
		const char *name;
		Scheme sc;
	} schemes[] = {{"bio", kBio},     {"iob2", kBio},    {"iob1", kIob1},
	               {"iobes", kIobes}, {"bilou", kIobes}};
	for (const auto &s : schemes)
		if (strcmp(source, s.name) == 0)
			return from_scheme(s.sc, s.name, lbls, Y);
	return from_file(source, lbls, Y);
}

void cst_free(cst_t *cst) {
	if (cst == nullptr)
		return;
	xvm_free(cst->trans);
	xfree(cst);
}

bool cst_allows(const cst_t *cst, const uint32_t *y, uint32_t T, uint32_t stride) {
	if (T == 0)
		return true;
	const uint64_t Y = cst->nlbl;
	if (cst->start[y[0]] != 0.0 || cst->end[y[(uint64_t)(T - 1) * stride]] != 0.0)
		return false;
	for (uint64_t t = 1; t < T; t++)
		if (cst->trans[y[(t - 1) * stride] * Y + y[t * stride]] != 0.0)
			return false;
	return true;
}

} // extern "C"
