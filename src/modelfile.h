// The model file: the one module that reads and writes it, every section of it (the
// model and reader headers, the patterns, the label and observation keys as counted
// strings, the weights). Numbers are read and written in the "C" locale of the calling
// thread, whatever locale the host set.
#pragma once

#include <functional>

#include "ioline.h"
#include "model.h"
#include "quark.h"
#include "reader.h"

extern "C" {

// The whole file, written through iol->print_cb.
TARVIK_API void mdl_save(mdl_t *mdl, iol_t *iol);
// The whole file, read from the reader's channel: type, patterns, vocabularies (both
// then locked), index and weights.
TARVIK_API void mdl_load(mdl_t *mdl);
// mdl_load for labelling only: observations whose weights are all zero are not
// kept, since they add nothing to any score.
TARVIK_API void mdl_loadtag(mdl_t *mdl);

// The sections of the reader: its header, its patterns, then both databases.
TARVIK_API void rdr_save(const rdr_t *rdr, iol_t *iol);
TARVIK_API void rdr_load(rdr_t *rdr);
// One database section: "#qrk#COUNT", then each key in identifier order.
TARVIK_API void qrk_save(const qrk_t *qrk, iol_t *iol);
TARVIK_API void qrk_load(qrk_t *qrk, iol_t *iol);

// Counted strings: "%u:%s,\n".
TARVIK_API void ns_writestr(iol_t *iol, const char *str);
TARVIK_API char *ns_readstr(iol_t *iol);

} // extern "C"

// The text of the counted string in line, as ns_readstr reads it from iol
// (same checks and errors): its start in line, its length in *len.
const char *ns_parsestr(iol_t *iol, const char *line, size_t *len);

// The first part of rdr_load: the reader header and the patterns, up to the
// label database.
void rdr_loadhead(rdr_t *rdr);

// The rows of the dump of a model: each weight (those at 0 too with all) as row(key,
// previous label or NULL for a unigram weight, label, weight), observation by observation
// in identifier order, the unigram block first, the previous label outer in a bigram one;
// end() after the rows of an observation that had any.
void mdl_rows(const mdl_t *mdl, bool all,
              const std::function<void(const char *, const char *, const char *, double)> &row,
              const std::function<void()> &end);
// Writes the dump of a model to iol: "KEY\tPREV\tLABEL\tWEIGHT" for each row of mdl_rows
// (PREV "#" for a unigram weight, WEIGHT with prec decimals), a blank line after the rows
// of each observation.
void mdl_dump(const mdl_t *mdl, int prec, bool all, iol_t *iol);

// Reads a weight as "%lf" does (which reads the "%a" form of the model file too) into
// *val. False when nothing reads or the value is not finite: no trained model holds
// one, and a single one turns every score of a sequence into NaN.
bool mdl_readweight(const char *txt, double *val);
