// Line channels over standard streams or caller callbacks.
#include "ioline.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <string>

namespace {

// Reads one line of any length. The free part of the buffer is filled with
// '\n' before each read so that the terminator fgets writes is the last NUL
// of that part: this tells how much was really read even when the line holds
// NUL bytes, which then cut the returned text without splitting the line.
char *iol_gets(void *in) {
	FILE *file = static_cast<FILE *>(in);
	uint64_t size = 16, len = 0;
	char *buf = static_cast<char *>(xmalloc(size));
	for (;;) {
		const uint64_t room = size - len;
		const int chunk = room > INT_MAX ? INT_MAX : static_cast<int>(room);
		memset(buf + len, '\n', static_cast<size_t>(chunk));
		if (fgets(buf + len, chunk, file) == nullptr) {
			if (ferror(file)) {
				free(buf);
				pfatal("cannot read from file");
			}
			if (len == 0) {
				free(buf);
				return nullptr;
			}
			// The fill above overwrote the previous terminator and fgets
			// wrote none: a last line without '\n' that ended exactly
			// where the buffer was full.
			buf[len] = '\0';
			break;
		}
		const char *end =
		    static_cast<const char *>(memrchr(buf + len, '\0', static_cast<size_t>(chunk)));
		const uint64_t got = static_cast<uint64_t>(end - (buf + len));
		len += got;
		if (got != static_cast<uint64_t>(chunk) - 1 || buf[len - 1] == '\n')
			break;
		if (len < size - 1)
			continue;
		// Grow by 1.4, truncated: 16, 22, 30, 42, 58, 81, 113, ...
		if (size > UINT64_MAX / 2)
			fatal("out of memory");
		size = static_cast<uint64_t>(static_cast<double>(size) * 1.4);
		buf = static_cast<char *>(xrealloc(buf, size));
	}
	if (len != 0 && buf[len - 1] == '\n')
		buf[--len] = '\0';
	return static_cast<char *>(xrealloc(buf, strlen(buf) + 1));
}

int32_t iol_print(void *out, const char *fmt, ...) {
	va_list args;
	va_start(args, fmt);
	const int res = vfprintf(static_cast<FILE *>(out), fmt, args);
	va_end(args);
	return res;
}

// Formats into a buffer doubled from 128 bytes up to 8192, so one call emits at
// most 8191 bytes. The buffer is released once write_cb returns: a sink that
// keeps the text must copy it.
int32_t iol_sprint(void *out, const char *fmt, ...) {
	const iol_t *iol = static_cast<const iol_t *>(out);
	int size = 128;
	char *buf = static_cast<char *>(xmalloc(size));
	for (;;) {
		if (size >= 16384) {
			free(buf);
			fatal("iol_sprintf");
		}
		va_list args;
		va_start(args, fmt);
		const int res = vsnprintf(buf, static_cast<size_t>(size), fmt, args);
		va_end(args);
		if (res >= 0 && res < size) {
			iol->write_cb(buf, res);
			free(buf);
			return res;
		}
		size *= 2;
		buf = static_cast<char *>(xrealloc(buf, static_cast<uint64_t>(size)));
	}
}

} // namespace

iol_t *iol_new(FILE *in, FILE *out) {
	return iol_new2(iol_gets, in, iol_print, out);
}

iol_t *iol_new2(gets_cb_t gets_cb, void *in, print_cb_t print_cb, void *out) {
	iol_t *iol = static_cast<iol_t *>(xmalloc(sizeof(iol_t)));
	iol->gets_cb = gets_cb;
	iol->print_cb = print_cb;
	iol->write_cb = nullptr;
	iol->in = in;
	iol->out = out;
	iol->name = nullptr;
	iol->line = 0;
	return iol;
}

iol_t *iol_new3(gets_cb_t gets_cb, write_cb_t write_cb) {
	iol_t *iol = static_cast<iol_t *>(xmalloc(sizeof(iol_t)));
	iol->gets_cb = gets_cb;
	iol->print_cb = iol_sprint;
	iol->write_cb = write_cb;
	iol->in = iol;
	iol->out = iol;
	iol->name = nullptr;
	iol->line = 0;
	return iol;
}

void iol_free(iol_t *iol) {
	if (iol != nullptr)
		free(iol->name);
	free(iol);
}

