// Progress line, stopping window and interrupt handling, with a clock the test sets.
#include <gtest/gtest.h>
#include <math.h>
#include <signal.h>
#include <sys/time.h>
#include <time.h>

#include <string>
#include <thread>
#include <vector>

#include "model.h"
#include "progress.h"
#include "quark.h"
#include "reader.h"
#include "testutil.h"

namespace {

bool fake_clock = false;
struct timeval fake_now;

void set_clock(time_t sec, suseconds_t usec) {
	fake_clock = true;
	fake_now.tv_sec = sec;
	fake_now.tv_usec = usec;
}

} // namespace

// The toolkit reads the time of day through the dynamic linker, so this definition stands in
// for the system's one while a test holds the clock.
extern "C" int gettimeofday(struct timeval *__restrict tv, void *__restrict) noexcept {
	if (fake_clock) {
		*tv = fake_now;
		return 0;
	}
	struct timespec ts;
	clock_gettime(CLOCK_REALTIME, &ts);
	tv->tv_sec = ts.tv_sec;
	tv->tv_usec = ts.tv_nsec / 1000;
	return 0;
}

namespace {

// A CRF over 25 words and the labels A and B with a single unigram pattern: 50 weights. The
// word "a" is decoded as A; development sets of "a" tokens then give chosen error rates.
struct Trainer {
	opt_t opt = opt_defaults;
	mdl_t *mdl = nullptr;
	std::vector<dat_t *> sets;
	uit_run_t run{};
	// The run the reports go to.
	uit_run_t *cur = &run;

