// Diagnostics and never-failing allocation.
#include "tools.h"

#include <sys/sysinfo.h>

#include <errno.h>
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>


namespace {

// Gives (locale_t)0 when newlocale fails, and c_locale then leaves the thread's locale alone.
locale_t c_locale_object() {
	// Made once and never freed: threads may still be using it at exit.
	static const locale_t loc = newlocale(LC_ALL_MASK, "C", (locale_t)0);
	return loc;
}

} // namespace

// Scopes nest (a model's save, then each line's print): only the outermost switches, so
// that the inner ones cost a counter.
static thread_local unsigned c_locale_depth = 0;

// Without the "C" locale object (no memory at start-up) the thread keeps its own.
c_locale::c_locale() : prev_(nullptr) {
	// Only the scope that takes the depth from 0 to 1 switches locale; inner scopes keep prev_
	// null and so restore nothing.
	if (c_locale_depth++ != 0)
		return;
	const locale_t loc = c_locale_object();
	if (loc != (locale_t)0)
		prev_ = uselocale(loc);
}

c_locale::~c_locale() {
	c_locale_depth--;
	// Only the scope that switched restores the previous locale, though every scope lowers the
	// depth.
	if (prev_ != nullptr)
		uselocale((locale_t)prev_);
}

// A va_list can be walked once, so the length is measured on a copy and the original formats the
// text. For "%d items" with 12, n is 8: the buffer holds 9 bytes for the terminator and is cut
// back to 8. A format vsnprintf rejects (n < 0) comes back unformatted.
std::string tarvik_vformat(const char *msg, va_list args) {
	c_locale cloc;
	va_list copy;
	va_copy(copy, args);
	const int n = vsnprintf(nullptr, 0, msg, copy);
	va_end(copy);
	if (n < 0)
		return msg;
	std::string s(static_cast<size_t>(n) + 1, '\0');
	vsnprintf(s.data(), s.size(), msg, args);
	s.resize(static_cast<size_t>(n));
	return s;
}

namespace {

std::string place(const char *name, uint64_t line, const char *detail) {
	std::string s = "\n  at ";
	s += name;
	s += ':';
	s += std::to_string(line);
	if (detail != nullptr) {
		s += ": ";
		s += detail;
	}
	return s;
}

} // namespace

// An error starts unlocated and without an error number; the helpers below set both after
// constructing it.
tarvik_error::tarvik_error(const std::string &msg, bool reason)
    : std::runtime_error(msg), text(msg), os_reason(reason), located(false), errnum(0) {}

tarvik_error::~tarvik_error() = default;

tarvik_exit::~tarvik_exit() = default;

const char *tarvik_exit::what() const noexcept {
	return "the run ended early";
}

void fatal(const char *msg, ...) {
	va_list args;
	va_start(args, msg);
	std::string text = tarvik_vformat(msg, args);
	va_end(args);
	throw tarvik_error(text, false);
}

void pfatal(const char *msg, ...) {
	// The reason must describe the failure that led here, not one caused by
	// the formatting below, so it is copied first.
	const int err = errno;
	const std::string reason = strerror(err);
	va_list args;
	va_start(args, msg);
	std::string text = tarvik_vformat(msg, args);
	va_end(args);
	// No error number: no system call failed, and "<Success>" would only mislead.
	if (err == 0)
		throw tarvik_error(text, false);
	tarvik_error e(text + "\n\t<" + reason + ">", true);
	e.errnum = err;
	throw e;
}

// Only a positive errnum adds a system reason; fatal_at passes -1 for none. With a null name the
// error stays unlocated.
void fatal_place(const char *name, uint64_t line, const char *detail, int errnum,
                 std::string text) {
	const bool reason = errnum > 0;
	const std::string why = reason ? strerror(errnum) : "";
	if (reason)
		text += "\n\t<" + why + ">";
	tarvik_error err(name == nullptr ? text : text + place(name, line, detail), reason);
	err.located = name != nullptr;
	err.errnum = reason ? errnum : 0;
	throw err;
}

void fatal_at(const char *name, uint64_t line, const char *detail, const char *msg, ...) {
	va_list args;
	va_start(args, msg);
	std::string text = tarvik_vformat(msg, args);
	va_end(args);
	fatal_place(name, line, detail, -1, std::move(text));
}

void fatal_rethrow_at(const tarvik_error &err, const char *name, uint64_t line,
                      const char *detail) {
	// The first place given wins: an error that already names a place is thrown again unchanged.
	if (err.located || name == nullptr)
		throw err;
	tarvik_error res(err.text + place(name, line, detail), err.os_reason);
	res.located = true;
	res.errnum = err.errnum;
	throw res;
}

