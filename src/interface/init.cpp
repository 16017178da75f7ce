// The load step: registers the .Call routines of routines.h when R loads
// the library, turns dynamic symbol lookup off (so R code reaches them only
// by their registered names), and sets the little process-wide state the
// library needs, once: htslib's log off and its reference search local
// (prepare_htslib).
#include "interface/lazy_strings.h"
#include "interface/owned_vectors.h"

#include <R.h>
#include <R_ext/Rdynload.h>
#include <Rinternals.h>

#include "interface/routines.h"
#include "reader/sources/hts_record_source.h"

#define NIVOSTRA_REGISTER_ROUTINE(name, n_args) \
  {"_Nivostra_" #name, (DL_FUNC)&_Nivostra_##name, n_args},

static const R_CallMethodDef call_routines[] = {
    NIVOSTRA_ROUTINES(NIVOSTRA_REGISTER_ROUTINE){NULL, NULL, 0}};

extern "C" void R_init_Nivostra(DllInfo* dll) {
  R_registerRoutines(dll, NULL, call_routines, NULL, NULL);
  R_useDynamicSymbols(dll, FALSE);
  register_lazy_strings(dll);
  register_owned_vectors(dll);
  prepare_htslib();
}
