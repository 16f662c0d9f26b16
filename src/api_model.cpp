// The public interface to models (include/tarvik/tarvik.h): whole models read from files
// or text, their text, dump, labels and weights; sequences encoded once; decoding with the
// options of each call; the figures of label --check.
#include <tarvik/tarvik.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "api.h"
#include "constrain.h"
#include "decoder.h"
#include "evaluate.h"
#include "image.h"
#include "ioline.h"
#include "model.h"
#include "modelfile.h"
#include "options.h"
#include "quark.h"
#include "reader.h"
#include "tarvik.h"
#include "tools.h"

using namespace api;

// Ties an encoded sequence to the model it came from; same_model compares the model pointer, so a
// sequence may only be decoded with that exact model, even when another was read from the same
// file.
struct tarvik_sequence {
	const tarvik_model *model = nullptr;
	uint32_t len = 0;
	seq_ptr seq; // NULL for the empty sequence
};

// The model pointer lets same_model refuse constraints compiled for another model; cst owns what
// cst_new built.
struct tarvik_constraint {
	const tarvik_model *model = nullptr;
	cst_ptr cst;
};

struct tarvik_eval {
	const tarvik_model *model = nullptr;
	evl_ptr evl;
	// Each tarvik_eval_add that gets reference names resizes and refills this vector, so it only
	// holds the identifiers of the latest call.
	std::vector<uint32_t> rid; // identifiers found from the names
};

