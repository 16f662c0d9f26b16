// The public entry point (include/tarvik/tarvik.h): models, labelling and training for
// host programs, with every error handed back instead of ending the host.
#include <tarvik/tarvik.h>

#include <errno.h>
#include <math.h>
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
#include "dataset.h"
#include "ioline.h"
#include "label.h"
#include "model.h"
#include "modelfile.h"
#include "options.h"
#include "progress.h"
#include "reader.h"
#include "tarvik.h"
#include "tools.h"
#include "trainrun.h"

struct tarvik_run {
	uit_run_t run{};
};

struct tarvik_dataset {
	dts_t d;
};

namespace api {

namespace {
// The last failure of this thread.
thread_local std::string last_error;
thread_local int last_kind = 0;
thread_local int last_errno = 0;
// The file of the last failure when the failing call opened or wrote it (tarvik_error_file).
thread_local std::string last_file;
thread_local bool last_has_file = false;
} // namespace

int fail(std::string msg, int kind, int errnum) {
	last_error = std::move(msg);
	last_kind = kind;
	last_errno = errnum;
	last_has_file = false;
	last_file.clear();
	return TARVIK_ERROR;
}

int fail_errno(const std::string &msg, const char *path) {
	const int err = errno;
	std::string text = msg + "\n\t<" + strerror(err) + ">";
	if (path != nullptr)
		text += std::string("\n  at ") + path;
	fail(text, TARVIK_FAIL_SYSTEM, err);
	if (path != nullptr)
		fail_file(path);
	return TARVIK_ERROR;
}

int take_text(FILE *f, char *&buf, size_t &size, bool ok, char **text, size_t *len) {
	const bool bad = ferror(f) != 0;
	const bool closed = fclose(f) == 0;
	if (!ok) {
		free(buf);
		return TARVIK_ERROR;
	}
	if (!closed || bad) {
		free(buf);
		return fail_errno("cannot write to file");
	}
	*text = buf;
	if (len != nullptr)
		*len = size;
	return TARVIK_OK;
}

void fail_file(const char *path) {
	last_file = path;
	last_has_file = true;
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

// ---- Training -------------------------------------------------------------------------

// Parses the train switches `options` into opt (args keeps the strings), refusing what
// only the command does.
bool train_options(const char *const *options, std::vector<std::string> &args, opt_t *opt) {
	if (!parse_options("train", options, args, opt))
		return false;
	// "list" prints and ends the command; a host has nothing to do with it.
	if (strcmp(opt->type, "list") == 0) {
		fail("unknown model type 'list'");
		return false;
	}
	if (strcmp(opt->algo, "list") == 0) {
		fail("unknown algorithm 'list'");
		return false;
	}
	// A spread run is the command's, started by mpirun on every process.
	if (opt->mpi) {
		fail("--mpi: MPI training runs only as the command under mpirun (tarvik train --mpi)");
		return false;
	}
	return true;
}

// The failure kept for the end of a training (its optimizer state), about the state file.
int fail_kept(const tarvik_error &e, const char *state) {
	fail_error(e);
	if (state != nullptr)
		fail_file(state);
	return TARVIK_ERROR;
}

// A model to train with opt: empty, or reading the previous model of -m from its file,
// opened into prev; NULL with the failure recorded when that cannot be opened.
mdl_t *model_to_train(opt_t *opt, file_ptr &prev) {
	if (opt->model != nullptr) {
		prev.reset(fopen(opt->model, "r"));
		if (prev == nullptr) {
			fail_errno("cannot open model file", opt->model);
			return nullptr;
		}
	}
	iol_ptr prev_iol(prev ? iol_new(prev.get(), nullptr) : nullptr);
	if (prev_iol)
		iol_setname(prev_iol.get(), opt->model);
	rdr_t *rdr = rdr_new(prev_iol.get(), opt->maxent);
	prev_iol.release(); // the reader owns its channel
	mdl_t *mdl = mdl_new(rdr);
	mdl->opt = opt;
	return mdl;
}

// Trains mdl (from model_to_train) on sets, compacted when asked. A failure kept for the
// end (the optimizer state) stays kept, for the caller to raise once the model is in place.
void train_unit(mdl_t *mdl, const trn_sets &sets, tarvik_run *run) {
	iol_forgetfailed();
	trn_train(mdl, sets, run != nullptr ? &run->run : nullptr);
	trn_compact(mdl);
	info("* Save the model\n");
}

// The options that label as a model trained with opt was trained: maxent reading and
// attribute lines.
bool trained_options(const opt_t &opt, tarvik_model *model) {
	const char *const me[] = {"--me", nullptr};
	if (!parse_options("label", opt.maxent ? me : nullptr, model->args, &model->opt))
		return false;
	model->opt.attributes = opt.attributes;
	return true;
}

// The trained mdl as a model handle, the file of -m left behind.
int hand_over(mdl_ptr &mdl, const opt_t &opt, tarvik_model **model) {
	auto res = std::make_unique<tarvik_model>();
	if (!trained_options(opt, res.get()))
		return TARVIK_ERROR;
	rdr_t *rdr = mdl->reader;
	rdr->attrs = opt.attributes;
	if (rdr->iol != nullptr)
		rdr->iol->in = nullptr;
	mdl->opt = &res->opt;
	res->mdl = mdl.release();
	*model = res.release();
	return TARVIK_OK;
}

// Trains on the data read from `in` (errors placed at `name` when not NULL), starting
// from the model of -m, and writes the model to `out`. A failure kept for the end (the
// optimizer state) stays kept, for the caller to raise once the model is in place.
int train_streams(opt_t *opt, FILE *in, const char *name, FILE *out, tarvik_run *run) {
	file_ptr prev;
	mdl_ptr mdl(model_to_train(opt, prev));
	if (mdl == nullptr)
		return TARVIK_ERROR;
	iol_ptr io(iol_new(in, out));
	if (name != nullptr)
		iol_setname(io.get(), name);
	train_unit(mdl.get(), trn_filesets(opt, io.get()), run);
	mdl_save(mdl.get(), io.get());
	return TARVIK_OK;
}

// An optimizer state kept for after the model is removed when the model is not saved.
struct deferred_scope {
	deferred_scope() { iol_dropdeferred(); }
	~deferred_scope() { iol_dropdeferred(); }
};

// The progress of tarvik_train_model: the library's figures handed to the host's function.
struct progress_relay {
	const tarvik_training *training;
	bool devel;
};

bool relay_progress(void *ud, const uit_iter_t *it) {
	const progress_relay *r = static_cast<const progress_relay *>(ud);
	tarvik_progress p = {};
	p.iteration = it->it;
	p.objective = it->obj >= 0.0 ? it->obj : NAN;
	p.active_features = it->act;
	p.error = it->terr;
	p.sequence_error = it->serr;
	p.devel = r->devel;
	p.seconds = it->secs;
	p.total_seconds = it->total;
	return r->training->progress(r->training->host, &p) != 0;
}

// The run's progress hook and the calling thread's progress lines while training from memory.
class progress_scope {
public:
	progress_scope(uit_run_t *run, progress_relay *relay, bool verbose) : run_(run) {
		if (relay->training->progress != nullptr)
			uit_sethook(run, relay_progress, relay);
		if (!verbose)
			info_redirect([](void *, const char *) {}, nullptr);
	}
	~progress_scope() {
		uit_sethook(run_, nullptr, nullptr);
		info_redirect(nullptr, nullptr);
	}
	progress_scope(const progress_scope &) = delete;
	progress_scope &operator=(const progress_scope &) = delete;

private:
	uit_run_t *run_;
};

// The end of a training from memory: the model handed over as *model and as *text
// (*size bytes), each unless NULL, then the failure kept for the end, if any, raised.
int trained(mdl_ptr &mdl, const opt_t &opt, tarvik_model **model, char **text, size_t *size) {
	if (text != nullptr &&
	    write_text(text, size, "cannot open output model file", nullptr, [&](FILE *out) {
		    iol_ptr iol(iol_new(nullptr, out));
		    mdl_save(mdl.get(), iol.get());
		    return TARVIK_OK;
	    }) != TARVIK_OK)
		return TARVIK_ERROR;
	// The optimizer state, once the model is in hand.
	if (!iol_placedeferred())
		iol_setfailed(errno);
	// The failure kept for the end costs no model: it is handed over with the error.
	std::unique_ptr<tarvik_error> kept;
	try {
		iol_raisefailed();
	} catch (const tarvik_error &e) {
		kept = std::make_unique<tarvik_error>(e);
	}
	if (model != nullptr && hand_over(mdl, opt, model) != TARVIK_OK) {
		if (text != nullptr) {
			free(*text);
			*text = nullptr;
		}
		return TARVIK_ERROR;
	}
	if (kept)
		return fail_kept(*kept, opt.sstate);
	info("* Done\n");
	return TARVIK_OK;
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
		return write_text(labelled, nullptr, "cannot open output data file", "<text>",
		                  [&](FILE *out) {
			                  const size_t len = strlen(text);
			                  if (len == 0)
				                  return TARVIK_OK;
			                  file_ptr in(fmemopen(const_cast<char *>(text), len, "r"));
			                  if (in == nullptr)
				                  return fail_errno("cannot open input data file", "<text>");
			                  return label_stream(model, in.get(), out, "<text>") ? TARVIK_OK
			                                                                     : TARVIK_ERROR;
		                  });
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
		if (!train_options(options, args, &opt))
			return TARVIK_ERROR;
		file_ptr in(fopen(train, "r"));
		if (in == nullptr)
			return fail_errno("cannot open input data file", train);
		iol_outfile out(iol_create(model));
		if (out == nullptr)
			return fail_errno("cannot open output model file", model);
		deferred_scope state;
		if (train_streams(&opt, in.get(), train, out.get(), run) != TARVIK_OK)
			return TARVIK_ERROR;
		if (!iol_commit(out.release()))
			return fail_errno("cannot write to file", model);
		// The optimizer state, once the model is in place.
		if (!iol_placedeferred())
			iol_setfailed(errno);
		// An optimizer state that could not be written, reported once the model is saved.
		try {
			iol_raisefailed();
		} catch (const tarvik_error &e) {
			return fail_kept(e, opt.sstate);
		}
		info("* Done\n");
		return TARVIK_OK;
	});
}

