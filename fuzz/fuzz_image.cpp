// Model image loader. Input: a model image (the seeds are images of small models). It is
// loaded as it is, then again with its checksums set to its content, so that the checks
// behind them are reached too. An image that loads must label, dump and save as text.
#include "fuzz_common.h"
#include "image.h"
#include "label.h"
#include "tarvik.h"

namespace {

const char *const sample = "a b c d\ne f g h\n\ni j k l\n";

// A model over the file at path, not loaded yet.
mdl_t *model_of(const std::string &path, FILE *file, const opt_t *opt) {
	fz::mdl_ptr mdl(mdl_new(rdr_new(iol_new(file, nullptr), false)));
	mdl->opt = opt;
	iol_setname(mdl->reader->iol, path.c_str());
	return mdl.release();
}

// Loads the image in path for labelling, then labels and saves it; then dumps it.
void exercise(const std::string &path) {
	opt_t opt = opt_defaults;
	file_ptr file(fopen(path.c_str(), "r"));
	if (file == nullptr)
		abort();
	fz::mdl_ptr mdl(model_of(path, file.get(), &opt));
	mdl_loadtag(mdl.get());
	for (int round = 0; round < 3; round++) {
		opt_t lopt = opt_defaults;
		lopt.check = round == 1;
		lopt.outsc = round != 0;
		lopt.nbest = round == 2 ? 3 : 1;
		lopt.marginals = round == 2;
		fz::label_text(mdl.get(), &lopt, sample);
	}
	mdl->opt = &opt;
	fz::Output text;
	mdl_save(mdl.get(), text.iol);
	file_ptr again(fopen(path.c_str(), "r"));
	if (again == nullptr)
		abort();
	fz::mdl_ptr dm(model_of(path, again.get(), &opt));
	fz::Output dump;
	dodump(dm.get(), dump.iol);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
	static fz::TmpFile tmp;
	std::string bytes(reinterpret_cast<const char *>(data), size);
	for (int sealed = 0; sealed < 2; sealed++) {
		if (sealed == 1)
			img_reseal(bytes.data(), bytes.size());
		tmp.write(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
		try {
			exercise(tmp.path);
		} catch (const tarvik_error &) {
		}
	}
	return 0;
}
