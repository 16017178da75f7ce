// Registers the .Call routines when R loads the library and turns dynamic
// symbol lookup off, so R code reaches them only by their registered names.
#include <R.h>
#include <R_ext/Rdynload.h>
#include <Rinternals.h>

#include "interface/routines.h"

static const R_CallMethodDef call_routines[] = {
    {"_Nivostra_decode_compact_seq_cpp", (DL_FUNC)&_Nivostra_decode_compact_seq_cpp, 2},
    {"_Nivostra_decode_compact_qual_cpp", (DL_FUNC)&_Nivostra_decode_compact_qual_cpp, 1},
    {"_Nivostra_read_bam_cpp", (DL_FUNC)&_Nivostra_read_bam_cpp, 16},
    {"_Nivostra_galignments_cpp", (DL_FUNC)&_Nivostra_galignments_cpp, 6},
    {"_Nivostra_galignments_select_cpp", (DL_FUNC)&_Nivostra_galignments_select_cpp, 10},
    {"_Nivostra_count_bam_cpp", (DL_FUNC)&_Nivostra_count_bam_cpp, 9},
    {"_Nivostra_count_regions_cpp", (DL_FUNC)&_Nivostra_count_regions_cpp, 8},
    {"_Nivostra_mapq_dist_cpp", (DL_FUNC)&_Nivostra_mapq_dist_cpp, 5},
    {"_Nivostra_fragment_sizes_cpp", (DL_FUNC)&_Nivostra_fragment_sizes_cpp, 7},
    {"_Nivostra_bam_coverage_cpp", (DL_FUNC)&_Nivostra_bam_coverage_cpp, 5},
    {"_Nivostra_bam_coverage_bigwig_cpp", (DL_FUNC)&_Nivostra_bam_coverage_bigwig_cpp, 10},
    {"_Nivostra_bam_coverage_tracks_cpp", (DL_FUNC)&_Nivostra_bam_coverage_tracks_cpp, 6},
    {"_Nivostra_bam_coverage_bigwig_tracks_cpp",
     (DL_FUNC)&_Nivostra_bam_coverage_bigwig_tracks_cpp, 11},
    {"_Nivostra_rle_list_cpp", (DL_FUNC)&_Nivostra_rle_list_cpp, 5},
    // more routines: one line each, in the order of the routine table
    {"_Nivostra_openmp_max_threads_cpp", (DL_FUNC)&_Nivostra_openmp_max_threads_cpp, 0},
    {"_Nivostra_openmp_fork_info_cpp", (DL_FUNC)&_Nivostra_openmp_fork_info_cpp, 0},
    {NULL, NULL, 0}};

extern "C" void R_init_Nivostra(DllInfo* dll) {
  R_registerRoutines(dll, NULL, call_routines, NULL, NULL);
  R_useDynamicSymbols(dll, FALSE);
}
