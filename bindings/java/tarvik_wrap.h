// Native half of the Java binding: a line source and sink the host derives from, and a
// model loaded and driven through it.
#pragma once

#include "ioline.h"
#include "label.h"
#include "model.h"
#include "modelfile.h"
#include "reader.h"
#include "tools.h"

// A line source and sink. readline returns a text from malloc that its caller releases, or
// NULL at end of input; append receives one complete piece of output (NULL is allowed).
class TarvikIO {
      public:
	TarvikIO() = default;
	TarvikIO(const TarvikIO &) = delete;
	TarvikIO &operator=(const TarvikIO &) = delete;
	virtual ~TarvikIO() = default;
	// Base version: says so on standard output and reports end of input.
	virtual char *readline();
	// Base version: drops the text.
	virtual void append(const char *text);
};

// A model read through a TarvikIO when constructed, then labelling through others.
class TarvikModel {
      public:
	TarvikIO *io; // model source, used only while constructing
	iol_t *iol;   // owned through rdr
	rdr_t *rdr;   // owned through mdl
	mdl_t *mdl;

	explicit TarvikModel(TarvikIO *io);
	// The model file at path, read as the command reads it: a model image is mapped.
	explicit TarvikModel(const char *path);
	TarvikModel(const TarvikModel &) = delete;
	TarvikModel &operator=(const TarvikModel &) = delete;
	~TarvikModel();
	void label(TarvikIO *io);
};

extern "C" {

// Channel callbacks with a TarvikIO as the handle.
TARVIK_API char *tarvik_gets_cb(void *in);
TARVIK_API int32_t tarvik_print_cb(void *out, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));

} // extern "C"
