// The .Call routines of the package, in registration order, with their
// number of arguments: the one table that both declares the wrappers and
// registers them (init.cpp). Adding a routine means an engine, a wrapper
// beside the routines of its subsystem in this folder, and one row here.
#pragma once
#include <Rinternals.h>

#define NIVOSTRA_ROUTINES(X)             \
  X(decode_compact_seq_cpp, 2)           \
  X(decode_compact_qual_cpp, 1)          \
  X(read_bam_cpp, 16)                    \
  X(galignments_cpp, 6)                  \
  X(galignments_select_cpp, 11)          \
  X(count_bam_cpp, 9)                    \
  X(count_regions_cpp, 8)                \
  X(feature_counts_cpp, 10)              \
  X(mapq_dist_cpp, 8)                    \
  X(fragment_sizes_cpp, 10)              \
  X(bam_coverage_cpp, 5)                 \
  X(bam_coverage_bigwig_cpp, 10)         \
  X(bam_coverage_tracks_cpp, 6)          \
  X(bam_coverage_bigwig_tracks_cpp, 12)  \
  X(rle_list_cpp, 5)                     \
  X(openmp_max_threads_cpp, 0)           \
  X(openmp_fork_info_cpp, 0)             \
  X(na_where_equal_cpp, 2)               \
  X(is_lazy_pending_cpp, 1)              \
  X(pileup_cpp, 9)

// SEXP parameter lists of each length, for the declarations below; a wrapper
// defined with another number of arguments than its row says fails to build.
#define NIVOSTRA_ARGS_0
#define NIVOSTRA_ARGS_1 SEXP
#define NIVOSTRA_ARGS_2 NIVOSTRA_ARGS_1, SEXP
#define NIVOSTRA_ARGS_3 NIVOSTRA_ARGS_2, SEXP
#define NIVOSTRA_ARGS_4 NIVOSTRA_ARGS_3, SEXP
#define NIVOSTRA_ARGS_5 NIVOSTRA_ARGS_4, SEXP
#define NIVOSTRA_ARGS_6 NIVOSTRA_ARGS_5, SEXP
#define NIVOSTRA_ARGS_7 NIVOSTRA_ARGS_6, SEXP
#define NIVOSTRA_ARGS_8 NIVOSTRA_ARGS_7, SEXP
#define NIVOSTRA_ARGS_9 NIVOSTRA_ARGS_8, SEXP
#define NIVOSTRA_ARGS_10 NIVOSTRA_ARGS_9, SEXP
#define NIVOSTRA_ARGS_11 NIVOSTRA_ARGS_10, SEXP
#define NIVOSTRA_ARGS_12 NIVOSTRA_ARGS_11, SEXP
#define NIVOSTRA_ARGS_13 NIVOSTRA_ARGS_12, SEXP
#define NIVOSTRA_ARGS_14 NIVOSTRA_ARGS_13, SEXP
#define NIVOSTRA_ARGS_15 NIVOSTRA_ARGS_14, SEXP
#define NIVOSTRA_ARGS_16 NIVOSTRA_ARGS_15, SEXP

#define NIVOSTRA_DECLARE_ROUTINE(name, n_args) SEXP _Nivostra_##name(NIVOSTRA_ARGS_##n_args);

extern "C" {
NIVOSTRA_ROUTINES(NIVOSTRA_DECLARE_ROUTINE)
}
