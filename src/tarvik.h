// Command driver: entry point and the train, dump and update modes.
#pragma once

#include "ioline.h"
#include "model.h"

extern "C" {

TARVIK_API void dotrain(mdl_t *mdl, iol_t *iol);
TARVIK_API void dodump(mdl_t *mdl, iol_t *iol);
TARVIK_API void doupdt(mdl_t *mdl, iol_t *iol);
TARVIK_API int main(int argc, char *argv[]);

}  // extern "C"
