// .Call routine of the pileup: the request in, the rows out as plain
// columns, which R turns into factors and a data frame.
#include <Rcpp.h>
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "interface/engine_call.h"
#include "interface/call_arguments.h"
#include "interface/routines.h"
#include "pileup/pileup_engine.h"

namespace {
// Hands the heap's free pages back to the system: what the pass freed (its
// count blocks, the reader's buffers) would otherwise stay resident beside
// the R columns.
void release_free_pages() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

// A column of n integers, its pages left untouched until written.
Rcpp::IntegerVector unfilled_column(R_xlen_t n) {
  return Rcpp::IntegerVector(Rf_allocVector(INTSXP, n));
}

// The chunks' rows as R integer vectors: the vectors are made here, on R's
// thread, and the chunks copied into them by the threads in the order they
// were made, each released once copied, which gives their memory back as
// the copy goes (see row_chunk.h): the R columns grow into memory as the
// chunks leave it, so that the rows are held twice only a few chunks at a
// time. Columns that would hold only zeros (bins without bins, regions
// without regions) are left out: each costs 4 bytes a row.
Rcpp::List row_columns(pileup_rows& rows, bool binned, bool with_regions, unsigned threads) {
  const size_t n_chunks = rows.chunks.size();
  std::vector<size_t> offsets(n_chunks + 1, 0);
  for (size_t c = 0; c < n_chunks; ++c) offsets[c + 1] = offsets[c] + rows.chunks[c].size();
  const R_xlen_t n = R_xlen_t(offsets.back());
  release_free_pages();
  Rcpp::IntegerVector ref = unfilled_column(n), pos = unfilled_column(n),
                      strand = unfilled_column(n), base = unfilled_column(n),
                      count = unfilled_column(n);
  Rcpp::IntegerVector bin = unfilled_column(binned ? n : 0),
                      region = unfilled_column(with_regions ? n : 0);
  int *ref_to = ref.begin(), *pos_to = pos.begin(), *strand_to = strand.begin(),
      *base_to = base.begin(), *bin_to = bin.begin(), *count_to = count.begin(),
      *region_to = region.begin();
  std::vector<size_t> order(n_chunks);
  for (size_t c = 0; c < n_chunks; ++c) order[c] = c;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return rows.chunks[a].sequence < rows.chunks[b].sequence;
  });
#pragma omp parallel for num_threads(threads) schedule(dynamic, 1)
  for (int64_t k = 0; k < int64_t(n_chunks); ++k) {
    const size_t c = order[k];
    row_chunk& chunk = rows.chunks[c];
    const size_t at = offsets[c], size = chunk.size();
    std::fill(ref_to + at, ref_to + at + size, chunk.ref + 1);
    if (with_regions) std::fill(region_to + at, region_to + at + size, chunk.region + 1);
    std::copy(chunk.pos(), chunk.pos() + size, pos_to + at);
    std::copy(chunk.strand(), chunk.strand() + size, strand_to + at);
    std::copy(chunk.base(), chunk.base() + size, base_to + at);
    if (binned) std::copy(chunk.bin(), chunk.bin() + size, bin_to + at);
    std::copy(chunk.count(), chunk.count() + size, count_to + at);
    chunk = row_chunk();
  }
  rows.chunks.clear();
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
    call_status status = run_call(request, [&](call_status& status) {
      compute_pileup(request.scan, options, status, rows);
    });
    const auto t0 = std::chrono::steady_clock::now();
    Rcpp::List out = row_columns(rows, !options.breaks.empty(), !request.regions.empty(),
                                 request.threads);
    if (request.profile) {
      char line[96];
      std::snprintf(line, sizeof line, "[pileup] columns=%.2fs",
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
      status.log.add(log_level::profile, line);
      say_profile_lines(status);
    }
    Rcpp::IntegerVector region_argument(rows.region_argument.begin(),
                                        rows.region_argument.end());
    out["region_argument"] = region_argument + 1;
    out["ref_names"] = Rcpp::CharacterVector(rows.ref_names.begin(), rows.ref_names.end());
    return SEXP(out);
  });
}
