// Label mode: labelled text out of raw text, with check-mode statistics.
#pragma once

#include "ioline.h"
#include "model.h"

extern "C" {

// Labels every sequence of iol's input with the loaded model and writes it to iol's output;
// in check mode, the statistics go to the diagnostics stream at the end.
TARVIK_API void tag_label(mdl_t *mdl, iol_t *iol);
// Label mode of the command: loads the model, labels, reports.
TARVIK_API void dolabel(mdl_t *mdl, iol_t *iol);

}  // extern "C"
