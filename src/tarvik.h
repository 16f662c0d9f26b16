// Command driver: entry point and the train, dump and update modes.
#pragma once

#include "ioline.h"
#include "model.h"
#include "progress.h"

extern "C" {

// Train mode, a run that stops at `run`'s request (NULL: a run nobody stops).
TARVIK_API void dotrain(mdl_t *mdl, iol_t *iol, uit_run_t *run);
TARVIK_API void dodump(mdl_t *mdl, iol_t *iol);
TARVIK_API void doupdt(mdl_t *mdl, iol_t *iol);
TARVIK_API int main(int argc, char *argv[]);

}  // extern "C"
