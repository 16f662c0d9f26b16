// Diagnostics, never-failing allocation and counted strings.
#pragma once

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#define TARVIK_API __attribute__((visibility("default")))

#ifdef TARVIK_FATAL_THROWS
#include <stdexcept>
#include <string>
// Fuzzing builds only: fatal and pfatal throw this instead of ending the process.
struct TARVIK_API tarvik_fatal_error : std::runtime_error {
	explicit tarvik_fatal_error(const std::string &msg) : std::runtime_error(msg) {}
};
#endif

struct iol_s;

extern "C" {

// "error: <msg>\n" on stderr, exit status 1.
[[noreturn]] TARVIK_API void fatal(const char *msg, ...) __attribute__((format(printf, 1, 2)));
// As fatal, then "\n\t<strerror(errno)>\n" taken before anything is written.
[[noreturn]] TARVIK_API void pfatal(const char *msg, ...) __attribute__((format(printf, 1, 2)));
TARVIK_API void warning(const char *msg, ...) __attribute__((format(printf, 1, 2)));
TARVIK_API void info(const char *msg, ...) __attribute__((format(printf, 1, 2)));

TARVIK_API void *xmalloc(uint64_t size);
TARVIK_API void *xrealloc(void *ptr, uint64_t size);
TARVIK_API void xfree(void *ptr);
TARVIK_API char *xstrdup(const char *str);
TARVIK_API char *xstrndup(const char *str, uint64_t size);

// Counted strings of the model file: "%u:%s,\n".
TARVIK_API void ns_writestr(struct iol_s *iol, const char *str);
TARVIK_API char *ns_readstr(struct iol_s *iol);

} // extern "C"

// When set, warning and info write nothing; errors are still reported. The ranks of a
// spread training run other than rank 0 set it, so that the run reports once.
extern bool diag_quiet;

// Size arithmetic for allocations: a product or sum that does not fit 64 bits
// can never be allocated, so it ends like any other failed allocation.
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

// Ends with "out of memory" when `bytes` exceed what the machine could ever
// give (RAM plus swap): such a request cannot be met, and refusing it up front
// keeps the failure clean where the allocator hands out address space lazily.
void xneed(uint64_t bytes);
