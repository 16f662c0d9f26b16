// Patch reader of update mode. Input: one flag byte (bit 0: compact), then
// the patch, applied to a fixed model holding unigram, bigram and combined
// observations. The saved result must load and save again unchanged.
#include "fuzz_common.h"
#include "tarvik.h"

namespace {

const char *const model_text = "#mdl#2#3\n"
                               "#rdr#1/0/0\n"
                               "9:u:%x[0,0],\n"
                               "#qrk#3\n"
                               "1:A,\n"
                               "1:B,\n"
                               "1:C,\n"
                               "#qrk#4\n"
                               "3:u:x,\n"
                               "1:b,\n"
                               "3:*:y,\n"
                               "5:u:a:b,\n"
                               "0=0x1p+0\n"
                               "4=-0x1.8p-1\n"
                               "10=0x1p-2\n";

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
	if (size < 1)
		return 0;
	opt_t opt = opt_defaults;
	opt.mode = 3;
	opt.compact = data[0] & 1;
	try {
		fz::Input min(model_text);
		fz::mdl_ptr mdl(mdl_new(rdr_new(min.release(), false)));
		mdl->opt = &opt;
		fz::Input patch(std::string(reinterpret_cast<const char *>(data) + 1, size - 1));
		fz::Output out;
		patch.iol->print_cb = out.iol->print_cb;
		patch.iol->out = out.iol->out;
		doupdt(mdl.get(), patch.iol);
		opt_t lopt = opt_defaults;
		fz::Input back(out.text);
		fz::mdl_ptr copy(fz::load_model(back, &lopt));
		fz::Output again;
		mdl_save(copy.get(), again.iol);
		if (again.text != out.text)
			fz::bug("updated model does not load back to the same file");
	} catch (const tarvik_error &) {
	}
	return 0;
}
