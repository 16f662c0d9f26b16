// Label mode: sequences read from a channel, decoded, written back with their labels, and
// in check mode scored against the labels they carry.
#include "label.h"

#include <math.h>
#include <stdarg.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "decoder.h"
#include "evaluate.h"
#include "modelfile.h"
#include "quark.h"
#include "constrain.h"
#include "reader.h"
#include "score.h"

namespace {

// One sequence in flight: its text, what decoding made of it, and the reference
// identifiers check mode scores it with.
struct LabelSlot {
	raw_t *raw = nullptr;       // the lines, in rawbuf, pointing into lines
	rdr_origin from;            // where raw was read, for errors met on a worker
	uint32_t T = 0;
	std::vector<uint32_t> out;  // [t][n]
	std::vector<double> psc;    // [t][n], with --score
	std::vector<double> scs;    // [n], with --score
	std::vector<double> marg;   // [p][t][y], with --marginals: p the path for a memm, else 0
	std::vector<uint32_t> path; // [t] one path of out, for a memm's marginals
	std::vector<uint32_t> rid;  // [t], with --check
	uint32_t npath = 0;         // paths to write: N, fewer when the constraints allow fewer
	std::vector<double> prob;   // [n], with --prob
	double logz = 0.0;
	std::vector<tag_contrib_t> expl; // with --explain: the parts of each label's score,
	std::vector<size_t> exend;       // up to exend[n * T + t] for path n at position t
	std::exception_ptr err;     // a failure, raised again in input order
	// Kept from sequence to sequence, so that a slot allocates only while it grows.
	std::string lines;          // the lines, each ended by a NUL
	std::vector<size_t> off;    // start of line t in lines
	std::vector<char *> rawbuf; // the raw_t record and its line pointers
	std::string text;           // with workers: the labelled text, formatted by one
};

// The pieces of labelled text appended to a string, as the command writes them.
class LabelText {
public:
	explicit LabelText(std::string &buf) : buf_(buf) {}

	// "# %d %f\n": path n and its score.
	void head(int n, double sc) {
		format("# %d %f\n", n, sc);
	}
	// "%s\t": an input line.
	void line(const char *s) {
		buf_.append(s);
		buf_.push_back('\t');
	}
	// "%s": a label.
	void label(const char *s) {
		buf_.append(s);
	}
	// "\t%s" then "/%f": the label again and its position score.
	void score(const char *s, double psc) {
		buf_.push_back('\t');
		buf_.append(s);
		format("/%f", psc);
	}
	// "\t%s:%.6f": a label and its marginal probability.
	void marginal(const char *s, double p) {
		format("\t%s:%.6f", s, p);
	}
	// A line of one of the additions (--prob, --explain, constraints).
	void put(const char *fmt, ...) __attribute__((format(printf, 2, 3))) {
		va_list args;
		va_start(args, fmt);
		vformat(fmt, args);
		va_end(args);
	}
	// "\n".
	void endline() {
		buf_.push_back('\n');
	}
	void spill() {}
	void flush() {}

	void format(const char *fmt, ...) __attribute__((format(printf, 2, 3))) {
		va_list args;
		va_start(args, fmt);
		vformat(fmt, args);
		va_end(args);
	}
	void vformat(const char *fmt, va_list args) {
		char small[64];
		va_list again;
		va_copy(again, args);
		const int n = vsnprintf(small, sizeof(small), fmt, args);
		if (n < 0 || (size_t)n < sizeof(small)) {
			if (n > 0)
				buf_.append(small, (size_t)n);
			va_end(again);
			return;
		}
		// A number of some hundred digits: formatted again in place.
		const size_t at = buf_.size();
		buf_.resize(at + (size_t)n + 1);
		vsnprintf(buf_.data() + at, (size_t)n + 1, fmt, again);
		va_end(again);
		buf_.resize(at + (size_t)n);
	}

private:
	std::string &buf_;
};

// The labelled text. Each method writes one piece: through the channel's print callback,
// one call per piece, or, on a channel over a standard stream, into a buffer of the same
// bytes (LabelText's) that goes to the stream at the end of each sequence.
class LabelWriter {
public:
	explicit LabelWriter(iol_t *iol)
	    : print_(iol->print_cb), out_(iol->out), file_(iol_outstream(iol)), text_(buf_) {}
	~LabelWriter() {
		// What an error leaves is whole sequences only: give them to the stream as the
		// callback would have.
		flush();
	}
	LabelWriter(const LabelWriter &) = delete;
	LabelWriter &operator=(const LabelWriter &) = delete;

