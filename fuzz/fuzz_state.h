// Shared by the two optimizer state targets: a tiny CRF trained for a couple
// of iterations from the fuzzed state file; the state it saves must restore.
#pragma once

#include "fuzz_common.h"
#include "progress.h"
#include "quark.h"

namespace fz {

// The model, with its training data in `train`.
inline mdl_t *tiny_model(const opt_t *opt, dat_ptr &train) {
	static const char *const data = "u:a b A\nu:b b B\n\nu:a *:c b A\nu:c b B\nu:b A\n";
	mdl_ptr mdl(mdl_new(rdr_new(nullptr, false)));
	mdl->opt = opt;
	mdl->type = 2;
	Input in(data);
	train.reset(rdr_readdat(mdl->reader, in.iol, true));
	mdl_sync(mdl.get());
	return mdl.release();
}

// Trains a fresh tiny model restoring `rstate` and saving `sstate`.
inline void train_once(void (*trainer)(mdl_t *, uit_run_t *), opt_t opt, const char *rstate,
                       const char *sstate) {
	opt.rstate = rstate;
	opt.sstate = sstate;
	dat_ptr train;
	mdl_ptr mdl(tiny_model(&opt, train));
	uit_run_t run{};
	run.train = train.get();
	uit_setup(mdl.get(), &run);
	try {
		trainer(mdl.get(), &run);
	} catch (...) {
		uit_cleanup(mdl.get(), &run);
		throw;
	}
	uit_cleanup(mdl.get(), &run);
	// The state is put in place after the model, which this harness does not write.
	if (!iol_placedeferred())
		bug("the saved state could not be put in place");
}

// The fuzzed state file is restored; when that works, the state saved at
// the end must restore too. Training on from it may still run off: a state
// can hold finite weights far too large for the scores.
inline void state_target(void (*trainer)(mdl_t *, uit_run_t *), const opt_t &opt,
                         const uint8_t *data, size_t size) {
	static TmpFile in, out;
	in.write(data, size);
	try {
		train_once(trainer, opt, in.path.c_str(), out.path.c_str());
	} catch (const tarvik_error &) {
		return;
	}
	try {
		train_once(trainer, opt, out.path.c_str(), nullptr);
	} catch (const tarvik_error &e) {
		if (e.text.rfind("training diverged: ", 0) == 0)
			return;
		fprintf(stderr, "%s\n", e.what());
		bug("a saved state does not restore");
	}
}

} // namespace fz
