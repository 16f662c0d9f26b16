// The model: feature index, weights, and the model file.
#include "model.h"

#include <errno.h>
#include <locale.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <vector>

#include "quark.h"
#include "reader.h"
#include "tools.h"
#include "vmath.h"

namespace {

// Feature kind of an observation from the first character of its key.
uint8_t kind_of(const char *key) {
	switch (key[0]) {
	case 'u':
		return 1;
	case 'b':
		return 2;
	case '*':
		return 3;
	default:
		return 0;
	}
}

struct line_deleter {
	void operator()(char *p) const {
		free(p);
	}
};
using line_ptr = std::unique_ptr<char, line_deleter>;

// Value of a lower-case hexadecimal digit, -1 for any other byte; a table, because
// the digits of weights are random and a chain of comparisons mispredicts on them.
struct hex_table {
	int8_t v[256];
	constexpr hex_table() : v() {
		for (int c = 0; c < 256; c++)
			v[c] = c >= '0' && c <= '9'   ? c - '0'
			       : c >= 'a' && c <= 'f' ? c - 'a' + 10
			                              : -1;
	}
};
constexpr hex_table hex_digits;

int hexval(char c) {
	return hex_digits.v[(unsigned char)c];
}

// The exact forms "%a" writes: [-]0x1[.h{1,13}]p[+-]e for normal numbers and
// [-]0x0.h{1,13}p-1022 for subnormal ones, with nothing after them. These are decoded
// straight into their bits, which is what strtod gives for them, only faster; any other
// text returns false and is left to strtod.
bool parse_hexa(const char *p, double *val) {
	uint64_t sign = 0;
	if (*p == '-') {
		sign = UINT64_C(1) << 63;
		p++;
	}
	if (p[0] != '0' || p[1] != 'x' || (p[2] != '0' && p[2] != '1'))
		return false;
	const bool normal = p[2] == '1';
	p += 3;
	uint64_t mant = 0;
	int ndig = 0;
	if (*p == '.') {
		p++;
		for (int d; (d = hexval(*p)) >= 0; p++) {
			if (++ndig > 13)
				return false;
			mant = mant << 4 | (uint64_t)d;
		}
		if (ndig == 0)
			return false;
	}
	mant <<= 4 * (13 - ndig);
	if (*p++ != 'p')
		return false;
	const bool neg = *p == '-';
	if (*p != '-' && *p != '+')
		return false;
	p++;
	int exp = 0, nexp = 0;
	for (; *p >= '0' && *p <= '9'; p++) {
		if (++nexp > 4)
			return false;
		exp = exp * 10 + (*p - '0');
	}
	if (nexp == 0 || *p != '\0')
		return false;
	if (neg)
		exp = -exp;
	uint64_t bits;
	if (normal) {
		if (exp < -1022 || exp > 1023)
			return false;
		bits = sign | (uint64_t)(exp + 1023) << 52 | mant;
	} else {
		if (exp != -1022 || mant == 0)
			return false;
		bits = sign | mant;
	}
	memcpy(val, &bits, sizeof(bits));
	return true;
}

// One weight line, "%llu=%la" with both values required. Well-formed lines are parsed
// with strtoull/strtod, which follow the same rules as the scanf conversions; anything
// the fast path is unsure about goes through sscanf itself so the accepted set is
// exactly the scanf one.
bool parse_weight(const char *line, unsigned long long *idx, double *val) {
	const char *p = line;
	if (*p >= '0' && *p <= '9') {
		char *end;
		errno = 0;
		unsigned long long i = strtoull(p, &end, 10);
		if (errno == 0 && *end == '=') {
			const char *q = end + 1;
			if (parse_hexa(q, val)) {
				*idx = i;
				return true;
			}
			if (*q == '-' || *q == '+' || (*q >= '0' && *q <= '9')) {
				char *e2;
				double v = strtod(q, &e2);
				if (e2 != q && *e2 == '\0') {
					*idx = i;
					*val = v;
					return true;
				}
			}
		}
	}
	return sscanf(line, "%llu=%la\n", idx, val) == 2;
}

} // namespace