	void head(int n, double sc) {
		if (file_ == nullptr)
			print_(out_, "# %d %f\n", n, sc);
		else
			text_.head(n, sc);
	}
	void line(const char *s) {
		if (file_ == nullptr)
			print_(out_, "%s\t", s);
		else
			text_.line(s);
	}
	void label(const char *s) {
		if (file_ == nullptr)
			print_(out_, "%s", s);
		else
			text_.label(s);
	}
	void score(const char *s, double psc) {
		if (file_ == nullptr) {
			print_(out_, "\t%s", s);
			print_(out_, "/%f", psc);
		} else {
			text_.score(s, psc);
		}
	}
	void marginal(const char *s, double p) {
		if (file_ == nullptr)
			print_(out_, "\t%s:%.6f", s, p);
		else
			text_.marginal(s, p);
	}
	// A line of one of the additions, formatted as one piece.
	void put(const char *fmt, ...) __attribute__((format(printf, 2, 3))) {
		va_list args;
		va_start(args, fmt);
		text_.vformat(fmt, args);
		va_end(args);
		if (file_ == nullptr) {
			print_(out_, "%s", buf_.c_str());
			buf_.clear();
		}
	}
	void endline() {
		if (file_ == nullptr)
			print_(out_, "\n");
		else
			text_.endline();
	}
	// Hands the buffered text to the stream, whose own buffering then decides when it
	// is written (a line at a time on a terminal, as before).
	void flush() {
		if (file_ != nullptr && !buf_.empty()) {
			fwrite(buf_.data(), 1, buf_.size(), file_);
			buf_.clear();
		}
	}

	// Between paths: a long n-best list goes out in pieces rather than held whole.
	void spill() {
		if (buf_.size() >= (size_t)1 << 16)
			flush();
	}

	// A whole sequence formatted by LabelText: to the stream, or in one piece to the
	// callback.
	void whole(const std::string &text) {
		if (file_ != nullptr)
			fwrite(text.data(), 1, text.size(), file_);
		else if (!text.empty())
			print_(out_, "%s", text.c_str());
	}

private:
	print_cb_t print_;
	void *out_;
	FILE *file_;
	std::string buf_;
	LabelText text_;
};

// Ratios with nothing counted are NaN; print them as "nan" whatever the sign bit
// the division left (the compiler may not clear it through fabs of a quotient it
// believes non-negative).
double shown(double x) {
	return isnan(x) ? std::numeric_limits<double>::quiet_NaN() : x;
}

// Check mode's figures: each sequence's best path against the references in the last
// column of its lines, through the evaluation module.
class LabelStats {
public:
	explicit LabelStats(const mdl_t *mdl) : opt_(mdl->opt) {
		evl_.reset(evl_new(mdl_labels(mdl).data(), mdl->nlbl));
		attrs_ = mdl->reader->attrs;
		std::vector<const char *> ign(opt_->nignore);
		ign.resize(opt_list(opt_, "--ignore", ign.data(), opt_->nignore));
		for (const char *name : ign)
			if (!evl_ignore(evl_.get(), name))
				fatal("--ignore: '%s' is neither a label of the model nor a chunk type", name);
	}

