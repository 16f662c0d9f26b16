// Option parser. Input: arguments separated by NUL bytes or line ends (the
// program name is fixed). A request for help or the version ends the process
// by design, so those inputs are not run.
#include <vector>

#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
	std::vector<std::string> args{"tarvik"};
	std::string cur;
	for (size_t i = 0; i <= size; i++) {
		if (i == size || data[i] == '\0' || data[i] == '\n') {
			if (i < size || !cur.empty())
				args.push_back(cur);
			cur.clear();
		} else {
			cur += (char)data[i];
		}
	}
	if (args.size() > 1 && (args[1] == "-h" || args[1] == "--help" || args[1] == "--version"))
		return 0;
	std::vector<char *> argv;
	for (auto &a : args)
		argv.push_back(a.data());
	argv.push_back(nullptr);
	opt_t opt = opt_defaults;
	try {
		opt_parse((int)args.size(), argv.data(), &opt);
	} catch (const tarvik_error &) {
		return 0;
	}
	if (opt.mode < 0 || opt.mode > 3 || opt.nthread == 0 || opt.jobsize == 0 ||
	    opt.maxiter == 0 || !(opt.rho1 >= 0) || !(opt.rho2 >= 0) || opt.nbest == 0 ||
	    opt.prec < 0 || (opt.check && opt.force))
		fz::bug("accepted options outside their ranges");
	return 0;
}
