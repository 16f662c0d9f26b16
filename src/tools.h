// Diagnostics and never-failing allocation.
#pragma once

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#define TARVIK_API __attribute__((visibility("default")))

#ifdef __cplusplus
#include <stdexcept>
#include <string>

// The one error of the toolkit: fatal, pfatal, failed allocations and sizes
// that overflow throw it, so that a host (the command, a binding) decides how
// to end. text is what the command prints after "error: ": the message, then
// "\n\t<reason>" when it came with an OS reason, then any "\n  at PLACE" line
// that locates it in the input. It may hold NUL bytes, where what() stops.
struct TARVIK_API tarvik_error : std::runtime_error {
	tarvik_error(const std::string &msg, bool os_reason);
	~tarvik_error() override;
	std::string text;
	bool os_reason; // the text holds a "\n\t<strerror>" line
	bool located;   // the text ends with an "  at" line
	int errnum;     // the system's error number behind the failure, 0 when none
};

// A run that ends early without an error, once its text is written: a help request, a
// list of names. The command returns `status`; another host ends its call.
struct TARVIK_API tarvik_exit : std::exception {
	explicit tarvik_exit(int st) : status(st) {}
	~tarvik_exit() override;
	const char *what() const noexcept override;
	int status;
};
#endif

extern "C" {

// Throws tarvik_error with the formatted message; the command prints it as
// "error: <msg>\n" and ends with status 1.
[[noreturn]] TARVIK_API void fatal(const char *msg, ...) __attribute__((format(printf, 1, 2)));
// As fatal, with "\n\t<strerror(errno)>" appended, errno being taken first; as fatal when
// errno is 0, since then no system call failed.
[[noreturn]] TARVIK_API void pfatal(const char *msg, ...) __attribute__((format(printf, 1, 2)));
TARVIK_API void warning(const char *msg, ...) __attribute__((format(printf, 1, 2)));
TARVIK_API void info(const char *msg, ...) __attribute__((format(printf, 1, 2)));
// Sends what info writes on the calling thread to sink(ud, text) instead of the standard
// error stream; a NULL sink restores the stream. A host uses it to show or drop progress.
typedef void (*info_sink_t)(void *ud, const char *text);
TARVIK_API void info_redirect(info_sink_t sink, void *ud);

TARVIK_API void *xmalloc(uint64_t size);
TARVIK_API void *xrealloc(void *ptr, uint64_t size);
TARVIK_API void xfree(void *ptr);
TARVIK_API char *xstrdup(const char *str);
TARVIK_API char *xstrndup(const char *str, uint64_t size);

// Throws tarvik_error with the formatted message and the line "  at NAME:LINE"
// (": DETAIL" appended when DETAIL is not NULL) that places it in the input;
// without a NAME no place is known and the line is left out. For a place in
// the line last read from a channel, iol_fatal (ioline.h) is shorter.
[[noreturn]] TARVIK_API void fatal_at(const char *name, uint64_t line, const char *detail,
                                      const char *msg, ...) __attribute__((format(printf, 4, 5)));

} // extern "C"

#ifdef __cplusplus
#include <memory>

// The deleter of the holders: each module exports, below its C functions, a
// std::unique_ptr that frees with its own free function, so a throw cannot leak.
template <auto Free> struct free_with {
	template <typename T> void operator()(T *p) const {
		Free(p);
	}
};
// Memory from xmalloc, xstrdup and the C library (xfree is free).
using xstr_ptr = std::unique_ptr<char, free_with<xfree>>;

// Runs the calling thread in the "C" locale while it lives, so that the numbers the C
// library reads and writes (model weights, figures) never take a host's decimal comma.
// The process's locale, and every other thread's, stay as the host set them.
class c_locale {
public:
	c_locale();
	~c_locale();
	c_locale(const c_locale &) = delete;
	c_locale &operator=(const c_locale &) = delete;

private:
	void *prev_; // the thread's locale_t before
};
#endif

// When set, warning and info write nothing; errors are still reported. The ranks of a
// spread training run other than rank 0 set it, so that the run reports once.
extern bool diag_quiet;

#ifdef __cplusplus
// printf into a string, which may hold NUL bytes.
std::string tarvik_vformat(const char *msg, va_list args);
// The common end of fatal_at and its kin: an errnum above 0 adds
// "\n\t<strerror(errnum)>" before the place, as pfatal does; 0 or -1 adds none.
[[noreturn]] void fatal_place(const char *name, uint64_t line, const char *detail, int errnum,
                              std::string text);

// s as a message shows an offending token: whole up to 64 bytes, otherwise its first
// bytes (never part of a UTF-8 character) followed by "... (N bytes)".
std::string diag_cut(const char *s);

// Throws err again, placed at NAME:LINE as fatal_at does, unless it is
// already placed: for errors raised by code that does not know the input.
[[noreturn]] TARVIK_API void fatal_rethrow_at(const tarvik_error &err, const char *name,
                                              uint64_t line, const char *detail);
// pfatal for a file that cannot be opened, read or written: MSG names the failure and the
// file's role ("cannot open pattern file"), then come the system's reason and the line
// "  at PATH".
[[noreturn]] void pfatal_file(const char *path, const char *msg);
// Throws err again with the line "  hint: HINT" after all it says.
[[noreturn]] void fatal_rethrow_hint(const tarvik_error &err, const char *hint);
#endif

// Size arithmetic for allocations: a product or sum that does not fit 64 bits
// can never be allocated, so it fails like any other allocation.
inline uint64_t xmul(uint64_t a, uint64_t b) {
	uint64_t r;
	if (__builtin_mul_overflow(a, b, &r))
		fatal("out of memory");
	return r;
}
inline uint64_t xadd(uint64_t a, uint64_t b) {
	uint64_t r;
	if (__builtin_add_overflow(a, b, &r))
		fatal("out of memory");
	return r;
}

// Fails with "out of memory" when `bytes` exceed what the machine could ever
// give (RAM plus swap): such a request cannot be met, and refusing it up front
// keeps the failure clean where the allocator hands out address space lazily.
void xneed(uint64_t bytes);