	// Scores the sequence of s, whose paths are N wide.
	void add(const LabelSlot &s, const raw_t *raw, uint32_t N) {
		const uint64_t T = s.T;
		ref_.resize(T);
		// Sized first: growing it later would move the texts ref_ points into.
		if (names_.size() < T)
			names_.resize(T);
		for (uint64_t t = 0; t < T; t++)
			ref_[t] = attrs_ ? first_field(raw->lines[t], t) : last_token(raw->lines[t], t);
		evl_add(evl_.get(), (uint32_t)T, ref_.data(), s.rid.data(), s.out.data(), N);
	}
	// "\t%5.2f%%/%5.2f%%": the token and sequence error so far, for the progress line.
	void progress() const {
		info("\t%5.2f%%/%5.2f%%", shown(100.0 * evl_->terr / evl_->tcnt),
		     shown(100.0 * evl_->serr / evl_->scnt));
	}
	// A sequence no labelling of which keeps the constraints: not scored.
	void skipped() {
		nopath_++;
	}
	void report() const {
		if (evl_->scnt == 0 && nopath_ != 0)
			fatal("no sequence of the input has a labelling that keeps the constraints: "
			      "nothing to score");
		evl_report(evl_.get());
		evl_report_counts(evl_.get());
		if (opt_->confusion)
			evl_report_confusion(evl_.get());
	}

private:
	// The last white-space separated token of a line, the reference the reader takes;
	// kept in names_[t] (which holds T entries) until the sequence is scored.
	const char *last_token(const char *line, uint64_t t) {
		const char *end = line + strlen(line);
		while (end > line && is_space((unsigned char)end[-1]))
			end--;
		const char *beg = end;
		while (beg > line && !is_space((unsigned char)beg[-1]))
			beg--;
		if (beg == end)
			return nullptr;
		names_[t].assign(beg, end);
		return names_[t].c_str();
	}
	// The label field of an attribute line, up to its first tab.
	const char *first_field(const char *line, uint64_t t) {
		size_t n = strcspn(line, "\t\r\n");
		if (n == 0)
			return nullptr;
		names_[t].assign(line, n);
		return names_[t].c_str();
	}
	static bool is_space(unsigned char c) {
		return c == ' ' || (c >= '\t' && c <= '\r');
	}

	const opt_t *opt_;
	evl_ptr evl_;
	std::vector<const char *> ref_; // [t] reference texts of the sequence being scored
	std::vector<std::string> names_;
	bool attrs_ = false; // references in the first field of attribute lines
	uint64_t nopath_ = 0; // sequences without a labelling that keeps the constraints
};

// Sequences are read and written on the calling thread, in input order. With -t W, W
// workers take them from a ring of slots and do the rest: splitting, patterns, decoding
// and the output text; the caller reads ahead into free slots and writes the slots done
// in order, so what comes out does not depend on W.
struct Labeler {
	mdl_t *mdl;
	const opt_t *opt;
	rdr_t *rdr;
	iol_t *iol;
	uint32_t N;
	LabelWriter writer;
	std::unique_ptr<LabelStats> stats; // with --check
	cst_ptr cst;                       // with --constrain
	uint64_t scnt = 0;

	Labeler(mdl_t *m, iol_t *io)
	    : mdl(m), opt(m->opt), rdr(m->reader), iol(io), N(m->opt->nbest), writer(io) {
		if (opt->check)
			stats = std::make_unique<LabelStats>(mdl);
		if (opt->constrain != nullptr) {
			cst.reset(cst_new(opt->constrain, mdl_labels(mdl).data(), mdl->nlbl));
		}
	}

	// How many paths of a sequence have marginals of their own: N for a memm's without
	// constraints, which are given each path's previous labels, else 1.
	uint64_t margpaths() const {
		return mdl->type == 1 && !cst ? N : 1;
	}

	// raw2seq, decoding and marginals of the slot's sequence; on a worker, thread-safe.
	void decode(LabelSlot &s) {
		try {
			decode_scored(s);
		} catch (const sct_nonfinite &) {
			// Told at the sequence, the scores are not per token.
			const tarvik_error err("a label score is not a finite number: attribute values too "
			                       "large for the model",
			                       false);
			if (s.from.name.empty())
				throw err;
			fatal_rethrow_at(err, s.from.name.c_str(), s.from.first, nullptr);
		}
	}

