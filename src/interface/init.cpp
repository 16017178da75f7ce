// Registers the .Call routines of routines.h when R loads the library and
// turns dynamic symbol lookup off, so R code reaches them only by their
// registered names.
#include "interface/lazy_strings.h"
#include "interface/owned_vectors.h"

#include <R.h>
#include <R_ext/Rdynload.h>
#include <Rinternals.h>

#include "interface/routines.h"

#define NIVOSTRA_REGISTER_ROUTINE(name, n_args) \
  {"_Nivostra_" #name, (DL_FUNC)&_Nivostra_##name, n_args},

static const R_CallMethodDef call_routines[] = {
    NIVOSTRA_ROUTINES(NIVOSTRA_REGISTER_ROUTINE){NULL, NULL, 0}};

extern "C" void R_init_Nivostra(DllInfo* dll) {
  R_registerRoutines(dll, NULL, call_routines, NULL, NULL);
  R_useDynamicSymbols(dll, FALSE);
  register_lazy_strings(dll);
  register_owned_vectors(dll);
}
