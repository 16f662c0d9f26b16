// The public entry point (include/tarvik/tarvik.h): models, labelling and training for
// host programs, with every error handed back instead of ending the host.
#include <tarvik/tarvik.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <exception>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "api.h"
#include "ioline.h"
#include "label.h"
#include "model.h"
#include "modelfile.h"
#include "options.h"
#include "progress.h"
#include "reader.h"
#include "tarvik.h"
#include "tools.h"

struct tarvik_run {
	uit_run_t run{};
};

namespace api {

namespace {
// The last failure of this thread.
thread_local std::string last_error;
thread_local int last_kind = 0;
thread_local int last_errno = 0;
} // namespace

int fail(std::string msg, int kind, int errnum) {
	last_error = std::move(msg);
	last_kind = kind;
	last_errno = errnum;
	return TARVIK_ERROR;
}

int fail_errno(const std::string &msg, const char *path) {
	const int err = errno;
	std::string text = msg + "\n\t<" + strerror(err) + ">";
	if (path != nullptr)
		text += std::string("\n  at ") + path;
	return fail(text, TARVIK_FAIL_SYSTEM, err);
}

bool parse_options(const char *mode, const char *const *options, std::vector<std::string> &args,
                   opt_t *opt) {
	args = {"tarvik", mode};
	for (const char *const *o = options; o != nullptr && *o != nullptr; o++)
		args.emplace_back(*o);
	std::vector<char *> argv;
	for (std::string &a : args)
		argv.push_back(a.data());
	argv.push_back(nullptr);
	*opt = opt_defaults;
	opt_parse(static_cast<int>(args.size()), argv.data(), opt);
	if (opt->input != nullptr) {
		fail(std::string("unexpected argument '") + opt->input + "' among the options");
		return false;
	}
	return true;
}

} // namespace api

using namespace api;

namespace {

// Runs tag_label from in to out; false with the error set when out cannot be written.
// Errors about an input line name it as NAME:LINE.
bool label_stream(tarvik_model *model, FILE *in, FILE *out, const char *name) {
	iol_ptr iol(iol_new(in, out));
	iol_setname(iol.get(), name);
	tag_label(model->mdl, iol.get());
	if (fflush(out) != 0 || ferror(out)) {
		fail_errno("cannot write to file");
		return false;
	}
	return true;
}

} // namespace

extern "C" {

const char *tarvik_version(void) {
	return "1.5.0";
}

const char *tarvik_error_message(void) {
	return last_error.c_str();
}

size_t tarvik_error_length(void) {
	return last_error.size();
}

int tarvik_error_kind(void) {
	return last_kind;
}

int tarvik_error_errno(void) {
	return last_errno;
}

int tarvik_load(const char *path, const char *const *options, tarvik_model **model) {
	*model = nullptr;
	return guarded([&] {
		auto res = std::make_unique<tarvik_model>();
		if (!parse_options("label", options, res->args, &res->opt))
			return TARVIK_ERROR;
		if (res->opt.model != nullptr)
			return fail("the model is given by path, not by -m");
		file_ptr file(fopen(path, "r"));
		if (file == nullptr)
			return fail_errno("cannot open model file", path);
		iol_ptr iol(iol_new(file.get(), nullptr));
		iol_setname(iol.get(), path);
		rdr_t *rdr = rdr_new(iol.get(), res->opt.maxent);
		iol.release(); // the reader owns its channel
		res->mdl = mdl_new(rdr);
		res->mdl->opt = &res->opt;
		rdr->attrs = res->opt.attributes;
		mdl_loadtag(res->mdl);
		// The file is read; the reader's channel must not point at it any more.
		res->mdl->reader->iol->in = nullptr;
		*model = res.release();
		return TARVIK_OK;
	});
}

void tarvik_model_free(tarvik_model *model) {
	delete model;
}

int tarvik_label_text(tarvik_model *model, const char *text, char **labelled) {
	*labelled = nullptr;
	return guarded([&] {
		char *buf = nullptr;
		size_t size = 0;
		file_ptr out(open_memstream(&buf, &size));
		if (out == nullptr)
			return fail_errno("cannot open output data file", "<text>");
		// The stream's buffer is ours once the stream is closed, whatever happens.
		xstr_ptr hold;
		const size_t len = strlen(text);
		if (len != 0) {
			file_ptr in(fmemopen(const_cast<char *>(text), len, "r"));
			if (in == nullptr)
				return fail_errno("cannot open input data file", "<text>");
			try {
				if (!label_stream(model, in.get(), out.get(), "<text>")) {
					hold.reset(buf);
					return TARVIK_ERROR;
				}
			} catch (...) {
				out.reset();
				hold.reset(buf);
				throw;
			}
		}
		out.reset();
		*labelled = buf;
		return TARVIK_OK;
	});
}

int tarvik_label_file(tarvik_model *model, FILE *in, FILE *out) {
	return guarded([&] { return label_stream(model, in, out, "<stream>") ? TARVIK_OK : TARVIK_ERROR; });
}

void tarvik_free(void *text) {
	free(text);
}

tarvik_run *tarvik_run_new(void) {
	return new (std::nothrow) tarvik_run();
}

void tarvik_run_free(tarvik_run *run) {
	delete run;
}

void tarvik_run_stop(tarvik_run *run) {
	run->run.stop = true;
}

int tarvik_train(const char *train, const char *model, const char *const *options) {
	return tarvik_train_run(train, model, options, nullptr);
}

int tarvik_train_run(const char *train, const char *model, const char *const *options,
                     tarvik_run *run) {
	return guarded([&] {
		std::vector<std::string> args;
		opt_t opt;
		if (!parse_options("train", options, args, &opt))
			return TARVIK_ERROR;
		// "list" prints and ends the command; a host has nothing to do with it.
		if (strcmp(opt.type, "list") == 0)
			return fail("unknown model type 'list'");
		if (strcmp(opt.algo, "list") == 0)
			return fail("unknown algorithm 'list'");
		file_ptr in(fopen(train, "r"));
		if (in == nullptr)
			return fail_errno("cannot open input data file", train);
		file_ptr prev;
		if (opt.model != nullptr) {
			prev.reset(fopen(opt.model, "r"));
			if (prev == nullptr)
				return fail_errno("cannot open model file", opt.model);
		}
		iol_outfile out(iol_create(model));
		if (out == nullptr)
			return fail_errno("cannot open output model file", model);
		{
			iol_ptr prev_iol(prev ? iol_new(prev.get(), nullptr) : nullptr);
			if (prev_iol)
				iol_setname(prev_iol.get(), opt.model);
			rdr_t *rdr = rdr_new(prev_iol.get(), opt.maxent);
			prev_iol.release(); // the reader owns its channel
			mdl_ptr mdl(mdl_new(rdr));
			mdl->opt = &opt;
			iol_ptr io(iol_new(in.get(), out.get()));
			iol_setname(io.get(), train);
			iol_forgetfailed();
			dotrain(mdl.get(), io.get(), run != nullptr ? &run->run : nullptr);
		}
		if (!iol_commit(out.release()))
			return fail_errno("cannot write to file", model);
		// An optimizer state that could not be written, reported once the model is saved.
		iol_raisefailed();
		info("* Done\n");
		return TARVIK_OK;
	});
}

} // extern "C"