	void decode_scored(LabelSlot &s) {
		if (s.from.raw != nullptr)
			rdr_origin_set(s.from);
		seq_t *seq = rdr_raw2seq(rdr, s.raw, opt->check || opt->force);
		seq_ptr hold(seq);
		const uint64_t T = seq->len, Y = mdl->nlbl;
		const uint64_t TN = xmul(T, N);
		// Fail before touching anything when the request cannot be met.
		xneed(xadd(xadd(xmul(TN, sizeof(uint32_t) + sizeof(double)), xmul(N, sizeof(double))),
		           tag_workbytes(T, Y, N)));
		s.T = seq->len;
		s.out.resize(TN);
		// Scores are asked for only when they are written: without them the best path
		// of plain scores needs no table.
		double *sc = nullptr, *psc = nullptr;
		if (opt->outsc) {
			s.psc.resize(TN);
			s.scs.resize(N);
			sc = s.scs.data();
			psc = s.psc.data();
		}
		s.npath = N;
		if (cst && N == 1)
			s.npath = tag_cviterbi(mdl, cst.get(), seq, s.out.data(), sc, psc) ? 1 : 0;
		else if (cst)
			s.npath = tag_cnbviterbi(mdl, cst.get(), seq, N, s.out.data(), sc, psc);
		else if (N == 1)
			tag_viterbi(mdl, seq, s.out.data(), sc, psc);
		else
			tag_nbviterbi(mdl, seq, N, s.out.data(), sc, psc);
		if (opt->marginals) {
			// A memm's are given the previous label of each path; the others, and those
			// under constraints, are the same for every path.
			const uint64_t P = margpaths();
			s.marg.resize(xmul(xmul(P, T), Y));
			if (cst) {
				if (s.npath != 0)
					tag_cmarginals(mdl, cst.get(), seq, s.marg.data());
			} else {
				for (uint64_t p = 0; p < P; p++) {
					const uint32_t *path = s.out.data();
					if (N != 1) {
						s.path.resize(T);
						for (uint64_t t = 0; t < T; t++)
							s.path[t] = s.out[t * N + p];
						path = s.path.data();
					}
					tag_marginals(mdl, seq, path, s.marg.data() + p * T * Y);
				}
			}
		}
		if (opt->prob) {
			s.prob.resize(N);
			s.logz = tag_logz(mdl, cst.get(), seq, s.out.data(), N, s.prob.data());
		}
		// Scores each finite may still overflow the sums made of them.
		if (s.npath != 0) {
			bool finite = true;
			auto check = [&](const double *v, uint64_t n) {
				for (uint64_t i = 0; i < n; i++)
					finite &= std::isfinite(v[i]);
			};
			if (opt->outsc) {
				check(s.scs.data(), s.npath);
				for (uint64_t t = 0; t < T; t++)
					check(s.psc.data() + t * N, s.npath);
			}
			if (opt->marginals)
				check(s.marg.data(), s.marg.size());
			if (opt->prob) {
				check(s.prob.data(), s.npath);
				check(&s.logz, 1);
			}
			if (!finite)
				sct_overflow();
		}
		if (opt->explain != 0) {
			s.expl.clear();
			s.exend.clear();
			for (uint64_t n = 0; n < s.npath; n++)
				for (uint64_t t = 0; t < T; t++) {
					const uint32_t yp = t > 0 ? s.out[(t - 1) * N + n] : 0;
					const size_t at = s.expl.size();
					s.expl.resize(at + seq->pos[t].ucnt + seq->pos[t].bcnt);
					s.expl.resize(at + tag_explain(mdl, seq, (uint32_t)t, yp, s.out[t * N + n],
					                               opt->explain, s.expl.data() + at));
					s.exend.push_back(s.expl.size());
				}
		}
		if (opt->check) {
			s.rid.resize(T);
			for (uint64_t t = 0; t < T; t++)
				s.rid[t] = seq->pos[t].lbl;
		}
	}

	// The N paths of the slot's sequence, each closed by a blank line.
	template <class Out> void write(const LabelSlot &s, const raw_t *raw, Out &writer) {
		const qrk_t *lbls = rdr->lbl;
		const uint64_t T = s.T, Y = mdl->nlbl;
		if (s.npath == 0) {
			writer.put("# no labelling keeps the constraints\n");
			writer.endline();
		}
		for (uint64_t n = 0; n < s.npath; n++) {
			const double *marg =
			    opt->marginals ? s.marg.data() + (margpaths() == 1 ? 0 : n) * T * Y : nullptr;
			if (opt->outsc)
				writer.head((int)n, s.scs[n]);
			if (opt->prob)
				writer.put("# prob %.15g  logZ %.15g\n", s.prob[n], s.logz);
			for (uint64_t t = 0; t < T; t++) {
				const char *name = qrk_id2str(lbls, s.out[t * N + n]);
				if (!opt->label)
					writer.line(raw->lines[t]);
				writer.label(name);
				if (opt->outsc)
					writer.score(name, s.psc[t * N + n]);
				if (opt->marginals)
					for (uint64_t y = 0; y < Y; y++)
						writer.marginal(qrk_id2str(lbls, y), marg[t * Y + y]);
				writer.endline();
				if (opt->explain != 0)
					explain(s, n, t, writer);
			}
			writer.endline();
			writer.spill();
		}
		writer.flush();
	}

