// Label constraints: a scheme or a constraint file over the labels of a small model.
// Input: one flag byte, the labels (separated by white space) up to a line holding only
// "%%", then the constraint file.
//   flag bits 0-2: bio, iob2, iob1, iobes, bilou, else the file; bit 3: memm, else crf;
//   bit 4: n-best; bit 5: scores, probabilities and marginals.
// The model has one observation per label and every transition, with fixed weights; its
// data run through the labels in order. Checks: the constrained best labelling and every
// n-best one keep the constraints, the decoders, the marginals and log Z agree on whether
// any labelling does, marginals are probabilities; label mode writes them.
#include <math.h>

#include <vector>

#include "constrain.h"
#include "decoder.h"
#include "fuzz_common.h"

namespace {

const char *const schemes[] = {"bio", "iob2", "iob1", "iobes", "bilou"};

void check_seq(mdl_t *mdl, const cst_t *cst, const seq_t *seq) {
	const uint32_t T = seq->len, Y = mdl->nlbl, N = 4;
	std::vector<uint32_t> out(T * N);
	std::vector<double> sc(N), psc(T * N), marg((uint64_t)T * Y);
	// Without scores the best labelling is found on another path than with them.
	const bool ok = tag_cviterbi(mdl, cst, seq, out.data(), nullptr, nullptr);
	if (ok && !cst_allows(cst, out.data(), T, 1))
		fz::bug("best labelling breaks the constraints");
	if (tag_cviterbi(mdl, cst, seq, out.data(), sc.data(), psc.data()) != ok)
		fz::bug("best labelling with and without scores disagree");
	if (ok && !cst_allows(cst, out.data(), T, 1))
		fz::bug("best labelling with scores breaks the constraints");
	const uint32_t n = tag_cnbviterbi(mdl, cst, seq, N, out.data(), sc.data(), psc.data());
	if (n > N || (n != 0) != ok)
		fz::bug("n-best and best disagree on an allowed labelling");
	for (uint32_t k = 0; k < n; k++)
		if (!cst_allows(cst, out.data() + k, T, N))
			fz::bug("n-best labelling breaks the constraints");
	if (tag_cmarginals(mdl, cst, seq, marg.data()) != ok)
		fz::bug("marginals and best disagree on an allowed labelling");
	if (ok) {
		for (uint32_t t = 0; t < T; t++) {
			double sum = 0.0;
			for (uint32_t y = 0; y < Y; y++) {
				const double p = marg[(uint64_t)t * Y + y];
				if (!(p >= -1e-12 && p <= 1.0 + 1e-9))
					fz::bug("marginal out of [0, 1]");
				sum += p;
			}
			if (fabs(sum - 1.0) > 1e-6)
				fz::bug("marginals do not sum to 1");
		}
	}
	const double logz = tag_logz(mdl, cst, seq, nullptr, 1, nullptr);
	if (ok != (logz > -INFINITY))
		fz::bug("log Z and best disagree on an allowed labelling");
}

void label(mdl_t *mdl, const std::string &constraint, const std::string &text, uint8_t flags) {
	opt_t lopt = opt_defaults;
	lopt.constrain = constraint.c_str();
	lopt.check = true;
	lopt.nbest = flags & 16 ? 3 : 1;
	lopt.outsc = lopt.prob = lopt.marginals = flags & 32;
	fz::label_text(mdl, &lopt, text);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
	static fz::TmpFile tmp;
	if (size < 1)
		return 0;
	const uint8_t flags = data[0];
	std::string text(reinterpret_cast<const char *>(data) + 1, size - 1), file;
	const size_t sep = text.find("\n%%\n");
	if (sep != std::string::npos) {
		file = text.substr(sep + 4);
		text.resize(sep + 1);
	}
	// The labels, each once, as the data lines "u<k> b LABEL" of one long sequence.
	std::vector<std::string> lbls;
	for (size_t i = 0; i < text.size();) {
		const size_t b = text.find_first_not_of(" \t\n\r\v\f", i);
		if (b == std::string::npos)
			break;
		size_t e = text.find_first_of(" \t\n\r\v\f", b);
		if (e == std::string::npos)
			e = text.size();
		std::string l = text.substr(b, e - b);
		bool seen = false;
		for (const auto &x : lbls)
			seen |= x == l;
		if (!seen)
			lbls.push_back(l);
		i = e;
	}
	if (lbls.empty() || lbls.size() > 64)
		return 0;
	std::string lines;
	for (size_t k = 0; k < lbls.size(); k++)
		lines += "u" + std::to_string(k) + " b " + lbls[k] + "\n";
	// And once more backwards, with a blank line between: two sequences.
	lines += "\n";
	for (size_t k = lbls.size(); k-- > 0;)
		lines += "u" + std::to_string(k) + " b " + lbls[k] + "\n";
	std::string constraint;
	if ((flags & 7) < 5) {
		constraint = schemes[flags & 7];
	} else {
		tmp.write(reinterpret_cast<const uint8_t *>(file.data()), file.size());
		constraint = tmp.path;
	}
	opt_t opt = opt_defaults;
	try {
		fz::mdl_ptr mdl(mdl_new(rdr_new(nullptr, false)));
		dat_ptr train;
		mdl->opt = &opt;
		{
			fz::Input din(lines);
			train.reset(rdr_readdat(mdl->reader, din.iol, true));
		}
		mdl_sync(mdl.get());
		mdl->type = flags & 8 ? 1 : 2;
		for (uint64_t f = 0; f < mdl->nftr; f++)
			mdl->theta[f] = (double)(int64_t)((f * 2654435761u) % 11) / 4.0 - 1.25;
		std::vector<const char *> names;
		for (uint32_t y = 0; y < mdl->nlbl; y++)
			names.push_back(qrk_id2str(mdl->reader->lbl, y));
		cst_ptr cst(cst_new(constraint.c_str(), names.data(), mdl->nlbl));
		for (uint32_t i = 0; i < train->nseq; i++)
			check_seq(mdl.get(), cst.get(), train->seq[i]);
		label(mdl.get(), constraint, lines, flags);
	} catch (const tarvik_error &) {
	}
	return 0;
}
