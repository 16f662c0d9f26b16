// Model loader. Input: a model file, optionally followed by a line "%%" and
// data to label (a few fixed lines otherwise). A model that loads must save
// and load again to the same file, dump, and label the data.
#include "decoder.h"
#include "fuzz_common.h"
#include "label.h"
#include "tarvik.h"

namespace {

const char *const sample = "a b c d\ne f g h\n\ni j k l\n";

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
	std::string text(reinterpret_cast<const char *>(data), size), sdata = sample;
	const size_t sep = text.find("\n%%\n");
	if (sep != std::string::npos) {
		sdata = text.substr(sep + 4);
		text.resize(sep + 1);
	}
	opt_t opt = opt_defaults;
	try {
		fz::Input in(text);
		fz::mdl_ptr mdl(fz::load_model(in, &opt));
		fz::mdl_ptr copy(fz::roundtrip(mdl.get(), &opt));
		// Dump mode reads the model from its own data channel.
		{
			fz::Input din(text);
			fz::Output dout;
			fz::mdl_ptr dm(mdl_new(rdr_new(din.release(), false)));
			dm->opt = &opt;
			dodump(dm.get(), dout.iol);
		}
		opt_t lopt = opt_defaults;
		fz::label_text(mdl.get(), &lopt, sdata);
		lopt.check = true;
		lopt.outsc = true;
		fz::label_text(mdl.get(), &lopt, sdata);
		lopt.check = false;
		lopt.nbest = 3;
		lopt.lblpost = true;
		fz::label_text(mdl.get(), &lopt, sdata);
		lopt.nbest = 1;
		lopt.force = true;
		fz::label_text(mdl.get(), &lopt, sdata);
	} catch (const tarvik_error &) {
	}
	return 0;
}