	// The lines of --explain for path n at position t: "#\tOBS\tWEIGHT" for an observation
	// of the label, "#\tOBS\tPREV>LABEL\tWEIGHT" for one of the transition taken.
	template <class Out>
	void explain(const LabelSlot &s, uint64_t n, uint64_t t, Out &writer) {
		const qrk_t *lbls = rdr->lbl;
		const size_t i = n * s.T + t;
		for (size_t k = i == 0 ? 0 : s.exend[i - 1]; k < s.exend[i]; k++) {
			const tag_contrib_t &c = s.expl[k];
			const char *obs = qrk_id2str(rdr->obs, c.obs);
			if (!c.bigram) {
				writer.put("#\t%s\t%f\n", obs, c.w);
				continue;
			}
			writer.put("#\t%s\t%s>%s\t%f\n", obs, qrk_id2str(lbls, s.out[(t - 1) * N + n]),
			           qrk_id2str(lbls, s.out[t * N + n]), c.w);
		}
	}

	// Scores the slot's sequence and counts it.
	void done(const LabelSlot &s, const raw_t *raw) {
		if (s.npath == 0) {
			warning("sequence %llu: no labelling keeps the constraints",
			        (unsigned long long)scnt + 1);
			if (stats)
				stats->skipped();
		} else if (stats) {
			stats->add(s, raw, N);
		}
		scnt++;
		if (scnt % 1000 == 0) {
			info("%10llu sequences labeled", (unsigned long long)scnt);
			if (stats)
				stats->progress();
			info("\n");
		}
	}

	// Reads the next sequence into the slot; false at end of input.
	bool read(LabelSlot &s) {
		uint64_t first;
		if (!rdr_readlines(iol, rdr->autouni, s.lines, s.off, &first))
			return false;
		// raw_t ends in a flexible array of line pointers: a vector of pointers gives
		// storage of the right alignment for both.
		const uint64_t T = s.off.size();
		s.rawbuf.resize(xadd(sizeof(raw_t) / sizeof(char *) + 1, T));
		raw_t *raw = reinterpret_cast<raw_t *>(s.rawbuf.data());
		raw->len = (uint32_t)T;
		for (uint64_t t = 0; t < T; t++)
			raw->lines[t] = s.lines.data() + s.off[t];
		s.raw = raw;
		s.from.raw = raw;
		s.from.first = first;
		if (iol->name == nullptr)
			s.from.name.clear();
		else if (s.from.name != iol->name)
			s.from.name = iol->name;
		return true;
	}

	void serial() {
		LabelSlot s;
		while (read(s)) {
			decode(s);
			write(s, s.raw, writer);
			done(s, s.raw);
		}
	}

	// On a worker: everything the sequence needs but its reading and writing.
	void process(LabelSlot &s) {
		try {
			decode(s);
			s.text.clear();
			LabelText text(s.text);
			write(s, s.raw, text);
		} catch (...) {
			s.err = std::current_exception();
		}
	}

	// The ring of slots shared with the workers. Sequence i lives in slot i % size; the
	// caller reads sequences up to `size` ahead of the next one it writes.
	struct Ring {
		std::vector<LabelSlot> slot;
		std::vector<uint64_t> fin;   // [i % size]: i + 1 once sequence i is processed
		std::mutex lock;
		std::condition_variable work; // workers wait for sequences
		std::condition_variable ready; // the caller waits for the next one to write
		uint64_t avail = 0;          // sequences handed to the workers
		uint64_t taken = 0;          // sequences taken by a worker
		uint32_t idle = 0;           // workers waiting for work
		bool waiting = false;        // the caller waits on ready
		bool stop = false;
		bool failed = false;         // the workers could not be started
	};