void iol_setname(iol_t *iol, const char *name) {
	char *copy = name != nullptr ? xstrdup(name) : nullptr;
	free(iol->name);
	iol->name = copy;
}

char *iol_readline(iol_t *iol) {
	char *line = iol->gets_cb(iol->in);
	iol->line++;
	return line;
}

void iol_fatal(const iol_t *iol, const char *msg, ...) {
	va_list args;
	va_start(args, msg);
	std::string text = tarvik_vformat(msg, args);
	va_end(args);
	fatal_place(iol->name, iol->line, nullptr, -1, std::move(text));
}

void iol_pfatal(const iol_t *iol, const char *msg, ...) {
	const int err = errno;
	va_list args;
	va_start(args, msg);
	std::string text = tarvik_vformat(msg, args);
	va_end(args);
	fatal_place(iol->name, iol->line, nullptr, err, std::move(text));
}

namespace {

// The line lent by iol_peekline: read into buf, or taken from gets_cb.
struct iol_lent {
	char *buf = nullptr;
	size_t cap = 0;
	char *own = nullptr;
	~iol_lent() {
		free(buf);
		free(own);
	}
};
thread_local iol_lent iol_lend;

} // namespace

const char *iol_peekline(iol_t *iol, size_t *len) {
	iol_lent &l = iol_lend;
	iol->line++;
	free(l.own);
	l.own = nullptr;
	if (iol->gets_cb != iol_gets) {
		l.own = iol->gets_cb(iol->in);
		if (l.own == nullptr)
			return nullptr;
		*len = strlen(l.own);
		return l.own;
	}
	FILE *file = static_cast<FILE *>(iol->in);
	const ssize_t got = getline(&l.buf, &l.cap, file);
	if (got < 0) {
		if (ferror(file) || !feof(file))
			pfatal("cannot read from file");
		return nullptr;
	}
	size_t n = static_cast<size_t>(got);
	if (n != 0 && l.buf[n - 1] == '\n')
		n--;
	l.buf[n] = '\0';
	*len = strlen(l.buf);
	return l.buf;
}

iol_blocks::iol_blocks(iol_t *iol) : iol_(iol) {
	if (iol->gets_cb != iol_gets)
		return;
	FILE *file = static_cast<FILE *>(iol->in);
	if (fseeko(file, 0, SEEK_CUR) != 0)
		return;
	file_ = file;
	cap_ = 256 * 1024;
	buf_ = static_cast<char *>(xmalloc(cap_ + 1));
}

iol_blocks::~iol_blocks() {
	if (file_ != nullptr && end_ > beg_)
		fseeko(file_, -static_cast<off_t>(end_ - beg_), SEEK_CUR);
	free(buf_);
}

// Moves the unread bytes to the front and reads more after them, growing the
// buffer when they fill it; false at end of input.
bool iol_blocks::fill() {
	if (eof_)
		return false;
	if (beg_ != 0) {
		memmove(buf_, buf_ + beg_, end_ - beg_);
		end_ -= beg_;
		beg_ = 0;
	}
	if (end_ == cap_) {
		cap_ = static_cast<size_t>(xmul(cap_, 2));
		buf_ = static_cast<char *>(xrealloc(buf_, xadd(cap_, 1)));
	}
	const size_t got = fread(buf_ + end_, 1, cap_ - end_, file_);
	if (got == 0) {
		if (ferror(file_))
			pfatal("cannot read from file");
		eof_ = true;
		return false;
	}
	end_ += got;
	return true;
}

const char *iol_blocks::next(size_t *len) {
	if (file_ == nullptr) {
		size_t n;
		const char *line = iol_peekline(iol_, &n);
		if (len != nullptr)
			*len = n;
		return line;
	}
	iol_->line++;
	size_t from = beg_;
	for (;;) {
		char *nl = static_cast<char *>(memchr(buf_ + from, '\n', end_ - from));
		if (nl != nullptr) {
			char *line = buf_ + beg_;
			*nl = '\0';
			beg_ = static_cast<size_t>(nl - buf_) + 1;
			if (len != nullptr)
				*len = strlen(line);
			return line;
		}
		from = end_ - beg_;
		if (!fill())
			break;
	}
	// A last line without its '\n'.
	if (end_ == beg_)
		return nullptr;
	char *line = buf_ + beg_;
	buf_[end_] = '\0';
	beg_ = end_;
	if (len != nullptr)
		*len = strlen(line);
	return line;
}
