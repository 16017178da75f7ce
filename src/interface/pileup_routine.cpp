// .Call wrapper of the pileup: the options list in, the rows out as plain
// columns, which R turns into factors and a data frame.
#include <Rcpp.h>
#include <omp.h>

#include <algorithm>

#include "interface/engine_call.h"
#include "interface/region_arguments.h"
#include "interface/routines.h"
#include "pileup/pileup_engine.h"
#include "reader/hts_record_source.h"

namespace {
pileup_options pileup_options_from_r(Rcpp::List list) {
  pileup_options options;
  options.min_base_quality = Rcpp::as<int>(list["min_base_quality"]);
  options.max_depth = Rcpp::as<double>(list["max_depth"]);
  options.min_nucleotide_depth = uint64_t(Rcpp::as<double>(list["min_nucleotide_depth"]));
  options.min_minor_allele_depth = uint64_t(Rcpp::as<double>(list["min_minor_allele_depth"]));
  options.distinguish_strands = Rcpp::as<bool>(list["distinguish_strands"]);
  options.distinguish_nucleotides = Rcpp::as<bool>(list["distinguish_nucleotides"]);
  options.ignore_query_ns = Rcpp::as<bool>(list["ignore_query_Ns"]);
  options.include_deletions = Rcpp::as<bool>(list["include_deletions"]);
  options.include_insertions = Rcpp::as<bool>(list["include_insertions"]);
  options.breaks = Rcpp::as<std::vector<double>>(list["breaks"]);
  options.query_bins = Rcpp::as<bool>(list["query_bins"]);
  options.mates_once = Rcpp::as<bool>(list["mates_once"]);
  return options;
}

// The chunks' rows as R integer vectors: the vectors are made here, on R's
// thread, and the chunks copied into them by the threads, each chunk
// released once copied, so the rows are held twice only a chunk at a time.
Rcpp::List row_columns(pileup_rows& rows, unsigned threads) {
  std::vector<size_t> offsets(rows.chunks.size() + 1, 0);
  for (size_t c = 0; c < rows.chunks.size(); ++c)
    offsets[c + 1] = offsets[c] + rows.chunks[c].size();
  const R_xlen_t n = R_xlen_t(offsets.back());
  Rcpp::IntegerVector ref(n), pos(n), strand(n), base(n), bin(n), count(n), region(n);
  int *ref_to = ref.begin(), *pos_to = pos.begin(), *strand_to = strand.begin(),
      *base_to = base.begin(), *bin_to = bin.begin(), *count_to = count.begin(),
      *region_to = region.begin();
  const int64_t n_chunks = int64_t(rows.chunks.size());
#pragma omp parallel for num_threads(threads) schedule(dynamic, 1)
  for (int64_t c = 0; c < n_chunks; ++c) {
    row_chunk& chunk = rows.chunks[c];
    const size_t at = offsets[c];
    std::fill(ref_to + at, ref_to + at + chunk.size(), chunk.ref + 1);
    std::fill(region_to + at, region_to + at + chunk.size(), chunk.region + 1);
    std::copy(chunk.pos.begin(), chunk.pos.end(), pos_to + at);
    std::copy(chunk.strand.begin(), chunk.strand.end(), strand_to + at);
    std::copy(chunk.base.begin(), chunk.base.end(), base_to + at);
    std::copy(chunk.bin.begin(), chunk.bin.end(), bin_to + at);
    std::copy(chunk.count.begin(), chunk.count.end(), count_to + at);
    chunk = row_chunk();
  }
  return Rcpp::List::create(Rcpp::Named("ref") = ref, Rcpp::Named("pos") = pos,
                            Rcpp::Named("strand") = strand, Rcpp::Named("base") = base,
                            Rcpp::Named("bin") = bin, Rcpp::Named("count") = count,
                            Rcpp::Named("region") = region);
}
}  // namespace

// Columns "ref", "region" and "region_argument" are 1-based; "strand",
// "base" and "bin" are 0 where not told apart.
Rcpp::List pileup_cpp(const std::string& bam_path, const std::string& reference, int n_threads,
                      record_filter filter, SEXP which_seqnames, SEXP which_starts,
                      SEXP which_ends, SEXP options_list) {
  pileup_options options = pileup_options_from_r(Rcpp::List(options_list));
  options.regions = region_request_from_r(which_seqnames, which_starts, which_ends, R_NilValue);
  scan_request request{bam_path, n_threads, filter, interrupt_hook(bam_path), interrupt_check()};
  request.decoded_source = record_source_for(reference, decode_regions_of(options.regions));
  call_status status;
  plan_index_reading(request, options.regions, which_seqnames, status);
  pileup_rows rows;
  compute_pileup(request, options, status, rows);
  finish_call(status, bam_path);
  Rcpp::List out = row_columns(rows, effective_threads(n_threads));
  Rcpp::IntegerVector region_argument(rows.region_argument.begin(), rows.region_argument.end());
  out["region_argument"] = region_argument + 1;
  out["ref_names"] = Rcpp::CharacterVector(rows.ref_names.begin(), rows.ref_names.end());
  return out;
}

extern "C" SEXP _Nivostra_pileup_cpp(SEXP bam_path, SEXP n_threads, SEXP min_mapq,
                                     SEXP required_flags, SEXP excluded_flags,
                                     SEXP which_seqnames, SEXP which_starts, SEXP which_ends,
                                     SEXP options) {
  BEGIN_RCPP
  return pileup_cpp(Rcpp::as<std::string>(bam_path), reference_argument(bam_path),
                    Rcpp::as<int>(n_threads),
                    {Rcpp::as<int>(min_mapq), Rcpp::as<int>(required_flags),
                     Rcpp::as<int>(excluded_flags)},
                    which_seqnames, which_starts, which_ends, options);
  END_ENGINE_RCPP
}