	// A worker: takes up to jobsize sequences at a time until told to stop.
	static void worker(job_t *, uint32_t, uint32_t, void *ud) {
		// Scores are formatted here, on the worker's thread.
		c_locale cloc;
		auto *ctx = static_cast<std::pair<Labeler *, Ring *> *>(ud);
		Labeler *lab = ctx->first;
		Ring &r = *ctx->second;
		const uint64_t size = r.slot.size(), J = lab->opt->jobsize;
		std::unique_lock<std::mutex> hold(r.lock);
		for (;;) {
			while (!r.stop && r.taken == r.avail) {
				r.idle++;
				r.work.wait(hold);
				r.idle--;
			}
			if (r.stop)
				return;
			const uint64_t from = r.taken, n = std::min(J, r.avail - r.taken);
			r.taken += n;
			hold.unlock();
			for (uint64_t i = from; i < from + n; i++)
				lab->process(r.slot[i % size]);
			hold.lock();
			for (uint64_t i = from; i < from + n; i++)
				r.fin[i % size] = i + 1;
			if (r.waiting)
				r.ready.notify_one();
		}
	}

	void threaded() {
		const uint32_t W = opt->nthread;
		const uint64_t J = opt->jobsize;
		// Enough slots for a few batches per worker ahead of the one being written.
		const uint64_t size = std::min<uint64_t>(xmul(xmul(J, W), 8), 1u << 16);
		Ring r;
		r.slot.resize(size);
		r.fin.assign(size, 0);
		std::pair<Labeler *, Ring *> ctx{this, &r};
		std::vector<void *> ud(W, &ctx);
		std::exception_ptr perr;
		std::thread pool([&] {
			try {
				mth_spawn(worker, W, ud.data(), 0, 1);
			} catch (...) {
				perr = std::current_exception();
				std::lock_guard<std::mutex> hold(r.lock);
				r.failed = true;
				r.ready.notify_one();
			}
		});
		auto finish = [&] {
			{
				std::lock_guard<std::mutex> hold(r.lock);
				r.stop = true;
			}
			r.work.notify_all();
			pool.join();
		};
		// Hands the sequences read so far to the workers.
		auto hand = [&](uint64_t nread) {
			std::lock_guard<std::mutex> hold(r.lock);
			r.avail = nread;
			if (r.idle > 0)
				r.work.notify_all();
		};
		uint64_t nread = 0, nwritten = 0;
		bool end = false;
		try {
			for (;;) {
				while (!end && nread - nwritten < size) {
					if (!read(r.slot[nread % size])) {
						end = true;
						break;
					}
					nread++;
					if (nread % J == 0)
						hand(nread);
				}
				hand(nread);
				if (nwritten == nread)
					break;
				// The next sequence to write, and those done after it.
				uint64_t upto;
				{
					std::unique_lock<std::mutex> hold(r.lock);
					r.waiting = true;
					r.ready.wait(hold, [&] {
						return r.failed || r.fin[nwritten % size] == nwritten + 1;
					});
					r.waiting = false;
					if (r.failed)
						break;
					upto = nwritten + 1;
					while (upto < nread && r.fin[upto % size] == upto + 1)
						upto++;
				}
				for (; nwritten < upto; nwritten++) {
					LabelSlot &s = r.slot[nwritten % size];
					if (s.err)
						std::rethrow_exception(std::exchange(s.err, nullptr));
					writer.whole(s.text);
					done(s, s.raw);
				}
			}
		} catch (...) {
			finish();
			throw;
		}
		finish();
		if (perr)
			std::rethrow_exception(perr);
	}
};

} // namespace

extern "C" {

void tag_label(mdl_t *mdl, iol_t *iol) {
	// Also for a host's print_cb, which formats scores on this thread.
	c_locale cloc;
	Labeler lab(mdl, iol);
	// Sequences typed at a terminal are labelled as each one ends, as on one thread:
	// reading ahead would first wait for the next one.
	FILE *in = iol_instream(iol);
	if (mdl->opt->nthread <= 1 || (in != nullptr && isatty(fileno(in))))
		lab.serial();
	else
		lab.threaded();
	if (lab.stats)
		lab.stats->report();
}

void dolabel(mdl_t *mdl, iol_t *iol) {
	info("* Load model\n");
	mdl->reader->attrs = mdl->opt->attributes;
	mdl_loadtag(mdl);
	info("* Label sequences\n");
	tag_label(mdl, iol);
}

} // extern "C"
