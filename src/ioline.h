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
	// Where a damaged counted string read from this channel is shown before its error
	// (ns_readstr); NULL shows it nowhere. The command shows it on its standard output.
	FILE *dump;
} iol_t;

TARVIK_API iol_t *iol_new(FILE *in, FILE *out);
TARVIK_API iol_t *iol_new2(gets_cb_t gets_cb, void *in, print_cb_t print_cb, void *out);
TARVIK_API iol_t *iol_new3(gets_cb_t gets_cb, write_cb_t write_cb);
TARVIK_API void iol_free(iol_t *iol);

// Names the channel's input in error locations; a copy is kept.
TARVIK_API void iol_setname(iol_t *iol, const char *name);
// The next line, as gets_cb gives it, counted in iol->line. The end of input
// counts too, so that an error there points just past the last line. A CRLF line
// end reads as LF, and a UTF-8 byte-order mark opening the first line is skipped
// (iol_skipbom).
TARVIK_API char *iol_readline(iol_t *iol);
// fatal and pfatal for errors in the line last read: "  at NAME:LINE" is
// added when the channel is named.
[[noreturn]] TARVIK_API void iol_fatal(const iol_t *iol, const char *msg, ...)
    __attribute__((format(printf, 2, 3)));
[[noreturn]] TARVIK_API void iol_pfatal(const iol_t *iol, const char *msg, ...)
    __attribute__((format(printf, 2, 3)));

}  // extern "C"

#include <memory>

using iol_ptr = std::unique_ptr<iol_t, free_with<iol_free>>;
// A file of fopen.
using file_ptr = std::unique_ptr<FILE, free_with<fclose>>;

// The output stream of a channel made by iol_new, to which print_cb writes; NULL for a
// channel over other callbacks. Writing there directly writes what print_cb would.
FILE *iol_outstream(const iol_t *iol);
// The input stream of a channel made by iol_new, from which gets_cb reads; NULL for a
// channel over other callbacks.
FILE *iol_instream(const iol_t *iol);

// Output files. A regular file is written to an unnamed temporary file in its directory
// (a hidden ".NAME.XXXXXX" where the file system has no unnamed files) and put in place
// by iol_commit only, so a failed or interrupted run keeps the old content. Until then
// the end of the process, and every catchable signal once iol_sigarm was called,
// removes the temporary file.
// Anything else (a device, a pipe) is opened and written directly.

// Opens `name` for writing; NULL with errno set on failure.
FILE *iol_create(const char *name);
// Flushes, syncs and closes `file`, then puts it in place. Any stream is accepted (a
// plain one is only flushed and closed). False with errno set when a write failed.
bool iol_commit(FILE *file);
// Closes `file` and removes its temporary file: the target is left as it was.
void iol_discard(FILE *file);

using iol_outfile = std::unique_ptr<FILE, free_with<iol_discard>>;

// An output that must never stand, new, beside an older main output (the optimizer state
// beside its model): iol_defer finishes `file` (flushed, synced, named beside its target)
// and keeps it, on this thread, to be put in place by iol_placedeferred right after the
// main output; false with errno set, and the file discarded, when a write failed.
// iol_dropdeferred removes a kept file (the main output failed), leaving its target as it
// was.
bool iol_defer(FILE *file);
// False with errno set when the kept file could not be put in place; true without one.
bool iol_placedeferred();
void iol_dropdeferred();
// Whether `file` was opened by iol_create for a regular file: put in place by iol_commit.
bool iol_managed(FILE *file);

// Installs, once, the handler that removes temporary files on the catchable signals
// whose handling is still the default one, and ends the process by the signal as before.
// For the owner of the process (the command), never for a host of the library.
void iol_sigarm();
// Gives `sig` back to that handler, or to the default when it has none. Safe in a
// signal handler.
void iol_sigreset(int sig);
// Removes the temporary files of the outputs not yet put in place. Safe in a signal
// handler.
void iol_droplive();

// A failure that should not stop the run at once (an optimizer state must not cost the
// model): the first one is kept, on the thread that met it, for the driver to raise once
// the run's main output is in place. iol_setfailed keeps a failed write ("cannot write
// to file" with the system's reason for err), iol_keepfailed any error.
void iol_setfailed(int err);
void iol_keepfailed(const tarvik_error &err);
// Throws the kept failure, if any, and forgets it.
TARVIK_API void iol_raisefailed();
// Forgets the kept failure: a host starting a new run.
TARVIK_API void iol_forgetfailed();
// How many bytes open `line`, the channel's line just read, as a UTF-8 byte-order mark:
// 3 on its first line, with a warning naming the channel, otherwise 0. The line readers
// of this module skip them; a reader taking lines by other means calls this.
size_t iol_skipbom(const iol_t *iol, const char *line);
// The next line of the channel as gets_cb gives it (no final '\n', cut at its
// first NUL, read as iol_readline reads), or NULL at end of input, counted as
// iol_readline counts; *len is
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
