// Small helpers shared by the unit tests: channels over strings, models from text.
#pragma once

#include <stdio.h>

#include <string>

#include "ioline.h"
#include "model.h"
#include "modelfile.h"
#include "options.h"
#include "reader.h"

namespace testutil {

// A read-only channel over the given text. The stream stays open until the process ends,
// which is what the toolkit's own channels do too.
inline iol_t *input_iol(const std::string &text) {
	// A temporary file rather than fmemopen: no buffer to keep alive or leak.
	FILE *f = tmpfile();
	fwrite(text.data(), 1, text.size(), f);
	rewind(f);
	return iol_new(f, nullptr);
}

// A write-only channel collecting everything printed into a string.
struct Output {
	char *buf = nullptr;
	size_t size = 0;
	FILE *f = nullptr;
	iol_t *iol = nullptr;
	Output() {
		f = open_memstream(&buf, &size);
		iol = iol_new(nullptr, f);
	}
	std::string str() {
		fflush(f);
		return std::string(buf, size);
	}
	~Output() {
		iol_free(iol);
		fclose(f);
		free(buf);
	}
};

// A model loaded from the text of a model file, with the given options (defaults if null).
inline mdl_t *load_model(const std::string &text, const opt_t *opt = nullptr) {
	rdr_t *rdr = rdr_new(input_iol(text), opt ? opt->maxent : false);
	mdl_t *mdl = mdl_new(rdr);
	if (opt)
		mdl->opt = opt;
	mdl_load(mdl);
	return mdl;
}

}  // namespace testutil