const char *tarvik_error_file(void) {
	return last_has_file ? last_file.c_str() : nullptr;
}

int tarvik_train_model(const tarvik_training *training, tarvik_model **model, char **text,
                       size_t *size) {
	if (model != nullptr)
		*model = nullptr;
	if (text != nullptr)
		*text = nullptr;
	if (size != nullptr)
		*size = 0;
	return guarded([&] {
		const tarvik_training &t = *training;
		std::vector<std::string> args;
		opt_t opt;
		if (!train_options(t.options, args, &opt))
			return TARVIK_ERROR;
		file_ptr in;
		const char *name = t.name;
		if (t.data != nullptr) {
			in.reset(fmemopen(const_cast<char *>(t.data), t.size, "r"));
			if (in == nullptr)
				return fail_errno("cannot open input data file");
		} else {
			if (t.path == nullptr)
				return fail("no training data: neither data nor path is given");
			in.reset(fopen(t.path, "r"));
			if (in == nullptr)
				return fail_errno("cannot open input data file", t.path);
			name = t.path;
		}
		// The host's run, else one of its own, which carries the progress hook.
		tarvik_run own;
		tarvik_run *run = t.run != nullptr ? t.run : &own;
		progress_relay relay{&t, opt.devel != nullptr};
		progress_scope scope(&run->run, &relay, t.verbose != 0);
		file_ptr prev;
		mdl_ptr mdl(model_to_train(&opt, prev));
		if (mdl == nullptr)
			return TARVIK_ERROR;
		deferred_scope state;
		iol_ptr io(iol_new(in.get(), nullptr));
		if (name != nullptr)
			iol_setname(io.get(), name);
		train_unit(mdl.get(), trn_filesets(&opt, io.get()), run);
		return trained(mdl, opt, model, text, size);
	});
}