extern "C" {

mdl_t *mdl_new(rdr_t *rdr) {
	mdl_t *mdl = (mdl_t *)xmalloc(sizeof(mdl_t));
	memset(mdl, 0, sizeof(mdl_t));
	mdl->opt = &opt_defaults;
	mdl->reader = rdr;
	mdl->total = 0.0;
	return mdl;
}

void mdl_free(mdl_t *mdl) {
	if (mdl == NULL)
		return;
	free(mdl->kind);
	free(mdl->uoff);
	free(mdl->boff);
	if (mdl->theta != NULL)
		xvm_free(mdl->theta);
	if (mdl->train != NULL)
		rdr_freedat(mdl->train);
	if (mdl->devel != NULL)
		rdr_freedat(mdl->devel);
	rdr_free(mdl->reader);
	free(mdl->werr);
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
	if (Y == mdl->nlbl && O == mdl->nobs)
		return;
	if (Y == 0 || O == 0)
		fatal("cannot synchronize an empty model");
	uint64_t oldF = mdl->nftr;
	uint64_t oldO = mdl->nobs;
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
	for (uint64_t o = oldO; o < O; o++) {
		const uint8_t k = kind_of(qrk_id2str(rdr->obs, o));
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
	mdl->nlbl = 0;
	mdl->nobs = 0;
	mdl->nftr = 0;
	mdl_sync(mdl);
	info("    - Compact it\n");
	for (uint64_t n = 0; n < mdl->nobs; n++) {
		const uint64_t o = trans[n];
		if (mdl->kind[n] & 1)
			memcpy(mdl->theta + mdl->uoff[n], old_theta + old_uoff[o],
			       Y * sizeof(double));
		if (mdl->kind[n] & 2)
			memcpy(mdl->theta + mdl->boff[n], old_theta + old_boff[o],
			       YY * sizeof(double));
	}
	qrk_free(old_obs);
	free(old_uoff);
	free(old_boff);
	xvm_free(old_theta);
}

void mdl_save(mdl_t *mdl, iol_t *iol) {
	setlocale(LC_ALL, "C");
	const uint64_t F = mdl->nftr;
	const double *theta = mdl->theta;
	uint64_t nact = 0;
	for (uint64_t f = 0; f < F; f++)
		if (theta[f] != 0.0)
			nact++;
	iol->print_cb(iol->out, "#mdl#%u#%llu\n", mdl->type, (unsigned long long)nact);
	rdr_save(mdl->reader, iol);
	for (uint64_t f = 0; f < F; f++)
		if (theta[f] != 0.0)
			iol->print_cb(iol->out, "%llu=%la\n", (unsigned long long)f, theta[f]);
}

void mdl_load(mdl_t *mdl) {
	setlocale(LC_ALL, "C");
	iol_t *iol = mdl->reader->iol;
	line_ptr hdr(iol_readline(iol));
	if (hdr == nullptr)
		iol_fatal(iol, "invalid model format");
	uint32_t type = 0;
	unsigned long long nact = 0;
	if (sscanf(hdr.get(), "#mdl#%u#%llu\n", &type, &nact) == 2) {
		mdl->type = type;
	} else if (sscanf(hdr.get(), "#mdl#%llu\n", &nact) == 1) {
		mdl->type = 0;
	} else {
		iol_fatal(iol, "invalid model format");
	}
	hdr.reset();
	rdr_load(mdl->reader);
	mdl_sync(mdl);
	const uint64_t F = mdl->nftr;
	for (unsigned long long i = 0; i < nact; i++) {
		line_ptr line(iol_readline(iol));
		unsigned long long f;
		double v;
		if (line == nullptr || !parse_weight(line.get(), &f, &v) || f >= F)
			iol_fatal(iol, "invalid model format");
		mdl->theta[f] = v;
	}
}

} // extern "C"
