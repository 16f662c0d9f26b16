// Model images: a loaded model laid out in one binary file that labelling maps and reads in
// place, without parsing or copying it.
#pragma once

#include <stdio.h>

#include "model.h"

extern "C" {

typedef struct img_s img_t;

// Writes the image of the model to file (written from its start, not closed); false with
// errno set when a write failed.
bool img_save(const mdl_t *mdl, FILE *file);
// Whether file, read from its start, holds a model image (by its magic number).
bool img_probe(FILE *file);
// Maps the image in file (name for errors) into mdl, which must be empty: its type, index,
// weights and the reader's patterns and databases then read the image in place. A file
// that is not a sound image of this build stops with "invalid model image: ...".
void img_load(mdl_t *mdl, FILE *file, const char *name);
// Copies what mdl reads from its image into memory of its own and releases the image,
// so that the model can change: the weights are checked against their checksum first.
void img_own(mdl_t *mdl);
// Checks the weights of a mapped model against their checksum and that they are finite
// (dump, update and training read them all).
void img_checkweights(const mdl_t *mdl);
// Releases an image mapped by img_load (NULL is harmless).
void img_free(img_t *img);
// The file of the mapped image that holds addr, NULL when none does. Safe in a signal
// handler: a file truncated or rewritten under a reader faults there (SIGBUS).
const char *img_faulted(const void *addr);
// Sets both checksums of the image of size bytes at data to what its content gives, when
// its header and sections lie in it: for tools that damage images on purpose, so that the
// checks behind the checksum are reached.
TARVIK_API void img_reseal(void *data, uint64_t size);

}  // extern "C"

// The magic number that starts every image: 8 bytes, the last one a line end so that a
// text reader meets it as a line of its own.
constexpr char kImgMagic[] = "\x7fTVKIMG\n";