int tarvik_dataset_new(unsigned flags, tarvik_dataset **set) {
	*set = nullptr;
	return guarded([&] {
		if ((flags & ~TARVIK_ATTRIBUTES) != 0)
			return fail("unknown data set flags");
		auto res = std::make_unique<tarvik_dataset>();
		res->d.attrs = (flags & TARVIK_ATTRIBUTES) != 0;
		*set = res.release();
		return TARVIK_OK;
	});
}

void tarvik_dataset_free(tarvik_dataset *set) {
	delete set;
}

uint64_t tarvik_dataset_sequences(const tarvik_dataset *set) {
	return dts_count(&set->d);
}

int tarvik_dataset_add_columns(tarvik_dataset *set, uint32_t length, const uint32_t *counts,
                               const char *const *columns, const char *const *labels) {
	return guarded([&] {
		if (set->d.attrs)
			return fail("columns added to a data set of attributes");
		dts_add(&set->d, length, counts, columns, nullptr, labels);
		return TARVIK_OK;
	});
}

int tarvik_dataset_add_attributes(tarvik_dataset *set, uint32_t length, const uint32_t *counts,
                                  const char *const *names, const double *values,
                                  const char *const *labels) {
	return guarded([&] {
		if (!set->d.attrs)
			return fail("attributes added to a data set of columns");
		dts_add(&set->d, length, counts, names, values, labels);
		return TARVIK_OK;
	});
}