namespace {

// The vectors own the arrays that the public pointer fields point at; tarvik_explanation_free
// deletes through this type, so they are released with it. They must not be resized once the
// pointers are set.
struct explanation : tarvik_explanation {
	std::vector<uint32_t> lbl;
	std::vector<double> psc;
	std::vector<size_t> end;
	std::vector<tarvik_contribution> part;
};

// Line source over a text: lines without their '\n', then end of input.
struct text_source {
	// Next unread byte; end is one past the last byte, so the text need not end in NUL.
	const char *p;
	const char *end;
};

// Each call returns a copy of the next line, made by xstrndup. For the 3 bytes "a\nb" the calls
// give "a", then "b", then NULL. A final '\n' adds no empty line ("a\n" gives just "a"), but
// "\n\n" gives an empty line.
char *text_gets(void *in) {
	text_source *src = static_cast<text_source *>(in);
	if (src->p >= src->end)
		return nullptr;
	// Bounded by end, so the search never passes the caller's len bytes.
	const char *nl = static_cast<const char *>(memchr(src->p, '\n', (size_t)(src->end - src->p)));
	const char *stop = nl != nullptr ? nl : src->end;
	char *line = xstrndup(src->p, (uint64_t)(stop - src->p));
	src->p = nl != nullptr ? nl + 1 : src->end;
	return line;
}

// Reads a whole model from iol, which the reader takes over; its input is left behind once
// read, since it lives only as long as the call.
int read_model(iol_ptr iol, unsigned flags, tarvik_model **model) {
	// Until released, any throw below destroys the partial model, whose destructor frees mdl.
	auto res = std::make_unique<tarvik_model>();
	// A NULL-ended switch list; without TARVIK_MAXENT no switches are passed at all.
	const char *const me[] = {"--me", nullptr};
	if (!parse_options("label", (flags & TARVIK_MAXENT) != 0 ? me : nullptr, res->args, &res->opt))
		return TARVIK_ERROR;
	rdr_t *rdr = rdr_new(iol.get(), res->opt.maxent);
	// Released only after rdr_new has returned, so if rdr_new throws, iol_ptr still frees the line
	// source.
	iol.release();
	res->mdl = mdl_new(rdr);
	// Points at opt inside the same record, so the pointer lives as long as the model.
	res->mdl->opt = &res->opt;
	mdl_load(res->mdl);
	// The input is a caller's stream, a file closed when the calling lambda ends, or a text_source
	// on the caller's stack; the model must not keep any of them.
	rdr->iol->in = nullptr;
	*model = res.release();
	return TARVIK_OK;
}

// Sends info of this thread nowhere while it lives.
struct quiet_info {
	// Installs a sink that drops every message; the destructor passes NULL for both arguments of
	// info_redirect.
	quiet_info() {
		info_redirect([](void *, const char *) {}, nullptr);
	}
	~quiet_info() {
		info_redirect(nullptr, nullptr);
	}
};

// The model record with the options of one decoding call: the decoders read their
// options from the record, so each call decodes through a copy of it that shares the
// model's read-only rest, and the model stays as it is for other threads.
struct decoding {
	// Declared before mdl, so it is built first, and mdl.opt can be set to it in the body.
	opt_t opt;
	mdl_t mdl;
	// Only maxent comes from the model's options; every other option is opt_defaults, whatever
	// switches the model was read with.
	decoding(const tarvik_model *m, bool force) : opt(opt_defaults), mdl(*m->mdl) {
		opt.maxent = m->opt.maxent;
		opt.force = force;
		// The copy reads this call's options. Copying a decoding would leave the copy's mdl.opt
		// pointing at the original's opt.
		mdl.opt = &opt;
	}
};

// Whether seq and cst were made for model; the failure recorded when not.
bool same_model(const tarvik_model *model, const tarvik_sequence *seq,
                const tarvik_constraint *cst) {
	// This is a pointer comparison: a sequence encoded for another model read from the same file
	// still fails.
	if (seq->model != model) {
		fail("the sequence was encoded for another model");
		return false;
	}
	if (cst != nullptr && cst->model != model) {
		fail("the constraints were made for another model");
		return false;
	}
	return true;
}

// NULL means no constraints, and the decoders get NULL.
const cst_t *cst_of(const tarvik_constraint *cst) {
	return cst != nullptr ? cst->cst.get() : nullptr;
}

// The distinct kind lets callers tell constraints that no labelling keeps apart from other
// failures; it returns TARVIK_ERROR.
int no_path() {
	return fail("no labelling keeps the constraints", TARVIK_FAIL_NOPATH);
}

// Whether every label of ids[0 .. T) is one of the model's (or TARVIK_NO_LABEL with free).
bool valid_labels(const tarvik_model *model, const uint32_t *ids, uint32_t T, bool free) {
	// With nlbl = 3 and ids {0, 2, 3}, t = 2 fails with "label identifier 3 at position 2 is not
	// one of the model's 3".
	for (uint32_t t = 0; t < T; t++) {
		if (ids[t] < model->mdl->nlbl || (free && ids[t] == TARVIK_NO_LABEL))
			continue;
		fail("label identifier " + std::to_string(ids[t]) + " at position " + std::to_string(t) +
		     " is not one of the model's " + std::to_string(model->mdl->nlbl));
		return false;
	}
	return true;
}

// Line pointers of the sequence being encoded on this thread, as a raw_t: a vector of
// pointers gives storage of the right alignment for both, kept from call to call.
thread_local std::vector<char *> rawbuf;

} // namespace

