// Small helpers shared by the unit tests: channels over strings, models from text.
#pragma once

#include <locale.h>
#include <stdio.h>
#include <stdlib.h>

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

// Sets the process locale to one whose decimal point is a comma, built for the test with
// localedef when the system has none; returns its name, empty when none can be had.
inline std::string set_comma_locale() {
	for (const char *name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8"})
		if (setlocale(LC_ALL, name) != nullptr)
			return setlocale(LC_ALL, nullptr);
	static std::string dir = [] {
		char tmpl[] = "/tmp/tarvik-locale.XXXXXX";
		if (mkdtemp(tmpl) == nullptr)
			return std::string();
		const std::string d = tmpl;
		const std::string cmd = "localedef -i de_DE -f UTF-8 " + d + "/de_DE.UTF-8 >/dev/null 2>&1";
		if (system(cmd.c_str()) < 0)
			return std::string();
		return d;
	}();
	if (dir.empty())
		return "";
	setenv("LOCPATH", dir.c_str(), 1);
	if (setlocale(LC_ALL, "de_DE.UTF-8") == nullptr)
		return "";
	return setlocale(LC_ALL, nullptr);
}

}  // namespace testutil
