// What the sources of the public interface (include/tarvik/tarvik.h) share: the model
// handle, the per-thread record of the last failure, and the guard that turns whatever
// the toolkit throws into a failure.
#pragma once

#include <tarvik/tarvik.h>

#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "model.h"
#include "options.h"
#include "tools.h"

struct tarvik_model {
	// opt points into these strings: filled once, never changed afterwards.
	std::vector<std::string> args;
	opt_t opt;
	mdl_t *mdl = nullptr;

	tarvik_model() = default;
	tarvik_model(const tarvik_model &) = delete;
	tarvik_model &operator=(const tarvik_model &) = delete;
	~tarvik_model() {
		mdl_free(mdl);
	}
};

namespace api {

// Records a failure of the calling thread: its message, kind (TARVIK_FAIL_*) and the
// system's error number (0 when none); returns TARVIK_ERROR.
int fail(std::string msg, int kind = TARVIK_FAIL_TOOLKIT, int errnum = 0);
// As the command's pfatal: the message, then the system's reason (errno) on a second line,
// then the file it is about when given.
int fail_errno(const std::string &msg, const char *path = nullptr);
// The failure a toolkit error stands for, with its message, kind and error number.
inline int fail_error(const tarvik_error &e) {
	return fail(e.text, e.os_reason ? TARVIK_FAIL_SYSTEM : TARVIK_FAIL_TOOLKIT,
	            e.errnum > 0 ? e.errnum : 0);
}
// Names `path` as the file of the failure just recorded (tarvik_error_file); the next
// failure forgets it.
void fail_file(const char *path);

// Parses `options` as the switches of `mode` into opt. The strings are copied into args,
// which must not change afterwards: opt keeps pointers into them. Returns false with the
// failure recorded when an option names a file where only switches are expected.
bool parse_options(const char *mode, const char *const *options, std::vector<std::string> &args,
                   opt_t *opt);

// Closes the in-memory stream f, which sets buf and size, and hands what it collected over
// as *text (*len bytes unless len is NULL) when ok and the stream closed well; else the
// buffer is released and the failure kept.
int take_text(FILE *f, char *&buf, size_t &size, bool ok, char **text, size_t *len);

// Runs write(f) on an in-memory stream f and sets *text to what it wrote (*len bytes unless
// len is NULL, NUL added), a string from malloc. write returns TARVIK_OK, or TARVIK_ERROR with
// its failure recorded; open_failed (about `path`, NULL for none) is the failure when the
// stream cannot be made. On failure *text is NULL.
template <class W>
int write_text(char **text, size_t *len, const char *open_failed, const char *path, W &&write) {
	*text = nullptr;
	char *buf = nullptr;
	size_t size = 0;
	FILE *f = open_memstream(&buf, &size);
	if (f == nullptr)
		return fail_errno(open_failed, path);
	int rc;
	try {
		rc = write(f);
	} catch (...) {
		take_text(f, buf, size, false, text, len);
		throw;
	}
	return take_text(f, buf, size, rc == TARVIK_OK, text, len);
}

// Runs f, turning whatever the library throws into a failure with its message, as the
// command would print it after "error: ".
template <class F> int guarded(F &&f) {
	try {
		return f();
	} catch (const tarvik_error &e) {
		return fail_error(e);
	} catch (const std::bad_alloc &) {
		return fail("out of memory", TARVIK_FAIL_MEMORY);
	} catch (const std::length_error &) {
		return fail("out of memory", TARVIK_FAIL_MEMORY);
	} catch (const std::exception &e) {
		return fail(e.what());
	} catch (...) {
		return fail("unknown error");
	}
}

} // namespace api
