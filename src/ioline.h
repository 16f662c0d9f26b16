// Line channels: the only path by which the toolkit reads and writes text.
#pragma once

#include <stdio.h>

#include "tools.h"

extern "C" {

// Returns a new line without its final '\n' (owned by the caller), or NULL at end of input.
typedef char *(*gets_cb_t)(void *in);
// printf-style output to `out`; returns the count written, negative on failure.
typedef int32_t (*print_cb_t)(void *out, const char *fmt, ...);
// Receives a finished text and its length (iol_new3 channels only).
typedef void (*write_cb_t)(const char *txt, int32_t len);

typedef struct iol_s {
	gets_cb_t gets_cb;
	print_cb_t print_cb;
	write_cb_t write_cb;
	void *in;
	void *out;
	// Where reads come from, for errors that point at the input: a path or
	// "<stdin>" (owned, NULL when unknown), and the lines read by iol_readline.
	char *name;
	uint64_t line;
} iol_t;

TARVIK_API iol_t *iol_new(FILE *in, FILE *out);
TARVIK_API iol_t *iol_new2(gets_cb_t gets_cb, void *in, print_cb_t print_cb, void *out);
TARVIK_API iol_t *iol_new3(gets_cb_t gets_cb, write_cb_t write_cb);
TARVIK_API void iol_free(iol_t *iol);

// Names the channel's input in error locations; a copy is kept.
TARVIK_API void iol_setname(iol_t *iol, const char *name);
// The next line, as gets_cb gives it, counted in iol->line. The end of input
// counts too, so that an error there points just past the last line.
TARVIK_API char *iol_readline(iol_t *iol);
// fatal and pfatal for errors in the line last read: "  at NAME:LINE" is
// added when the channel is named.
[[noreturn]] TARVIK_API void iol_fatal(const iol_t *iol, const char *msg, ...)
    __attribute__((format(printf, 2, 3)));
[[noreturn]] TARVIK_API void iol_pfatal(const iol_t *iol, const char *msg, ...)
    __attribute__((format(printf, 2, 3)));

}  // extern "C"

// The next line of the channel as gets_cb gives it (no final '\n', cut at its
// first NUL), or NULL at end of input, counted as iol_readline counts; *len is
// its length. The line is only
// lent: it stays valid until the next call on the same thread. A channel over
// a standard stream is read into one buffer kept from call to call, without
// an allocation per line.
const char *iol_peekline(iol_t *iol, size_t *len);

// Lines for a reader that takes many of them, as iol_peekline lends them. Over
// a seekable standard stream they are read in large blocks, and what was read
// past the last line taken goes back to the stream when the reader goes, so
// the stream ends up where line-by-line reading would have left it. Over any
// other channel they come from iol_peekline.
class iol_blocks {
public:
	explicit iol_blocks(iol_t *iol);
	~iol_blocks();
	iol_blocks(const iol_blocks &) = delete;
	iol_blocks &operator=(const iol_blocks &) = delete;
	// The next line; its length in *len unless len is NULL.
	const char *next(size_t *len);

private:
	bool fill();
	iol_t *iol_;
	FILE *file_ = nullptr; // NULL: line by line
	char *buf_ = nullptr;
	size_t cap_ = 0, beg_ = 0, end_ = 0;
	bool eof_ = false;
};