extern "C" {

// *model is NULL on every failure. The stream is not closed here, and name, when given, becomes
// the stream's name.
int tarvik_model_read(FILE *in, const char *name, unsigned flags, tarvik_model **model) {
	*model = nullptr;
	return guarded([&] {
		iol_ptr iol(iol_new(in, nullptr));
		if (name != nullptr)
			iol_setname(iol.get(), name);
		return read_model(std::move(iol), flags, model);
	});
}

int tarvik_model_open(const char *path, unsigned flags, tarvik_model **model) {
	*model = nullptr;
	return guarded([&] {
		// The failure carries errno's reason and names path.
		file_ptr file(fopen(path, "r"));
		if (file == nullptr)
			return fail_errno("cannot open model file", path);
		// file_ptr closes the file when the lambda returns, after read_model has detached the
		// reader from it.
		iol_ptr iol(iol_new(file.get(), nullptr));
		iol_setname(iol.get(), path);
		return read_model(std::move(iol), flags, model);
	});
}

int tarvik_model_from_text(const char *text, size_t len, unsigned flags, tarvik_model **model) {
	*model = nullptr;
	return guarded([&] {
		// src lives only for this call, which is why read_model drops the reader's input.
		text_source src{text, text + len};
		return read_model(iol_ptr(iol_new2(text_gets, &src, nullptr, nullptr)), flags, model);
	});
}

int tarvik_model_text(const tarvik_model *model, char **text, size_t *len) {
	*text = nullptr;
	return guarded([&] {
		return write_text(text, len, "cannot open output data file", nullptr, [&](FILE *f) {
			// iol_ptr is destroyed at the end of this lambda, before write_text closes the memory
			// stream and takes its text.
			iol_ptr iol(iol_new(nullptr, f));
			mdl_save(model->mdl, iol.get());
			return TARVIK_OK;
		});
	});
}

int tarvik_model_dump(const tarvik_model *model, int precision, int all, char **text,
                      size_t *len) {
	*text = nullptr;
	return guarded([&] {
		return write_text(text, len, "cannot open output data file", nullptr, [&](FILE *f) {
			// A mapped model's weights are all read: they are checked first.
			img_checkweights(model->mdl);
			iol_ptr iol(iol_new(nullptr, f));
			// Any nonzero all counts as true.
			mdl_dump(model->mdl, precision, all != 0, iol.get());
			return TARVIK_OK;
		});
	});
}

int tarvik_model_type(const tarvik_model *model) {
	return (int)model->mdl->type;
}

int tarvik_model_maxent(const tarvik_model *model) {
	return model->opt.maxent ? 1 : 0;
}

uint64_t tarvik_model_features(const tarvik_model *model) {
	return model->mdl->nftr;
}

uint32_t tarvik_model_labels(const tarvik_model *model) {
	return model->mdl->nlbl;
}

const char *tarvik_model_label(const tarvik_model *model, uint32_t id) {
	// An id past the labels gives NULL, not a lookup.
	return id < model->mdl->nlbl ? qrk_id2str(model->mdl->reader->lbl, id) : nullptr;
}

uint32_t tarvik_model_label_id(const tarvik_model *model, const char *name) {
	const uint64_t id = qrk_str2id(model->mdl->reader->lbl, name);
	// Any result at or past nlbl, unknown names included, gives TARVIK_NO_LABEL.
	return id < model->mdl->nlbl ? (uint32_t)id : TARVIK_NO_LABEL;
}

uint64_t tarvik_model_observations(const tarvik_model *model) {
	return model->mdl->nobs;
}

const char *tarvik_model_observation(const tarvik_model *model, uint64_t id) {
	return id < model->mdl->nobs ? qrk_id2str(model->mdl->reader->obs, id) : nullptr;
}

void tarvik_model_weights(const tarvik_model *model, uint64_t id, const double **unigram,
                          const double **bigram) {
	const mdl_t *mdl = model->mdl;
	// Bit 1 of kind marks a unigram block and bit 2 a bigram block; an id out of range counts as
	// kind 0, so both pointers are NULL. As trn_bcd updates them, the blocks hold nlbl and
	// nlbl*nlbl weights.
	const uint8_t kind = id < mdl->nobs ? mdl->kind[id] : 0;
	*unigram = (kind & 1) != 0 ? mdl->theta + mdl->uoff[id] : nullptr;
	*bigram = (kind & 2) != 0 ? mdl->theta + mdl->boff[id] : nullptr;
}

int tarvik_sequence_new(const tarvik_model *model, const char *const *lines, uint32_t count,
                        unsigned flags, tarvik_sequence **seq) {
	*seq = nullptr;
	return guarded([&] {
		auto res = std::make_unique<tarvik_sequence>();
		res->model = model;
		res->len = count;
		// An empty sequence keeps seq NULL and never touches the reader.
		if (count != 0) {
			// The buffer is counted in pointers: raw_t's size in pointers plus one, plus count
			// line pointers, with xadd checking the sum. If raw_t were two pointers wide, five
			// lines would need 8 entries.
			rawbuf.resize(xadd(sizeof(raw_t) / sizeof(char *) + 1, count));
			raw_t *raw = reinterpret_cast<raw_t *>(rawbuf.data());
			raw->len = count;
			for (uint32_t t = 0; t < count; t++)
				raw->lines[t] = const_cast<char *>(lines[t]);
			// Its lines come from no channel: an error names no place.
			rdr_origin_set(rdr_origin{});
			// The reader record is copied for the form; its vocabularies (locked) shared.
			rdr_t rdr = *model->mdl->reader;
			// attrs is set on this copy only, so the model's reader stays as it is for other
			// threads.
			rdr.attrs = (flags & TARVIK_ATTRIBUTES) != 0;
			// With TARVIK_REFERENCE the reader also takes labels from the lines; seq owns the
			// result.
			res->seq.reset(rdr_raw2seq(&rdr, raw, (flags & TARVIK_REFERENCE) != 0));
		}
		*seq = res.release();
		return TARVIK_OK;
	});
}

void tarvik_sequence_free(tarvik_sequence *seq) {
	delete seq;
}

uint32_t tarvik_sequence_length(const tarvik_sequence *seq) {
	return seq->len;
}

void tarvik_sequence_reference(const tarvik_sequence *seq, uint32_t *labels) {
	// labels needs room for len entries. For an empty sequence nothing is read, so the NULL seq is
	// never touched.
	for (uint32_t t = 0; t < seq->len; t++)
		labels[t] = seq->seq->pos[t].lbl;
}

int tarvik_constraint_new(const tarvik_model *model, const char *scheme,
                          tarvik_constraint **cst) {
	*cst = nullptr;
	return guarded([&] {
		const mdl_t *mdl = model->mdl;
		auto res = std::make_unique<tarvik_constraint>();
		res->model = model;
		// The vector of names from mdl_labels lives until the end of this statement, so cst_new
		// uses it only during the call.
		res->cst.reset(cst_new(scheme, mdl_labels(mdl).data(), mdl->nlbl));
		*cst = res.release();
		return TARVIK_OK;
	});
}

void tarvik_constraint_free(tarvik_constraint *cst) {
	delete cst;
}

int tarvik_best(const tarvik_model *model, const tarvik_sequence *seq,
                const tarvik_constraint *cst, uint32_t *labels, double *score, double *scores) {
	return guarded([&] {
		if (!same_model(model, seq, cst))
			return TARVIK_ERROR;
		// An empty sequence writes no labels and scores 0.
		if (seq->len == 0) {
			if (score != nullptr)
				*score = 0.0;
			return TARVIK_OK;
		}
		decoding d(model, false);
		if (!tag_cviterbi(&d.mdl, cst_of(cst), seq->seq.get(), labels, score, scores))
			return no_path();
		return TARVIK_OK;
	});
}

int tarvik_nbest(const tarvik_model *model, const tarvik_sequence *seq,
                 const tarvik_constraint *cst, uint32_t n, uint32_t *labels, double *scores,
                 double *pscores, uint32_t *count) {
	*count = 0;
	return guarded([&] {
		if (!same_model(model, seq, cst))
			return TARVIK_ERROR;
		if (n == 0)
			return fail("n must be at least 1");
		// T is the positions and Y the labels, used below to count the distinct labellings.
		const uint32_t T = seq->len, Y = model->mdl->nlbl;
		// An empty sequence has exactly one labelling, the empty one, with score 0.
		if (T == 0) {
			if (scores != nullptr)
				scores[0] = 0.0;
			*count = 1;
			return TARVIK_OK;
		}
		decoding d(model, false);
		const seq_t *s = seq->seq.get();
		// As label mode decodes: one path, or n, with or without constraints.
		uint32_t real = n;
		// Only the constrained decoders report how many paths they found; without constraints real
		// stays n until trimmed below.
		if (cst != nullptr && n == 1)
			real = tag_cviterbi(&d.mdl, cst_of(cst), s, labels, scores, pscores) ? 1 : 0;
		else if (cst != nullptr)
			real = tag_cnbviterbi(&d.mdl, cst_of(cst), s, n, labels, scores, pscores);
		else if (n == 1)
			tag_viterbi(&d.mdl, s, labels, scores, pscores);
		else
			tag_nbviterbi(&d.mdl, s, n, labels, scores, pscores);
		if (real == 0)
			return no_path();
		if (cst == nullptr) {
			// Y^T labellings in all: past them the list is filler.
			uint64_t paths = 1;
			// With Y = 3, T = 2 and n = 20, paths goes 1, 3, 9, so count becomes 9. With n = 5 it
			// stops at 9 and count stays 5. The loop ends once paths reaches n, so the product
			// never exceeds about 2^64.
			for (uint32_t t = 0; t < T && paths < n; t++)
				paths *= Y;
			if (paths < n)
				real = (uint32_t)paths;
		}
		*count = real;
		return TARVIK_OK;
	});
}

int tarvik_marginals(const tarvik_model *model, const tarvik_sequence *seq,
                     const tarvik_constraint *cst, double *marg) {
	return guarded([&] {
		if (!same_model(model, seq, cst))
			return TARVIK_ERROR;
		// An empty sequence writes nothing to marg.
		if (seq->len == 0)
			return TARVIK_OK;
		decoding d(model, false);
		const seq_t *s = seq->seq.get();
		if (cst != nullptr) {
			if (!tag_cmarginals(&d.mdl, cst_of(cst), s, marg))
				return no_path();
			return TARVIK_OK;
		}
		// A memm's are given the previous label of the best path.
		std::vector<uint32_t> best(seq->len);
		tag_viterbi(&d.mdl, s, best.data(), nullptr, nullptr);
		tag_marginals(&d.mdl, s, best.data(), marg);
		return TARVIK_OK;
	});
}

int tarvik_forced(const tarvik_model *model, const tarvik_sequence *seq,
                  const tarvik_constraint *cst, const uint32_t *fixed, uint32_t *labels,
                  double *score) {
	return guarded([&] {
		if (!same_model(model, seq, cst))
			return TARVIK_ERROR;
		const uint32_t T = seq->len;
		// fixed may hold TARVIK_NO_LABEL to leave a position free; any other value must be a real
		// label.
		if (!valid_labels(model, fixed, T, true))
			return TARVIK_ERROR;
		double sc = 0.0;
		if (T != 0) {
			// The forcing decoder reads the labels of the positions: a copy of the
			// sequence's positions carries them, its observations shared.
			const uint64_t bytes = xadd(sizeof(seq_t), xmul(T, sizeof(pos_t)));
			std::unique_ptr<seq_t, free_with<xfree>> s(static_cast<seq_t *>(xmalloc(bytes)));
			memcpy(s.get(), seq->seq.get(), bytes);
			for (uint32_t t = 0; t < T; t++)
				s->pos[t].lbl = fixed[t];
			// force makes the decoder keep each position's fixed label; a free position is left to
			// the decoder.
			decoding d(model, true);
			if (!tag_cviterbi(&d.mdl, cst_of(cst), s.get(), labels, &sc, nullptr))
				return no_path();
		}
		if (score != nullptr)
			*score = sc;
		return TARVIK_OK;
	});
}

int tarvik_probability(const tarvik_model *model, const tarvik_sequence *seq,
                       const tarvik_constraint *cst, const uint32_t *labels, double *prob) {
	return guarded([&] {
		// Unlike tarvik_forced, every label must be real here; TARVIK_NO_LABEL is refused.
		if (!same_model(model, seq, cst) || !valid_labels(model, labels, seq->len, false))
			return TARVIK_ERROR;
		*prob = 1.0;
		// The single empty labelling has probability 1.
		if (seq->len == 0)
			return TARVIK_OK;
		decoding d(model, false);
		tag_logz(&d.mdl, cst_of(cst), seq->seq.get(), labels, 1, prob);
		return TARVIK_OK;
	});
}

int tarvik_log_partition(const tarvik_model *model, const tarvik_sequence *seq,
                         const tarvik_constraint *cst, double *logz) {
	return guarded([&] {
		if (!same_model(model, seq, cst))
			return TARVIK_ERROR;
		*logz = 0.0;
		// An empty sequence has log 1 = 0.
		if (seq->len == 0)
			return TARVIK_OK;
		decoding d(model, false);
		*logz = tag_logz(&d.mdl, cst_of(cst), seq->seq.get(), nullptr, 0, nullptr);
		return TARVIK_OK;
	});
}

int tarvik_explain(const tarvik_model *model, const tarvik_sequence *seq,
                   const tarvik_constraint *cst, uint32_t k, tarvik_explanation **expl) {
	*expl = nullptr;
	return guarded([&] {
		if (!same_model(model, seq, cst))
			return TARVIK_ERROR;
		const uint32_t T = seq->len;
		auto res = std::make_unique<explanation>();
		res->lbl.resize(T);
		res->psc.resize(T);
		res->end.resize(T);
		if (T != 0) {
			decoding d(model, false);
			const seq_t *s = seq->seq.get();
			// The best path first; its labels are the ones explained below.
			if (!tag_cviterbi(&d.mdl, cst_of(cst), s, res->lbl.data(), nullptr, res->psc.data()))
				return no_path();
			std::vector<tag_contrib_t> parts;
			for (uint32_t t = 0; t < T; t++) {
				const size_t at = parts.size();
				// Grows parts by the most contributions position t can have, ucnt + bcnt, then
				// shrinks to the count tag_explain wrote. So end[t] is a running total, and t's
				// contributions are parts[end[t-1] .. end[t]). At t = 0 the previous label 0 is
				// only a placeholder.
				parts.resize(xadd(at, (uint64_t)s->pos[t].ucnt + s->pos[t].bcnt));
				parts.resize(at + tag_explain(&d.mdl, s, t, t > 0 ? res->lbl[t - 1] : 0,
				                              res->lbl[t], k, parts.data() + at));
				res->end[t] = parts.size();
			}
			// Copied field by field into the public layout, in the order obs, bigram, w.
			res->part.reserve(parts.size());
			for (const tag_contrib_t &c : parts)
				res->part.push_back({c.obs, c.bigram, c.w});
		}
		// The pointers are taken only after every vector is final. For T = 0 they are the data of
		// empty vectors.
		res->length = T;
		res->labels = res->lbl.data();
		res->scores = res->psc.data();
		res->ends = res->end.data();
		res->parts = res->part.data();
		*expl = res.release();
		return TARVIK_OK;
	});
}

void tarvik_explanation_free(tarvik_explanation *expl) {
	// tarvik_explain only hands out explanation objects, so the cast restores the type that owns
	// the vectors.
	delete static_cast<explanation *>(expl);
}

int tarvik_eval_new(const tarvik_model *model, tarvik_eval **eval) {
	*eval = nullptr;
	return guarded([&] {
		const mdl_t *mdl = model->mdl;
		auto res = std::make_unique<tarvik_eval>();
		res->model = model;
		res->evl.reset(evl_new(mdl_labels(mdl).data(), mdl->nlbl));
		*eval = res.release();
		return TARVIK_OK;
	});
}

void tarvik_eval_free(tarvik_eval *eval) {
	delete eval;
}

int tarvik_eval_add(tarvik_eval *eval, uint32_t length, const char *const *reference,
                    const uint32_t *reference_ids, const uint32_t *predicted) {
	return guarded([&] {
		const tarvik_model *model = eval->model;
		if (!valid_labels(model, predicted, length, false))
			return TARVIK_ERROR;
		// Given identifiers may be TARVIK_NO_LABEL. Names are looked up instead, and both a NULL
		// name and an unknown one give TARVIK_NO_LABEL.
		if (reference_ids != nullptr) {
			if (!valid_labels(model, reference_ids, length, true))
				return TARVIK_ERROR;
		} else {
			eval->rid.resize(length);
			for (uint32_t t = 0; t < length; t++)
				eval->rid[t] = reference[t] != nullptr
				                   ? tarvik_model_label_id(model, reference[t])
				                   : TARVIK_NO_LABEL;
			reference_ids = eval->rid.data();
		}
		// Both the names and the identifiers go to evl_add; names stays NULL when only identifiers
		// were given.
		evl_add(eval->evl.get(), length, reference, reference_ids, predicted, 1);
		return TARVIK_OK;
	});
}

void tarvik_eval_figures(const tarvik_eval *eval, tarvik_figures *figures) {
	const evl_t *e = eval->evl.get();
	figures->sequences = e->scnt;
	figures->sequence_errors = e->serr;
	figures->tokens = e->tcnt;
	figures->token_errors = e->terr;
	figures->unknown_references = e->nunk;
	// The flag is handed out as 0 or 1.
	figures->chunks = e->chunks ? 1 : 0;
	figures->chunk_tokens = e->ctok;
	figures->chunk_tokens_correct = e->cacc;
	figures->chunks_reference = e->nref;
	figures->chunks_predicted = e->nprd;
	figures->chunks_correct = e->nok;
	figures->chunk_types = evl_ntypes(e);
}

void tarvik_eval_label(const tarvik_eval *eval, uint32_t id, tarvik_counts *counts) {
	const evl_t *e = eval->evl.get();
	// stat holds three rows of Y counts: references, predictions, correct. With Y = 4 and id = 1
	// these are stat[1], stat[5] and stat[9]. id is not checked against Y.
	const uint64_t Y = e->nlbl;
	counts->name = e->lbls[id];
	counts->reference = e->stat[id];
	counts->predicted = e->stat[Y + id];
	counts->correct = e->stat[2 * Y + id];
}

void tarvik_eval_chunk(const tarvik_eval *eval, uint32_t i, tarvik_counts *counts) {
	evl_type_t t;
	evl_type(eval->evl.get(), i, &t);
	counts->name = t.name;
	counts->reference = t.nref;
	counts->predicted = t.nprd;
	counts->correct = t.nok;
}

int tarvik_eval_ignore(tarvik_eval *eval, const char *name) {
	return guarded([&] {
		// A name that is neither a label nor a chunk type goes to fatal; any throw inside guarded
		// becomes the recorded failure.
		if (!evl_ignore(eval->evl.get(), name))
			fatal("--ignore: '%s' is neither a label of the model nor a chunk type", name);
		return TARVIK_OK;
	});
}

void tarvik_eval_averages(const tarvik_eval *eval, int chunks, tarvik_averages *averages) {
	evl_avg_t a;
	evl_averages(eval->evl.get(), chunks != 0, &a);
	*averages = tarvik_averages{a.n,   a.nref, a.nprd, a.nok, a.pr,
	                            a.rc,  a.f1,   a.wpr,  a.wrc, a.wf1};
}

void tarvik_eval_confusion(const tarvik_eval *eval, uint64_t *counts) {
	const evl_t *e = eval->evl.get();
	const uint64_t *conf = evl_confusion(e);
	// counts must hold nlbl*nlbl entries; the size is widened to size_t before the multiply.
	memcpy(counts, conf, (size_t)e->nlbl * e->nlbl * sizeof(uint64_t));
}

uint64_t tarvik_eval_chunk_confusion(const tarvik_eval *eval, uint32_t r, uint32_t p) {
	return evl_chunk_confusion(eval->evl.get(), r, p);
}

} // extern "C"
