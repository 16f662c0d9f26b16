// RPROP state file (type 3), restored by trn_rprop; the variant comes from
// the last byte so that every kind of xp vector is read.
#include "fuzz_state.h"
#include "trainrun.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
	opt_t opt = opt_defaults;
	opt.maxiter = 2;
	const uint8_t v = size > 0 ? data[size - 1] : 0;
	static const char *const algos[] = {"rprop", "rprop+", "rprop-", "rprop-"};
	opt.algo = algos[v & 3];
	opt.rprop.cutoff = v & 4;
	opt.rho1 = v & 8 ? 0.0 : 0.5;
	fz::state_target(trn_rprop, opt, data, size);
	return 0;
}
