// Shared pieces of the fuzz targets: channels over the fuzz buffer, an output
// sink that keeps what is printed, and owners that release toolkit records.
#pragma once

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "ioline.h"
#include "label.h"
#include "model.h"
#include "modelfile.h"
#include "options.h"
#include "quark.h"
#include "reader.h"
#include "tools.h"

namespace fz {

// A read channel over a copy of the text, through the real line reader of
// the toolkit (fmemopen gives a FILE* without touching the disk).
struct Input {
	std::string buf;
	FILE *file = nullptr;
	iol_t *iol = nullptr;
	explicit Input(std::string text) : buf(std::move(text)) {
		file =
		    buf.empty() ? fopen("/dev/null", "r") : fmemopen(buf.data(), buf.size(), "r");
		if (file == nullptr)
			abort();
		iol = iol_new(file, nullptr);
	}
	// Hands the channel record to a reader, which frees it.
	iol_t *release() {
		iol_t *res = iol;
		iol = nullptr;
		return res;
	}
	~Input() {
		iol_free(iol);
		fclose(file);
	}
	Input(const Input &) = delete;
	Input &operator=(const Input &) = delete;
};

// printf-style sink that appends to a string.
inline int32_t sink_print(void *out, const char *fmt, ...) {
	std::string *s = static_cast<std::string *>(out);
	va_list args, copy;
	va_start(args, fmt);
	va_copy(copy, args);
	const int n = vsnprintf(nullptr, 0, fmt, copy);
	va_end(copy);
	if (n > 0) {
		const size_t at = s->size();
		s->resize(at + static_cast<size_t>(n) + 1);
		vsnprintf(s->data() + at, static_cast<size_t>(n) + 1, fmt, args);
		s->resize(at + static_cast<size_t>(n));
	}
	va_end(args);
	return n;
}

inline char *no_line(void *) {
	return nullptr;
}

// A write channel collecting everything into text.
struct Output {
	std::string text;
	iol_t *iol;
	Output() : iol(iol_new2(no_line, nullptr, sink_print, &text)) {}
	~Output() {
		iol_free(iol);
	}
	Output(const Output &) = delete;
	Output &operator=(const Output &) = delete;
};

using ::dat_ptr;
using ::mdl_ptr;
using ::rdr_ptr;

// A model read from text through a reader that owns the channel.
inline mdl_t *load_model(Input &in, const opt_t *opt) {
	rdr_t *rdr = rdr_new(in.release(), opt->maxent);
	mdl_ptr mdl(mdl_new(rdr));
	mdl->opt = opt;
	mdl_load(mdl.get());
	return mdl.release();
}

// A finding of the harness's own checks: abort so that libFuzzer keeps the input.
[[noreturn]] inline void bug(const char *what) {
	fprintf(stderr, "FUZZ CHECK FAILED: %s\n", what);
	abort();
}

// Saves the model, loads that text back and saves again: the two texts must
// be identical. Returns the reloaded model for further checks.
inline mdl_t *roundtrip(mdl_t *mdl, const opt_t *opt) {
	Output first;
	mdl_save(mdl, first.iol);
	Input back(first.text);
	mdl_ptr copy(load_model(back, opt));
	Output second;
	mdl_save(copy.get(), second.iol);
	if (first.text != second.text)
		bug("model round trip changed the file");
	return copy.release();
}

// Labels text with the model under opt, whatever is written going nowhere; the model's
// options are restored after.
inline void label_text(mdl_t *mdl, const opt_t *opt, const std::string &text) {
	const opt_t *keep = mdl->opt;
	mdl->opt = opt;
	Input in(text);
	Output out;
	in.iol->print_cb = out.iol->print_cb;
	in.iol->out = out.iol->out;
	try {
		tag_label(mdl, in.iol);
	} catch (const tarvik_error &) {
	}
	mdl->opt = keep;
}

// Whether two sequences hold the same labels, observations and values.
inline bool same_seq(const seq_t *a, const seq_t *b) {
	if (a->len != b->len)
		return false;
	for (uint32_t t = 0; t < a->len; t++) {
		const pos_t &p = a->pos[t], &q = b->pos[t];
		if (p.lbl != q.lbl || p.ucnt != q.ucnt || p.bcnt != q.bcnt ||
		    (p.uval == nullptr) != (q.uval == nullptr))
			return false;
		if (memcmp(p.uobs, q.uobs, p.ucnt * sizeof(uint64_t)) != 0)
			return false;
		if (p.uval != nullptr && memcmp(p.uval, q.uval, p.ucnt * sizeof(double)) != 0)
			return false;
		if (p.bcnt != 0 && memcmp(p.bobs, q.bobs, p.bcnt * sizeof(uint64_t)) != 0)
			return false;
	}
	return true;
}

// Locks both databases of the reader and reads text again: the same sequences as first,
// nothing added. Returns whether a model over them is small enough to size, so that an
// allowed but huge model does not pass for a memory fault.
inline bool reread_locked(rdr_t *rdr, const std::string &text, bool lbl, const dat_t *first) {
	const uint64_t nobs = qrk_count(rdr->obs), nlbl = qrk_count(rdr->lbl);
	qrk_lock(rdr->obs, true);
	qrk_lock(rdr->lbl, true);
	Input din(text);
	dat_ptr again(rdr_readdat(rdr, din.iol, lbl));
	if (again == nullptr || again->nseq != first->nseq || qrk_count(rdr->obs) != nobs ||
	    qrk_count(rdr->lbl) != nlbl)
		bug("locked re-read differs");
	for (uint32_t i = 0; i < again->nseq; i++)
		if (!same_seq(again->seq[i], first->seq[i]))
			bug("locked re-read gives another sequence");
	return nlbl != 0 && nobs != 0 && nlbl <= 256 && nobs * (nlbl + nlbl * nlbl) <= (1u << 22);
}

// A temporary file of this process holding given bytes, for readers that
// take a path.
struct TmpFile {
	std::string path;
	TmpFile() {
		char tmpl[] = "/tmp/tarvik-fuzz-XXXXXX";
		const int fd = mkstemp(tmpl);
		if (fd < 0)
			abort();
		close(fd);
		path = tmpl;
	}
	void write(const uint8_t *data, size_t size) const {
		FILE *f = fopen(path.c_str(), "wb");
		if (f == nullptr)
			abort();
		if (size != 0 && fwrite(data, 1, size, f) != size)
			abort();
		fclose(f);
	}
	std::string read() const {
		std::string res;
		FILE *f = fopen(path.c_str(), "rb");
		if (f == nullptr)
			return res;
		char buf[4096];
		size_t n;
		while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
			res.append(buf, n);
		fclose(f);
		return res;
	}
	~TmpFile() {
		unlink(path.c_str());
	}
};

} // namespace fz
