// Line channels over standard streams or caller callbacks.
#include "ioline.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <optional>
#include <string>

namespace {

// The buffer iol_gets reads into, kept from line to line on each thread.
struct iol_linebuf {
	char *buf = nullptr;
	size_t cap = 0;
	~iol_linebuf() {
		free(buf);
	}
};
thread_local iol_linebuf iol_getsbuf;

// The length of a line without the '\r' of a CRLF line end.
size_t iol_nocr(const char *line, size_t n) {
	return n != 0 && line[n - 1] == '\r' ? n - 1 : n;
}

// Reads one line of any length into *buf (grown as needed) and sets *n to its length
// without the newline; false at the end of the input.
bool iol_getline(FILE *file, char **buf, size_t *cap, size_t *n) {
	const ssize_t got = getline(buf, cap, file);
	if (got < 0) {
		if (!feof(file) && errno == ENOMEM)
			fatal("out of memory");
		if (ferror(file) || !feof(file))
			pfatal("cannot read from file");
		return false;
	}
	*n = static_cast<size_t>(got);
	if (*n != 0 && (*buf)[*n - 1] == '\n')
		(*n)--;
	*n = iol_nocr(*buf, *n);
	return true;
}

// Reads one line of any length into the thread's buffer and hands over a copy of
// the size of its text, which a NUL in the line cuts short.
char *iol_gets(void *in) {
	iol_linebuf &l = iol_getsbuf;
	size_t n;
	if (!iol_getline(static_cast<FILE *>(in), &l.buf, &l.cap, &n))
		return nullptr;
	n = strnlen(l.buf, n);
	char *line = static_cast<char *>(xmalloc(xadd(n, 1)));
	memcpy(line, l.buf, n);
	line[n] = '\0';
	return line;
}

int32_t iol_print(void *out, const char *fmt, ...) {
	c_locale cloc;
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
		int res;
		{
			c_locale cloc;
			va_list args;
			va_start(args, fmt);
			res = vsnprintf(buf, static_cast<size_t>(size), fmt, args);
			va_end(args);
		}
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
	iol->dump = nullptr;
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
	iol->dump = nullptr;
	return iol;
}

void iol_free(iol_t *iol) {
	if (iol != nullptr)
		free(iol->name);
	free(iol);
}

FILE *iol_outstream(const iol_t *iol) {
	return iol->print_cb == iol_print ? static_cast<FILE *>(iol->out) : nullptr;
}

FILE *iol_instream(const iol_t *iol) {
	return iol->gets_cb == iol_gets ? static_cast<FILE *>(iol->in) : nullptr;
}

void iol_setname(iol_t *iol, const char *name) {
	char *copy = name != nullptr ? xstrdup(name) : nullptr;
	free(iol->name);
	iol->name = copy;
}

char *iol_readline(iol_t *iol) {
	char *line = iol->gets_cb(iol->in);
	iol->line++;
	if (line == nullptr)
		return nullptr;
	// iol_gets has dropped the '\r' already.
	if (iol->gets_cb != iol_gets)
		line[iol_nocr(line, strlen(line))] = '\0';
	if (const size_t skip = iol_skipbom(iol, line))
		memmove(line, line + skip, strlen(line + skip) + 1);
	return line;
}

size_t iol_skipbom(const iol_t *iol, const char *line) {
	if (iol->line != 1 || strncmp(line, "\xEF\xBB\xBF", 3) != 0)
		return 0;
	if (iol->name != nullptr)
		warning("skipped the UTF-8 byte-order mark at the start of '%s'", iol->name);
	else
		warning("skipped the UTF-8 byte-order mark at the start of the input");
	return 3;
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

// ---- Output files --------------------------------------------------------

namespace {

// One output being written. `tmp` names its temporary file whenever `live` is set; the
// signal handler reads only those two, so `tmp` is a plain array written before `live`.
struct out_slot {
	FILE *file;
	int fd;
	bool unnamed;
	std::string target;
	char tmp[PATH_MAX];
	volatile sig_atomic_t live;
};
// A run writes at most its main output and an optimizer state.
constexpr int kSlots = 8;
out_slot slots[kSlots];

const int kSignals[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGTERM, SIGPIPE, SIGALRM,   SIGUSR1,
                        SIGUSR2, SIGXCPU, SIGXFSZ, SIGABRT, SIGPROF, SIGVTALRM, SIGSEGV,
                        SIGBUS,  SIGFPE,  SIGILL,  SIGSYS,  SIGTRAP};
constexpr int kNsig = 65;
volatile sig_atomic_t owned[kNsig];
// The failure kept for the end of the run (iol_setfailed).
thread_local std::optional<tarvik_error> kept_failure;

void drop_live() {
	for (out_slot &s : slots)
		if (s.live) {
			s.live = 0;
			unlink(s.tmp);
		}
}

void iol_onsignal(int sig) {
	const int saved = errno;
	drop_live();
	struct sigaction sa = {};
	sa.sa_handler = SIG_DFL;
	sigemptyset(&sa.sa_mask);
	sigaction(sig, &sa, nullptr);
	// Blocked until this handler returns, then delivered with the default action.
	raise(sig);
	errno = saved;
}

out_slot *slot_of(FILE *file) {
	for (out_slot &s : slots)
		if (s.file != nullptr && s.file == file)
			return &s;
	return nullptr;
}

void release(out_slot *s) {
	s->file = nullptr;
	s->fd = -1;
	s->target.clear();
}

// Gives the file of `s` a fresh hidden name ".BASE.XXXXXX" beside its target, kept in
// s->tmp: make(name) makes the file there, returning false with errno set when it
// cannot; EEXIST tries another name.
template <class Make> bool make_hidden(out_slot *s, Make make) {
	const size_t slash = s->target.rfind('/');
	const std::string dir = slash == std::string::npos ? "" : s->target.substr(0, slash + 1);
	const std::string base = slash == std::string::npos ? s->target : s->target.substr(slash + 1);
	static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
	struct timespec ts;
	clock_gettime(CLOCK_REALTIME, &ts);
	uint64_t r = (uint64_t)ts.tv_nsec * 0x9E3779B97F4A7C15ull ^ (uint64_t)getpid() << 32 ^
	             (uint64_t)ts.tv_sec;
	for (int attempt = 0; attempt < 100; attempt++) {
		std::string name = dir + "." + base + ".";
		for (int i = 0; i < 6; i++) {
			r ^= r << 13;
			r ^= r >> 7;
			r ^= r << 17;
			name += digits[r % 62];
		}
		if (name.size() >= sizeof(s->tmp)) {
			errno = ENAMETOOLONG;
			return false;
		}
		memcpy(s->tmp, name.c_str(), name.size() + 1);
		// Live before the file exists: a signal in between only fails to unlink.
		s->live = 1;
		if (make(s->tmp))
			return true;
		s->live = 0;
		if (errno != EEXIST)
			return false;
	}
	errno = EEXIST;
	return false;
}

// Names the unnamed file `s` in its directory.
bool link_unnamed(out_slot *s) {
	char proc[64];
	snprintf(proc, sizeof(proc), "/proc/self/fd/%d", s->fd);
	return make_hidden(s, [&](const char *name) {
		return linkat(AT_FDCWD, proc, AT_FDCWD, name, AT_SYMLINK_FOLLOW) == 0;
	});
}

// An unnamed file in `dir` that can later be linked by its descriptor; -1 when the file
// system or the kernel has none, or /proc is not there to link it.
int open_unnamed(const std::string &dir) {
#ifdef O_TMPFILE
	// The process's umask applies, as to any new file.
	const int fd = open(dir.empty() ? "." : dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
	if (fd < 0)
		return -1;
	char proc[64];
	snprintf(proc, sizeof(proc), "/proc/self/fd/%d", fd);
	struct stat st;
	if (stat(proc, &st) != 0) {
		close(fd);
		return -1;
	}
	return fd;
#else
	(void)dir;
	return -1;
#endif
}

} // namespace

void iol_sigarm() {
	static bool armed = false;
	if (armed)
		return;
	armed = true;
	atexit(drop_live);
	for (int sig : kSignals) {
		struct sigaction old;
		if (sigaction(sig, nullptr, &old) != 0 || (old.sa_flags & SA_SIGINFO) ||
		    old.sa_handler != SIG_DFL)
			continue;
		owned[sig] = 1;
		struct sigaction sa = {};
		sa.sa_handler = iol_onsignal;
		sigemptyset(&sa.sa_mask);
		sigaction(sig, &sa, nullptr);
	}
}

void iol_droplive() {
	drop_live();
}

void iol_sigreset(int sig) {
	struct sigaction sa = {};
	sa.sa_handler = sig > 0 && sig < kNsig && owned[sig] ? iol_onsignal : SIG_DFL;
	sigemptyset(&sa.sa_mask);
	sigaction(sig, &sa, nullptr);
}

FILE *iol_create(const char *name) {
	struct stat lst, st;
	std::string target = name;
	const bool exists = stat(name, &st) == 0;
	if (!exists && errno != ENOENT)
		return fopen(name, "w");
	if (exists && !S_ISREG(st.st_mode))
		return fopen(name, "w");
	if (lstat(name, &lst) == 0 && S_ISLNK(lst.st_mode)) {
		// Replace what the link points to, not the link itself.
		if (!exists)
			return fopen(name, "w");
		char *real = realpath(name, nullptr);
		if (real == nullptr)
			return nullptr;
		target = real;
		free(real);
	}
	// A plain open for writing would be refused on a file we may not write.
	if (exists && access(target.c_str(), W_OK) != 0)
		return nullptr;
	out_slot *s = nullptr;
	for (out_slot &c : slots)
		if (c.file == nullptr && !c.live) {
			s = &c;
			break;
		}
	if (s == nullptr) {
		errno = EMFILE;
		return nullptr;
	}
	const size_t slash = target.rfind('/');
	const std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
	s->target = target;
	int fd = open_unnamed(dir);
	s->unnamed = fd >= 0;
	if (fd < 0 && !make_hidden(s, [&](const char *name) {
		    // Created with the mode a new file gets from the umask, as open for the
		    // target itself would.
		    fd = open(name, O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
		    return fd >= 0;
	    })) {
		s->target.clear();
		return nullptr;
	}
	// Keep the owner of an existing file where we are allowed to; not an error otherwise.
	if (exists && fchown(fd, st.st_uid, st.st_gid) != 0) {
	}
	// A replaced file keeps its mode.
	const bool moded = !exists || fchmod(fd, st.st_mode & 07777) == 0;
	FILE *f = moded ? fdopen(fd, "w") : nullptr;
	if (f == nullptr) {
		const int err = errno;
		close(fd);
		if (s->live) {
			s->live = 0;
			unlink(s->tmp);
		}
		errno = err;
		return nullptr;
	}
	s->file = f;
	s->fd = fd;
	s->target = target;
	return f;
}

namespace {

// Flushes, syncs, names and closes `file` of slot `s` (NULL: a plain stream); errno of
// the first failure, 0 when all went well. The slot stays live until it is placed.
int finish(out_slot *s, FILE *file) {
	int err = 0;
	// A failed write sets the stream's error flag, which fclose does not report.
	if (fflush(file) != 0 || ferror(file))
		err = errno != 0 ? errno : EIO;
	if (err == 0 && s != nullptr && fsync(s->fd) != 0)
		err = errno;
	if (err == 0 && s != nullptr && s->unnamed && !link_unnamed(s))
		err = errno;
	if (fclose(file) != 0 && err == 0)
		err = errno;
	if (s != nullptr)
		s->file = nullptr;
	return err;
}

// Puts the finished file of `s` in place unless `err` says it failed, then frees the slot.
int place(out_slot *s, int err) {
	if (s == nullptr)
		return err;
	if (err == 0 && rename(s->tmp, s->target.c_str()) != 0)
		err = errno;
	if (s->live) {
		s->live = 0;
		if (err != 0)
			unlink(s->tmp);
	}
	release(s);
	return err;
}

// The file kept by iol_defer: its slot, or none for a plain stream.
thread_local out_slot *deferred = nullptr;

} // namespace

bool iol_commit(FILE *file) {
	out_slot *s = slot_of(file);
	const int err = place(s, finish(s, file));
	errno = err;
	return err == 0;
}

bool iol_defer(FILE *file) {
	iol_dropdeferred();
	out_slot *s = slot_of(file);
	const int err = finish(s, file);
	if (err != 0) {
		place(s, err);
		errno = err;
		return false;
	}
	deferred = s;
	return true;
}

bool iol_placedeferred() {
	out_slot *s = deferred;
	deferred = nullptr;
	const int err = place(s, 0);
	errno = err;
	return err == 0;
}

bool iol_managed(FILE *file) {
	return file != nullptr && slot_of(file) != nullptr;
}

void iol_dropdeferred() {
	out_slot *s = deferred;
	deferred = nullptr;
	place(s, ECANCELED);
}

void iol_discard(FILE *file) {
	if (file == nullptr)
		return;
	out_slot *s = slot_of(file);
	fclose(file);
	if (s == nullptr)
		return;
	if (s->live) {
		s->live = 0;
		unlink(s->tmp);
	}
	release(s);
}

void iol_setfailed(int err) {
	errno = err != 0 ? err : EIO;
	try {
		pfatal("cannot write to file");
	} catch (const tarvik_error &e) {
		iol_keepfailed(e);
	}
}

void iol_keepfailed(const tarvik_error &err) {
	if (!kept_failure)
		kept_failure = err;
}

void iol_raisefailed() {
	if (!kept_failure)
		return;
	const tarvik_error err = *kept_failure;
	kept_failure.reset();
	throw err;
}

void iol_forgetfailed() {
	kept_failure.reset();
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
	char *line;
	if (iol->gets_cb != iol_gets) {
		l.own = iol->gets_cb(iol->in);
		if (l.own == nullptr)
			return nullptr;
		line = l.own;
		line[iol_nocr(line, strlen(line))] = '\0';
	} else {
		size_t n;
		if (!iol_getline(static_cast<FILE *>(iol->in), &l.buf, &l.cap, &n))
			return nullptr;
		line = l.buf;
		line[n] = '\0';
	}
	line += iol_skipbom(iol, line);
	*len = strlen(line);
	return line;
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
	char *line, *eol;
	for (;;) {
		eol = static_cast<char *>(memchr(buf_ + from, '\n', end_ - from));
		if (eol != nullptr) {
			line = buf_ + beg_;
			beg_ = static_cast<size_t>(eol - buf_) + 1;
			break;
		}
		from = end_ - beg_;
		if (!fill()) {
			// A last line without its '\n'.
			if (end_ == beg_)
				return nullptr;
			line = buf_ + beg_;
			eol = buf_ + end_;
			beg_ = end_;
			break;
		}
	}
	if (eol != line && eol[-1] == '\r')
		eol--;
	*eol = '\0';
	line += iol_skipbom(iol_, line);
	if (len != nullptr)
		*len = strlen(line);
	return line;
}