int tarvik_train_sets(const tarvik_training *training, const char *patterns,
                      const tarvik_dataset *train, const tarvik_dataset *devel,
                      tarvik_model **model) {
	*model = nullptr;
	return guarded([&] {
		const tarvik_training &t = *training;
		std::vector<std::string> args;
		opt_t opt;
		if (!train_options(t.options, args, &opt))
			return TARVIK_ERROR;
		if (t.data != nullptr || t.path != nullptr)
			return fail("the training data are given as a data set, not as data or path");
		if (train == nullptr)
			return fail("no training data: no data set given");
		if (devel != nullptr && opt.devel != nullptr)
			return fail("two development sets: -d and a data set");
		if (devel != nullptr && devel->d.attrs != train->d.attrs)
			return fail("the development set is not of the form of the training set");
		if (patterns != nullptr && opt.pattern != nullptr)
			return fail("two pattern sources: -p and a pattern text");
		if (opt.attributes && !train->d.attrs)
			return fail("--attributes given for a data set of columns");
		opt.attributes = train->d.attrs;
		tarvik_run own;
		tarvik_run *run = t.run != nullptr ? t.run : &own;
		progress_relay relay{&t, devel != nullptr || opt.devel != nullptr};
		progress_scope scope(&run->run, &relay, t.verbose != 0);
		file_ptr prev;
		mdl_ptr mdl(model_to_train(&opt, prev));
		if (mdl == nullptr)
			return TARVIK_ERROR;
		trn_sets sets;
		sets.train = [train](rdr_t *rdr) { return dts_encode(&train->d, rdr); };
		if (devel != nullptr)
			sets.devel = [devel](rdr_t *rdr) { return dts_encode(&devel->d, rdr); };
		else if (opt.devel != nullptr)
			sets.devel = [&opt](rdr_t *rdr) { return trn_readdevel(rdr, &opt); };
		sets.patterns = patterns;
		sets.patlen = patterns != nullptr ? strlen(patterns) : 0;
		deferred_scope state;
		train_unit(mdl.get(), sets, run);
		return trained(mdl, opt, model, nullptr, nullptr);
	});
}

} // extern "C"
