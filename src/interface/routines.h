// The .Call routines of the package, in registration order, with their
// number of arguments: the one table that both declares the routines and
// registers them (init.cpp).
//
// The first eleven are the positional routines of the registered interface;
// each is a thin adapter onto the body of the request routine of its
// subsystem. The package's R functions call the request routines, which
// take one argument, the named list of call_arguments.h. Adding a routine
// means an engine, a body and its routine beside the routines of its
// subsystem in this folder, and one row here.
#pragma once
#include <Rinternals.h>

#define NIVOSTRA_ROUTINES(X)             \
  X(decode_compact_seq_cpp, 2)           \
  X(decode_compact_qual_cpp, 1)          \
  X(read_bam_cpp, 16)                    \
  X(galignments_cpp, 6)                  \
  X(count_bam_cpp, 9)                    \
  X(fragment_sizes_cpp, 7)               \
  X(mapq_dist_cpp, 5)                    \
  X(bam_coverage_cpp, 5)                 \
  X(bam_coverage_bigwig_cpp, 10)         \
  X(openmp_max_threads_cpp, 0)           \
  X(openmp_fork_info_cpp, 0)             \
  X(read_records_cpp, 1)                 \
  X(alignment_payload_cpp, 1)            \
  X(count_reads_cpp, 1)                  \
  X(count_features_cpp, 1)               \
  X(mapq_table_cpp, 1)                   \
  X(fragment_size_table_cpp, 1)          \
  X(coverage_runs_cpp, 1)                \
  X(coverage_bigwig_cpp, 1)              \
  X(depth_summaries_cpp, 1)              \
  X(bam_write_cpp, 1)                    \
  X(rle_list_cpp, 5)                     \
  X(track_runs_cpp, 1)                   \
  X(header_references_cpp, 1)            \
  X(na_where_equal_cpp, 2)               \
  X(is_lazy_pending_cpp, 1)              \
  X(pileup_cpp, 1)                       \
  X(remote_head_cpp, 2)                  \
  X(remote_fetch_cpp, 4)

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