std::string diag_cut(const char *s) {
	constexpr size_t kShown = 64;
	const size_t n = strlen(s);
	if (n <= kShown)
		return s;
	size_t cut = kShown;
	// Steps back over UTF-8 continuation bytes (10xxxxxx) so the cut falls at the start of a
	// character. A 100-byte ASCII string shows its first 64 bytes, then "... (100 bytes)".
	while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80)
		cut--;
	return std::string(s, cut) + "... (" + std::to_string(n) + " bytes)";
}

// Unlike pfatal, the reason is appended even when errno is 0.
void pfatal_file(const char *path, const char *msg) {
	const int errnum = errno;
	const std::string reason = strerror(errnum);
	tarvik_error err(std::string(msg) + "\n\t<" + reason + ">\n  at " + path, true);
	err.located = true;
	err.errnum = errnum;
	throw err;
}

void fatal_rethrow_hint(const tarvik_error &err, const char *hint) {
	// The hint follows any place already in the text; located and errnum carry over.
	tarvik_error res(err.text + "\n  hint: " + hint, err.os_reason);
	res.located = err.located;
	res.errnum = err.errnum;
	throw res;
}

bool diag_quiet = false;

void warning(const char *msg, ...) {
	// diag_quiet silences warnings here and info below.
	if (diag_quiet)
		return;
	c_locale cloc;
	va_list args;
	va_start(args, msg);
	fprintf(stderr, "warning: ");
	vfprintf(stderr, msg, args);
	fprintf(stderr, "\n");
	va_end(args);
}

namespace {
thread_local info_sink_t info_sink = nullptr;
thread_local void *info_ud = nullptr;
} // namespace

void info_redirect(info_sink_t sink, void *ud) {
	info_sink = sink;
	info_ud = ud;
}

void info(const char *msg, ...) {
	if (diag_quiet)
		return;
	c_locale cloc;
	va_list args;
	va_start(args, msg);
	// A thread-local sink takes the message instead of stderr: short messages are formatted into
	// the stack buffer, longer ones again at their full length into a string, and a failed format
	// is dropped.
	if (info_sink != nullptr) {
		char small[256];
		va_list copy;
		va_copy(copy, args);
		const int n = vsnprintf(small, sizeof(small), msg, copy);
		va_end(copy);
		if (n >= 0 && static_cast<size_t>(n) < sizeof(small)) {
			info_sink(info_ud, small);
		} else if (n >= 0) {
			std::string text(static_cast<size_t>(n) + 1, '\0');
			vsnprintf(text.data(), text.size(), msg, args);
			info_sink(info_ud, text.c_str());
		}
		va_end(args);
		return;
	}
	vfprintf(stderr, msg, args);
	va_end(args);
}

// A zero-byte request may legitimately give NULL, which must not read as
// exhausted memory, so it asks for one byte instead.
void *xmalloc(uint64_t size) {
	// Only a 64-bit size that size_t cannot hold is refused here, before malloc sees a truncated
	// value.
	if (size > SIZE_MAX)
		fatal("out of memory");
	void *ptr = malloc(size ? size : 1);
	if (ptr == nullptr)
		fatal("out of memory");
	return ptr;
}

void *xrealloc(void *ptr, uint64_t size) {
	if (size > SIZE_MAX)
		fatal("out of memory");
	// A zero size would let realloc free ptr; one byte keeps a live block.
	void *res = realloc(ptr, size ? size : 1);
	if (res == nullptr)
		fatal("out of memory");
	return res;
}

void xfree(void *ptr) {
	free(ptr);
}

char *xstrdup(const char *str) {
	return xstrndup(str, strlen(str));
}

char *xstrndup(const char *str, uint64_t size) {
	// The size plus one for the terminator is added through xadd.
	char *res = static_cast<char *>(xmalloc(xadd(size, 1)));
	memcpy(res, str, size);
	res[size] = '\0';
	return res;
}

static uint64_t mem_limit() {
	// Total RAM plus swap in bytes, measured once. A zero mem_unit counts as 1, and a failed
	// sysinfo or an overflowing product gives UINT64_MAX, so xneed then refuses nothing.
	static const uint64_t limit = [] {
		struct sysinfo si;
		if (sysinfo(&si) != 0)
			return UINT64_MAX;
		uint64_t unit = si.mem_unit ? si.mem_unit : 1;
		uint64_t ram = (uint64_t)si.totalram, swp = (uint64_t)si.totalswap;
		uint64_t r, s, t;
		if (__builtin_mul_overflow(ram, unit, &r) ||
		    __builtin_mul_overflow(swp, unit, &s) || __builtin_add_overflow(r, s, &t))
			return UINT64_MAX;
		return t;
	}();
	return limit;
}

void xneed(uint64_t bytes) {
	// Compares against the machine's total memory, not what is free now: only a request that could
	// never fit fails here.
	if (bytes > mem_limit())
		fatal("out of memory");
}
