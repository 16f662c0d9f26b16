// Cross-validation: the sequences cut into folds by a fixed rule, one training per fold on
// the others through the in-memory training, the fold itself labelled and scored with the
// check figures, and the figures' mean and standard deviation over the folds.
#include "xval.h"

#include <tarvik/tarvik.h>

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "reader.h"
#include "tools.h"

namespace {

// A sequence's lines as read, without their line ends.
using Lines = std::vector<std::string>;

struct Figures {
	uint64_t ntrain, ntest;
	double terr;      // token error, percent
	double macro;     // macro-averaged F1 of the labels
	double weighted;  // F1 of the labels weighted by their reference counts
	bool chunks;      // the labels are chunk tags
	double chunk;     // chunk F1, percent
};

void check(int rc) {
	if (rc != TARVIK_OK)
		fatal("%s", tarvik_error_message());
}

struct model_free {
	void operator()(tarvik_model *m) const { tarvik_model_free(m); }
};
struct eval_free {
	void operator()(tarvik_eval *e) const { tarvik_eval_free(e); }
};
struct seq_free {
	void operator()(tarvik_sequence *s) const { tarvik_sequence_free(s); }
};
struct text_free {
	void operator()(char *t) const { tarvik_free(t); }
};

// The group of each sequence: its line in the groups file, or the sequence itself.
std::vector<uint64_t> read_groups(const char *path, uint64_t S) {
	std::vector<uint64_t> grp(S);
	if (path == nullptr) {
		for (uint64_t s = 0; s < S; s++)
			grp[s] = s;
		return grp;
	}
	file_ptr file(fopen(path, "r"));
	if (file == nullptr)
		pfatal_file(path, "cannot open groups file");
	std::unordered_map<std::string, uint64_t> ids;
	std::string line;
	uint64_t s = 0;
	for (int c; (c = fgetc(file.get())) != EOF || !line.empty();) {
		if (c != '\n' && c != EOF) {
			line += (char)c;
			continue;
		}
		if (s == S)
			fatal("%s: more groups than the %llu sequences of the data", path,
			      (unsigned long long)S);
		grp[s++] = ids.emplace(line, ids.size()).first->second;
		line.clear();
		if (c == EOF)
			break;
	}
	if (s != S)
		fatal("%s: %llu groups for %llu sequences, one line per sequence expected", path,
		      (unsigned long long)s, (unsigned long long)S);
	return grp;
}

// The reference of a data line: its last white-space separated token, or the first field
// of an attribute line.
std::string reference(const std::string &line, bool attrs) {
	if (attrs)
		return line.substr(0, line.find('\t'));
	size_t end = line.size();
	while (end > 0 && isspace((unsigned char)line[end - 1]))
		end--;
	size_t beg = end;
	while (beg > 0 && !isspace((unsigned char)line[beg - 1]))
		beg--;
	return line.substr(beg, end - beg);
}

// Labels the sequences of the fold with the model and adds them to its check figures.
void score(const tarvik_model *model, const std::vector<const Lines *> &test, bool attrs,
           Figures *fig) {
	tarvik_eval *e = nullptr;
	check(tarvik_eval_new(model, &e));
	std::unique_ptr<tarvik_eval, eval_free> ev(e);
	std::vector<const char *> lines, refs;
	std::vector<std::string> names;
	std::vector<uint32_t> best, rid;
	const unsigned flags = TARVIK_REFERENCE | (attrs ? TARVIK_ATTRIBUTES : 0u);
	for (const Lines *seq : test) {
		const uint32_t T = (uint32_t)seq->size();
		lines.clear();
		names.clear();
		for (const std::string &l : *seq) {
			lines.push_back(l.c_str());
			names.push_back(reference(l, attrs));
		}
		refs.clear();
		for (const std::string &n : names)
			refs.push_back(n.c_str());
		tarvik_sequence *s = nullptr;
		check(tarvik_sequence_new(model, lines.data(), T, flags, &s));
		std::unique_ptr<tarvik_sequence, seq_free> sq(s);
		best.resize(T);
		rid.resize(T);
		check(tarvik_best(model, sq.get(), nullptr, best.data(), nullptr, nullptr));
		tarvik_sequence_reference(sq.get(), rid.data());
		check(tarvik_eval_add(ev.get(), T, refs.data(), rid.data(), best.data()));
	}
	tarvik_figures f;
	tarvik_eval_figures(ev.get(), &f);
	tarvik_averages a;
	tarvik_eval_averages(ev.get(), 0, &a);
	fig->terr = f.tokens == 0 ? 0.0 : 100.0 * (double)f.token_errors / (double)f.tokens;
	fig->macro = a.f1;
	fig->weighted = a.weighted_f1;
	fig->chunks = f.chunks != 0;
	const double p = f.chunks_predicted == 0 ? 0.0 : (double)f.chunks_correct / (double)f.chunks_predicted;
	const double r = f.chunks_reference == 0 ? 0.0 : (double)f.chunks_correct / (double)f.chunks_reference;
	fig->chunk = p + r == 0.0 ? 0.0 : 100.0 * 2.0 * p * r / (p + r);
}

// Mean and sample standard deviation (0 for a single value).
void spread(const std::vector<double> &v, double *mean, double *sd) {
	double m = 0.0;
	for (const double x : v)
		m += x;
	m /= (double)v.size();
	double ss = 0.0;
	for (const double x : v)
		ss += (x - m) * (x - m);
	*mean = m;
	*sd = v.size() > 1 ? sqrt(ss / (double)(v.size() - 1)) : 0.0;
}

} // namespace

