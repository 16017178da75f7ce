// .Call routine of the pileup: the request in, the rows out as plain
// columns, which R turns into factors and a data frame.
#include <Rcpp.h>
#include <omp.h>

#include <algorithm>

#include "interface/engine_call.h"
#include "interface/call_arguments.h"
#include "interface/routines.h"
#include "pileup/pileup_engine.h"

namespace {
// The chunks' rows as R integer vectors: the vectors are made here, on R's
// thread, and the chunks copied into them by the threads, each chunk
// released once copied, so the rows are held twice only a chunk at a time.
// Columns that would hold only zeros (bins without bins, regions without
// regions) are left out: each costs 4 bytes a row.
Rcpp::List row_columns(pileup_rows& rows, bool binned, bool with_regions, unsigned threads) {
  std::vector<size_t> offsets(rows.chunks.size() + 1, 0);
  for (size_t c = 0; c < rows.chunks.size(); ++c)
    offsets[c + 1] = offsets[c] + rows.chunks[c].size();
  const R_xlen_t n = R_xlen_t(offsets.back());
  Rcpp::IntegerVector ref(n), pos(n), strand(n), base(n), count(n);
  Rcpp::IntegerVector bin(binned ? n : 0), region(with_regions ? n : 0);
  int *ref_to = ref.begin(), *pos_to = pos.begin(), *strand_to = strand.begin(),
      *base_to = base.begin(), *bin_to = bin.begin(), *count_to = count.begin(),
      *region_to = region.begin();
  const int64_t n_chunks = int64_t(rows.chunks.size());
#pragma omp parallel for num_threads(threads) schedule(dynamic, 1)
  for (int64_t c = 0; c < n_chunks; ++c) {
    row_chunk& chunk = rows.chunks[c];
    const size_t at = offsets[c];
    std::fill(ref_to + at, ref_to + at + chunk.size(), chunk.ref + 1);
    if (with_regions) std::fill(region_to + at, region_to + at + chunk.size(), chunk.region + 1);
    std::copy(chunk.pos.begin(), chunk.pos.end(), pos_to + at);
    std::copy(chunk.strand.begin(), chunk.strand.end(), strand_to + at);
    std::copy(chunk.base.begin(), chunk.base.end(), base_to + at);
    if (binned) std::copy(chunk.bin.begin(), chunk.bin.end(), bin_to + at);
    std::copy(chunk.count.begin(), chunk.count.end(), count_to + at);
    chunk = row_chunk();
  }
  return Rcpp::List::create(Rcpp::Named("ref") = ref, Rcpp::Named("pos") = pos,
                            Rcpp::Named("strand") = strand, Rcpp::Named("base") = base,
                            Rcpp::Named("bin") = bin, Rcpp::Named("count") = count,
                            Rcpp::Named("region") = region);
}
}  // namespace

// The rows as columns "ref", "pos", "strand", "base", "bin", "count",
// "region" (1-based; "strand", "base" and "bin" 0 where not told apart),
// with "region_argument" (the argument position of each kept region,
// 1-based) and "ref_names".
extern "C" SEXP _Nivostra_pileup_cpp(SEXP list) {
  return request_routine(list, [](call_request& request) {
    const pileup_options options = pileup_options_of(request);
    pileup_rows rows;
    run_call(request, [&](call_status& status) {
      compute_pileup(request.scan, options, status, rows);
    });
    Rcpp::List out = row_columns(rows, !options.breaks.empty(), !request.regions.empty(),
                                 request.threads);
    Rcpp::IntegerVector region_argument(rows.region_argument.begin(),
                                        rows.region_argument.end());
    out["region_argument"] = region_argument + 1;
    out["ref_names"] = Rcpp::CharacterVector(rows.ref_names.begin(), rows.ref_names.end());
    return SEXP(out);
  });
}