	Trainer() {
		opt.stopwin = 0;
		rdr_t *rdr = rdr_new(nullptr, false);
		iol_t *pat = testutil::input_iol("u:w=%x[0,0]\n");
		rdr_loadpat(rdr, pat);
		iol_free(pat);
		mdl = mdl_new(rdr);
		mdl->opt = &opt;
		mdl->type = 2;
		std::string train = "a A\nb B\n";
		for (int i = 1; i <= 23; i++)
			train += "w" + std::to_string(i) + " A\n";
		iol_t *iol = testutil::input_iol(train);
		run.train = rdr_readdat(rdr, iol, true);
		sets.push_back(run.train);
		iol_free(iol);
		qrk_lock(rdr->lbl, true);
		qrk_lock(rdr->obs, true);
		mdl_sync(mdl);
	}
	~Trainer() {
		for (dat_t *d : sets)
			rdr_freedat(d);
		mdl_free(mdl);
	}
	// Every weight non-zero, with A winning for "a".
	void weights() {
		for (uint64_t f = 0; f < mdl->nftr; f++)
			mdl->theta[f] = 0.5;
		mdl->theta[mdl->uoff[qrk_str2id(mdl->reader->obs, "u:w=a")]] = 1.0;
	}
	// Sequences of "a" tokens; the first sequence holds all the wrongly labelled ones.
	dat_t *devel(std::vector<uint32_t> lens, uint32_t nerr, const char *bad = "B") {
		std::string text;
		for (size_t s = 0; s < lens.size(); s++) {
			for (uint32_t t = 0; t < lens[s]; t++)
				text += std::string("a ") + (s == 0 && t < nerr ? bad : "A") + "\n";
			text += "\n";
		}
		iol_t *iol = testutil::input_iol(text);
		dat_t *d = rdr_readdat(mdl->reader, iol, true);
		iol_free(iol);
		sets.push_back(d);
		return d;
	}
	// One report at the given time, returning its line and whether to go on.
	bool report(uint32_t it, double obj, dat_t *dev, std::string *line = nullptr,
	            time_t sec = 2000, suseconds_t usec = 0) {
		cur->devel = dev;
		set_clock(sec, usec);
		testing::internal::CaptureStderr();
		bool res;
		try {
			res = uit_progress(mdl, cur, it, obj);
		} catch (...) {
			const std::string out = testing::internal::GetCapturedStderr();
			if (!out.empty())
				ADD_FAILURE() << "printed before its error: " << out;
			throw;
		}
		const std::string out = testing::internal::GetCapturedStderr();
		if (line)
			*line = out;
		return res;
	}
};

class Progress : public ::testing::Test {
      protected:
	void TearDown() override {
		fake_clock = false;
	}
};

TEST_F(Progress, LineWithObjective) {
	Trainer r;
	r.weights();
	dat_t *dev = r.devel({8, 7, 7, 7}, 1);
	set_clock(1000, 0);
	uit_setup(r.mdl, &r.run);
	std::string line;
	EXPECT_TRUE(r.report(1, 2.5, dev, &line, 1001, 250000));
	EXPECT_EQ(line,
	          "  [   1] obj=2.50       act=50       err= 3.45%/25.00% time=1.25s/1.25s\n");
	EXPECT_EQ(r.run.total, 1.25);
	uit_cleanup(r.mdl, &r.run);
}

// No objective (negative or NaN), no active weight, every position wrong (its label is unknown
// to the model), and a total carried over from earlier.
TEST_F(Progress, LineWithoutObjective) {
	Trainer r;
	dat_t *dev = r.devel({5}, 5, "Z");
	set_clock(1000, 0);
	uit_setup(r.mdl, &r.run);
	r.run.total = 9.25;
	std::string line;
	r.report(12, -1.0, dev, &line, 1000, 500000);
	EXPECT_EQ(line, "  [  12] obj=NA act=0        err=100.00%/100.00% time=0.50s/9.75s\n");
	uit_cleanup(r.mdl, &r.run);
}

// An objective that is not finite means weights that ran off: an error, and no line.
TEST_F(Progress, NonFiniteObjectiveEndsTraining) {
	for (double obj : {NAN, INFINITY, -INFINITY}) {
		SCOPED_TRACE(obj);
		Trainer r;
		dat_t *dev = r.devel({5}, 5, "Z");
		uit_setup(r.mdl, &r.run);
		try {
			r.report(13, obj, dev);
			ADD_FAILURE() << "reported";
		} catch (const tarvik_error &e) {
			EXPECT_EQ(e.text, "training diverged: the objective is not finite");
		}
		uit_cleanup(r.mdl, &r.run);
	}
}

// The hook sees each line's figures, and its answer can stop the run; the reports of another
// run, on this thread or another one, do not reach it, nor the run's own once it is unset.
TEST_F(Progress, HookSeesFiguresAndCanStop) {
	Trainer r, other;
	r.weights();
	dat_t *dev = r.devel({8, 7, 7, 7}, 1);
	dat_t *odev = other.devel({4}, 0);
	struct Seen {
		std::vector<uit_iter_t> iters;
		bool answer = true;
	} seen, oseen;
	const uit_hook_t hook = [](void *ud, const uit_iter_t *it) {
		Seen *s = static_cast<Seen *>(ud);
		s->iters.push_back(*it);
		return s->answer;
	};
	uit_sethook(&r.run, hook, &seen);
	uit_sethook(&other.run, hook, &oseen);
	set_clock(1000, 0);
	uit_setup(r.mdl, &r.run);
	uit_setup(other.mdl, &other.run);
	EXPECT_TRUE(r.report(1, 2.5, dev, nullptr, 1001, 250000));
	EXPECT_TRUE(other.report(7, 1.0, odev, nullptr, 1001, 500000));
	seen.answer = false;
	std::string line;
	EXPECT_FALSE(r.report(2, -1.0, dev, &line, 1002, 0));
	EXPECT_EQ(line, "  [   2] obj=NA act=50       err= 3.45%/25.00% time=0.75s/2.00s\n");
	std::thread([&] { other.report(8, 1.0, odev, nullptr, 1003, 0); }).join();
	uit_sethook(&r.run, nullptr, nullptr);
	EXPECT_TRUE(r.report(4, 1.0, dev));
	testing::internal::CaptureStderr();
	uit_cleanup(r.mdl, &r.run);
	uit_cleanup(other.mdl, &other.run);
	EXPECT_EQ(testing::internal::GetCapturedStderr(),
	          "* Stopped: stopped by the host\n* Stopped: maximum iterations\n");
	ASSERT_EQ(seen.iters.size(), 2u);
	const uit_iter_t &a = seen.iters[0], &b = seen.iters[1];
	EXPECT_EQ(a.it, 1u);
	EXPECT_EQ(a.obj, 2.5);
	EXPECT_EQ(a.act, 50u);
	EXPECT_DOUBLE_EQ(a.terr, 100.0 / 29);
	EXPECT_EQ(a.serr, 25.0);
	EXPECT_EQ(a.secs, 1.25);
	EXPECT_EQ(a.total, 1.25);
	EXPECT_EQ(b.it, 2u);
	EXPECT_EQ(b.obj, -1.0);
	EXPECT_EQ(b.secs, 0.75);
	EXPECT_EQ(b.total, 2.0);
	// The other run keeps its own clock.
	ASSERT_EQ(oseen.iters.size(), 2u);
	EXPECT_EQ(oseen.iters[0].it, 7u);
	EXPECT_EQ(oseen.iters[1].it, 8u);
	EXPECT_EQ(oseen.iters[1].secs, 1.5);
	EXPECT_EQ(oseen.iters[1].total, 3.0);
}

// A record that watched a run starts the next one clean: nothing of the first run's window,
// kept weights, reason, iterations or time is left.
TEST_F(Progress, SecondRunStartsClean) {
	Trainer r;
	r.weights();
	// Token error rates of 5% and 5.0125%.
	dat_t *sets[] = {r.devel({20}, 1), r.devel({200, 199}, 20)};
	r.opt.stopwin = 3;
	r.opt.stopeps = 0.02;
	r.opt.keepbest = true;
	set_clock(1000, 0);
	uit_setup(r.mdl, &r.run);
	EXPECT_TRUE(r.report(1, 1.0, sets[0], nullptr, 1004, 0));
	EXPECT_TRUE(r.report(2, 1.0, sets[1], nullptr, 1005, 0));
	uit_stopped(&r.run, "first reason");
	testing::internal::CaptureStderr();
	uit_cleanup(r.mdl, &r.run);
	EXPECT_EQ(testing::internal::GetCapturedStderr(),
	          "* Stopped: first reason\n* Kept iteration 1, of development error 5.00%\n");

	set_clock(2000, 0);
	uit_setup(r.mdl, &r.run);
	EXPECT_EQ(r.run.iters, 0u);
	std::string line;
	// With the first run's two rates still in the window, this one would stop.
	EXPECT_TRUE(r.report(1, 1.0, sets[1], &line, 2001, 0));
	EXPECT_EQ(line, "  [   1] obj=1.00       act=50       err= 5.01%/50.00% time=1.00s/1.00s\n");
	testing::internal::CaptureStderr();
	uit_cleanup(r.mdl, &r.run);
	EXPECT_EQ(testing::internal::GetCapturedStderr(),
	          "* Stopped: maximum iterations\n* Kept iteration 1, of development error 5.01%\n");
}

struct WindowCase {
	const char *name;
	uint32_t stopwin;
	double stopeps;
	std::vector<int> rates; // index into the development sets below
	std::vector<bool> want;
};

// Development sets giving token error rates of 5%, 5.0125% and 10%.
TEST_F(Progress, StoppingWindow) {
	const WindowCase cases[] = {
	    {"spread 0.0125 below 0.02 stops on the fifth",
	     5,
	     0.02,
	     {0, 1, 0, 1, 0},
	     {true, true, true, true, false}},
	    {"spread equal to stopeps goes on",
	     5,
	     5.0,
	     {0, 2, 0, 2, 0, 2},
	     {true, true, true, true, true, true}},
	    {"spread just below stopeps stops",
	     5,
	     5.0 + 1e-9,
	     {0, 2, 0, 2, 0},
	     {true, true, true, true, false}},
	    {"stopeps 0 never stops", 3, 0.0, {0, 0, 0, 0, 0}, {true, true, true, true, true}},
	    {"only the last stopwin rates count", 3, 0.02, {2, 0, 0, 0}, {true, true, true, false}},
	    {"no window", 0, 100.0, {0, 0, 0, 0}, {true, true, true, true}},
	};
	for (const WindowCase &c : cases) {
		SCOPED_TRACE(c.name);
		Trainer r;
		r.weights();
		dat_t *sets[] = {r.devel({20}, 1), r.devel({200, 199}, 20), r.devel({20}, 2)};
		r.opt.stopwin = c.stopwin;
		r.opt.stopeps = c.stopeps;
		uit_setup(r.mdl, &r.run);
		EXPECT_EQ(r.run.werr == nullptr, c.stopwin == 0);
		for (size_t i = 0; i < c.rates.size(); i++)
			EXPECT_EQ(r.report(i + 1, 1.0, sets[c.rates[i]]), c.want[i])
			    << "call " << i + 1;
		uit_cleanup(r.mdl, &r.run);
		EXPECT_EQ(r.run.werr, nullptr);
	}
}

// A raised stop request makes every later report say stop; a new run starts without one.
TEST_F(Progress, StopRequestStopsTraining) {
	Trainer r;
	r.weights();
	dat_t *dev = r.devel({4}, 0);
	uit_setup(r.mdl, &r.run);
	EXPECT_TRUE(r.report(1, 1.0, dev));
	r.run.stop = true;
	EXPECT_FALSE(r.report(2, 1.0, dev));
	EXPECT_FALSE(r.report(3, 1.0, dev));
	uit_cleanup(r.mdl, &r.run);
	uit_run_t next{};
	next.train = r.run.train;
	r.cur = &next;
	uit_setup(r.mdl, &next);
	EXPECT_TRUE(r.report(4, 1.0, dev));
	uit_cleanup(r.mdl, &next);
}

// Cleanup says why training stopped, once per run: the window with its spread, an
// interrupt, a trainer's own reason, or, when nothing said anything, the iteration limit.
TEST_F(Progress, StopReason) {
	struct Case {
		const char *name;
		std::vector<int> rates; // development sets reported, -1 for an interrupt
		const char *own;        // a trainer's own reason before cleanup, or null
		const char *why;
	};
	const Case cases[] = {
	    {"error window", {0, 1, 0, 1, 0}, nullptr, "error window (spread 0.0125 < 0.02)"},
	    {"window, then a trainer's reason", {0, 1, 0, 1, 0}, "gradient small",
	     "error window (spread 0.0125 < 0.02)"},
	    {"limit", {0, 1}, nullptr, "maximum iterations"},
	    {"trainer's reason", {0}, "line search failed", "line search failed"},
	    {"interrupt", {-1, 0}, nullptr, "interrupted by the user"},
	    {"interrupt before the window's stop", {0, 1, 0, 1, -1, 0}, nullptr,
	     "interrupted by the user"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		Trainer r;
		r.weights();
		dat_t *sets[] = {r.devel({20}, 1), r.devel({200, 199}, 20)};
		r.opt.stopwin = 5;
		r.opt.stopeps = 0.02;
		uit_setup(r.mdl, &r.run);
		std::string line;
		uint32_t it = 0;
		for (int k : c.rates) {
			if (k < 0) {
				r.run.stop = true;
				continue;
			}
			r.report(++it, 1.0, sets[k], &line);
			EXPECT_EQ(line.find("Stopped"), std::string::npos) << line;
		}
		testing::internal::CaptureStderr();
		if (c.own != nullptr)
			uit_stopped(&r.run, "%s", c.own);
		uit_cleanup(r.mdl, &r.run);
		EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string("* Stopped: ") + c.why + "\n");
	}
	// A new run starts without a reason.
	Trainer r;
	uit_setup(r.mdl, &r.run);
	testing::internal::CaptureStderr();
	uit_cleanup(r.mdl, &r.run);
	EXPECT_EQ(testing::internal::GetCapturedStderr(), "* Stopped: maximum iterations\n");
}

// The interrupt stays the host's: watching a run installs no handler, so that an interrupt
// during it takes the course the host gave it (here the default, which ends the process).
TEST_F(Progress, InterruptHandlingStaysTheHosts) {
	Trainer r;
	EXPECT_EXIT(
	    {
		    uit_setup(r.mdl, &r.run);
		    raise(SIGINT);
		    exit(0);
	    },
	    ::testing::KilledBySignal(SIGINT), "");
	struct sigaction mine = {}, during = {}, after = {};
	mine.sa_handler = [](int) {};
	sigemptyset(&mine.sa_mask);
	struct sigaction old;
	ASSERT_EQ(sigaction(SIGINT, &mine, &old), 0);
	uit_setup(r.mdl, &r.run);
	sigaction(SIGINT, nullptr, &during);
	uit_cleanup(r.mdl, &r.run);
	sigaction(SIGINT, nullptr, &after);
	sigaction(SIGINT, &old, nullptr);
	EXPECT_EQ(during.sa_handler, mine.sa_handler);
	EXPECT_EQ(after.sa_handler, mine.sa_handler);
}

} // namespace