extern "C" {

uint32_t xvl_fold(uint64_t group, uint32_t K) {
	return (uint32_t)(group % K);
}

void xvl_run(const opt_t *opt, iol_t *iol) {
	const uint32_t K = opt->xval;
	info("* Load training data\n");
	std::vector<Lines> seqs;
	for (;;) {
		raw_ptr raw(rdr_readraw(iol, false));
		if (!raw)
			break;
		Lines l(raw->lines, raw->lines + raw->len);
		seqs.push_back(std::move(l));
	}
	const uint64_t S = seqs.size();
	if (S == 0)
		fatal("no train data loaded");
	const std::vector<uint64_t> grp = read_groups(opt->groups, S);
	uint64_t ngrp = 0;
	for (const uint64_t g : grp)
		ngrp = g + 1 > ngrp ? g + 1 : ngrp;
	if (ngrp < K)
		fatal("-x %u: the data have only %llu %s to share among the folds", K,
		      (unsigned long long)ngrp, opt->groups != NULL ? "groups" : "sequences");
	// The switches of each fold's training: the command line's without those of this mode.
	const char *const drop[] = {"--xval", "--groups", "--fold-models", nullptr};
	std::vector<const char *> args(opt->argc + 1);
	args.resize(opt_switches(opt, drop, args.data(), (uint32_t)args.size()));
	args.push_back(nullptr);
	std::vector<Figures> figs;
	std::string text;
	for (uint32_t k = 0; k < K; k++) {
		std::vector<const Lines *> test;
		text.clear();
		uint64_t ntrain = 0;
		for (uint64_t s = 0; s < S; s++) {
			if (xvl_fold(grp[s], K) == k) {
				test.push_back(&seqs[s]);
				continue;
			}
			for (const std::string &l : seqs[s])
				text += l + "\n";
			text += "\n";
			ntrain++;
		}
		info("* Fold %u of %u: %llu training sequences, %llu test sequences\n", k + 1, K,
		     (unsigned long long)ntrain, (unsigned long long)test.size());
		tarvik_training t = {};
		t.data = text.data();
		t.size = text.size();
		t.options = args.data();
		t.verbose = 1;
		tarvik_model *m = nullptr;
		char *mtext = nullptr;
		size_t mlen = 0;
		check(tarvik_train_model(&t, &m, opt->foldmodels != NULL ? &mtext : nullptr,
		                         opt->foldmodels != NULL ? &mlen : nullptr));
		std::unique_ptr<tarvik_model, model_free> model(m);
		std::unique_ptr<char, text_free> mt(mtext);
		if (opt->foldmodels != NULL) {
			const std::string path =
			    std::string(opt->foldmodels) + "/fold-" + std::to_string(k + 1) + ".mdl";
			FILE *out = iol_create(path.c_str());
			if (out == nullptr)
				pfatal_file(path.c_str(), "cannot open output model file");
			const bool ok = fwrite(mt.get(), 1, mlen, out) == mlen;
			if (!iol_commit(out) || !ok)
				pfatal_file(path.c_str(), "cannot write to file");
		}
		Figures f{ntrain, test.size(), 0, 0, 0, false, 0};
		score(model.get(), test, opt->attributes, &f);
		figs.push_back(f);
	}
	bool chunks = true;
	for (const Figures &f : figs)
		chunks = chunks && f.chunks;
	info("* Cross-validation over %u folds (group i in fold i mod %u)\n", K, K);
	info("    fold      train       test  token error   macro F1  weighted F1%s\n",
	     chunks ? "   chunk F1" : "");
	std::vector<double> te, ma, we, ch;
	for (uint32_t k = 0; k < K; k++) {
		const Figures &f = figs[k];
		info("    %4u %10llu %10llu %11.2f%% %10.4f %12.4f", k + 1, (unsigned long long)f.ntrain,
		     (unsigned long long)f.ntest, f.terr, f.macro, f.weighted);
		if (chunks)
			info(" %10.2f", f.chunk);
		info("\n");
		te.push_back(f.terr);
		ma.push_back(f.macro);
		we.push_back(f.weighted);
		ch.push_back(f.chunk);
	}
	double m[4], sd[4];
	spread(te, &m[0], &sd[0]);
	spread(ma, &m[1], &sd[1]);
	spread(we, &m[2], &sd[2]);
	spread(ch, &m[3], &sd[3]);
	info("    mean ± sd: token error %.2f%% ± %.2f%%; macro F1 %.4f ± %.4f; weighted F1 %.4f ± "
	     "%.4f",
	     m[0], sd[0], m[1], sd[1], m[2], sd[2]);
	if (chunks)
		info("; chunk F1 %.2f ± %.2f", m[3], sd[3]);
	info("\n");
}

} // extern "C"
