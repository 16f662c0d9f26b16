// Command driver: entry point and the dump and update modes; train mode is the training
// run's (trainrun.h).
#pragma once

#include "ioline.h"
#include "model.h"
#include "progress.h"
#include "trainrun.h"

extern "C" {

TARVIK_API void dodump(mdl_t *mdl, iol_t *iol);
TARVIK_API void doupdt(mdl_t *mdl, iol_t *iol);
TARVIK_API int main(int argc, char *argv[]);

}  // extern "C"
