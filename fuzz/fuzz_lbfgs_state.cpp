// L-BFGS state file (type 0), restored by trn_lbfgs with a history of 2.
#include "fuzz_state.h"
#include "trainrun.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
	opt_t opt = opt_defaults;
	opt.maxiter = 2;
	opt.lbfgs.histsz = 2;
	opt.lbfgs.maxls = 4;
	opt.rho1 = size > 0 && (data[size - 1] & 1) ? 0.0 : 0.5;
	fz::state_target(trn_lbfgs, opt, data, size);
	return 0;
}
