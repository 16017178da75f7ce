// The .Call wrappers registered by R_init_Nivostra. Each lives beside the
// routines of its subsystem in this folder.
#pragma once
#include <Rinternals.h>

extern "C" {
SEXP _Nivostra_openmp_max_threads_cpp();
SEXP _Nivostra_openmp_fork_info_cpp();
SEXP _Nivostra_mapq_dist_cpp(SEXP bam_path, SEXP n_threads, SEXP min_mapq,
                             SEXP required_flags, SEXP excluded_flags);
SEXP _Nivostra_fragment_sizes_cpp(SEXP bam_path, SEXP n_threads, SEXP min_mapq,
                                  SEXP required_flags, SEXP excluded_flags,
                                  SEXP dense_max, SEXP require_both_mapped);
// further routines: declared by their own files below this line
SEXP _Nivostra_decode_compact_seq_cpp(SEXP seq, SEXP qwidth);
SEXP _Nivostra_decode_compact_qual_cpp(SEXP qual);
SEXP _Nivostra_read_bam_cpp(SEXP bam_path, SEXP n_threads, SEXP min_mapq,
                            SEXP include_unmapped, SEXP include_seq, SEXP include_qual,
                            SEXP compact_seq_qual, SEXP required_flags, SEXP excluded_flags,
                            SEXP tags, SEXP which_seqnames, SEXP which_starts,
                            SEXP which_ends, SEXP which_labels, SEXP include_which_label,
                            SEXP field_mask);
SEXP _Nivostra_galignments_cpp(SEXP bam_path, SEXP n_threads, SEXP min_mapq,
                               SEXP required_flags, SEXP excluded_flags, SEXP field_mask);
SEXP _Nivostra_galignments_select_cpp(SEXP bam_path, SEXP n_threads, SEXP min_mapq,
                                      SEXP required_flags, SEXP excluded_flags, SEXP field_mask,
                                      SEXP pair, SEXP which_seqnames, SEXP which_starts,
                                      SEXP which_ends);
SEXP _Nivostra_count_bam_cpp(SEXP bam_path, SEXP n_threads, SEXP min_mapq,
                             SEXP include_unmapped, SEXP required_flags,
                             SEXP excluded_flags, SEXP which_seqnames, SEXP which_starts,
                             SEXP which_ends);
SEXP _Nivostra_count_regions_cpp(SEXP bam_path, SEXP n_threads, SEXP min_mapq,
                                 SEXP required_flags, SEXP excluded_flags,
                                 SEXP which_seqnames, SEXP which_starts, SEXP which_ends);
SEXP _Nivostra_bam_coverage_cpp(SEXP bam_path, SEXP n_threads, SEXP min_mapq,
                                SEXP required_flags, SEXP excluded_flags);
// Coverage tracks: the two routines above plus a list of track settings.
SEXP _Nivostra_bam_coverage_tracks_cpp(SEXP bam_path, SEXP n_threads, SEXP min_mapq,
                                       SEXP required_flags, SEXP excluded_flags,
                                       SEXP track_options);
SEXP _Nivostra_bam_coverage_bigwig_tracks_cpp(SEXP bam_path, SEXP out_path, SEXP n_threads,
                                              SEXP min_mapq, SEXP required_flags,
                                              SEXP excluded_flags, SEXP zoom_levels,
                                              SEXP compress_level, SEXP parallel_compress,
                                              SEXP verbose, SEXP track_options);
SEXP _Nivostra_rle_list_cpp(SEXP values, SEXP lengths, SEXP names, SEXP rle_class,
                            SEXP list_class);
SEXP _Nivostra_bam_coverage_bigwig_cpp(SEXP bam_path, SEXP out_path, SEXP n_threads,
                                       SEXP min_mapq, SEXP required_flags,
                                       SEXP excluded_flags, SEXP zoom_levels,
                                       SEXP compress_level, SEXP parallel_compress,
                                       SEXP verbose);
}
