// .Call wrapper of the alignment payload reader: the named list from which
// the R code builds a GAlignments object.
#include <Rcpp.h>

#include <chrono>
#include <cstdlib>

#include "alignments/alignment_payload.h"
#include "alignments/cigar_string_cache.h"
#include "alignments/mate_pairing.h"
#include "interface/column_builders.h"
#include "interface/engine_call.h"
#include "interface/lazy_strings.h"
#include "interface/region_arguments.h"
#include "interface/routines.h"

namespace {
using steady = std::chrono::steady_clock;

double seconds_between(steady::time_point from, steady::time_point to) {
  return double(std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count()) / 1e9;
}

// Present in the environment, whatever its value, asks for the timing lines.
bool profile_requested() { return std::getenv("NIVOSTRA_GA_PROFILE") != nullptr; }

// Most CIGAR texts of a file repeat; the cache hands each repeat the string
// made for its first occurrence instead of looking it up in R's string table.
// `out` is allocated by the caller with one element per entry.
void fill_cigar_character(const string_pool& pool, Rcpp::CharacterVector& out) {
  const uint64_t n = pool.size();
  SEXP raw = out;
  cigar_string_cache<SEXP> cache;
  auto make = [](const char* text, uint32_t length) {
    return Rf_mkCharLenCE(text, int(length), CE_NATIVE);
  };
  for (uint64_t i = 0; i < n; ++i) {
    const uint64_t length = pool.length(i);
    if (length == 0) {
      SET_STRING_ELT(raw, R_xlen_t(i), R_BlankString);
    } else if (length > uint64_t(INT32_MAX)) {
      Rcpp::stop("CIGAR text too long for an R string");
    } else {
      SET_STRING_ELT(raw, R_xlen_t(i), cache.get(pool.entry(i), uint32_t(length), make));
    }
  }
}

// The read names are taken out of `c` into a vector that makes each R
// string only when it is first asked for.
Rcpp::List metadata_columns(alignment_columns& c, const alignment_fields& f,
                            const std::vector<std::string>& ref_names) {
  Rcpp::List columns;
  if (f.qname) {
    std::vector<string_pool> names;
    names.push_back(std::move(c.qname));
    columns["qname"] = lazy_character(std::move(names));
  }
  if (f.flag) columns["flag"] = integer_column(c.flag);
  if (f.qwidth) columns["qwidth"] = integer_column(c.qwidth);
  if (f.mapq) columns["mapq"] = integer_column(c.mapq);
  if (f.mrnm) columns["mrnm"] = reference_factor(c.mrnm, ref_names);
  if (f.mpos) columns["mpos"] = integer_column(c.mpos);
  if (f.isize) columns["isize"] = integer_column(c.isize);
  return columns;
}

// The result list of both routines; `shown` names the metadata columns
// returned (the engine may have collected more).
Rcpp::List payload_list(alignment_payload& payload, const alignment_fields& shown,
                        bool profile, steady::time_point t0) {
  const alignment_timing& timing = payload.timing;
  if (profile)
    REprintf("[galignments_cpp/loop] fillReads(decompress)=%.1fs  parallel_fill=%.1fs  "
             "serial_merge=%.1fs\n",
             timing.fill, timing.parallel, timing.merge);
  const steady::time_point t_loop = steady::now();

  alignment_columns& c = payload.columns;
  // Allocated before the metadata columns exist: an allocation that starts
  // R's garbage collector costs more the more objects are alive.
  Rcpp::CharacterVector cigar(static_cast<R_xlen_t>(c.cigar.size()));
  Rcpp::List mcols = metadata_columns(c, shown, payload.ref_names);
  const steady::time_point t_mcols = steady::now();
  fill_cigar_character(c.cigar, cigar);
  const steady::time_point t_cigar = steady::now();

  Rcpp::NumericVector seqlengths(payload.ref_lengths.begin(), payload.ref_lengths.end());
  Rcpp::List result = Rcpp::List::create(
      Rcpp::Named("n") = int(c.records),
      Rcpp::Named("seqnames_runval") = integer_column(c.seqnames.values),
      Rcpp::Named("seqnames_runlen") = integer_column(c.seqnames.lengths),
      Rcpp::Named("strand_runval") = integer_column(c.strand.values),
      Rcpp::Named("strand_runlen") = integer_column(c.strand.lengths),
      Rcpp::Named("start") = integer_column(c.start), Rcpp::Named("cigar") = cigar,
      Rcpp::Named("mcols") = mcols,
      Rcpp::Named("seqnames_header") = character_column(payload.ref_names),
      Rcpp::Named("seqlengths_header") = seqlengths,
      Rcpp::Named("n_nonstandard_cigar") = double(c.nonstandard_cigars),
      Rcpp::Named("n_out_of_bound") = double(c.out_of_bound));
  if (profile) {
    const steady::time_point t_end = steady::now();
    REprintf("[galignments_cpp] read_loop+merge=%.1fs  mcols=%.1fs  cigar_strsxp=%.1fs  "
             "payload_wrap=%.1fs  total=%.1fs\n",
             seconds_between(t0, t_loop), seconds_between(t_loop, t_mcols),
             seconds_between(t_mcols, t_cigar), seconds_between(t_cigar, t_end),
             seconds_between(t0, t_end));
  }
  return result;
}

alignment_request payload_request(const std::string& bam_path, int n_threads, int min_mapq,
                                  int required_flags, int excluded_flags, int field_mask) {
  alignment_request request;
  request.scan = scan_request{bam_path, n_threads, {min_mapq, required_flags, excluded_flags},
                              interrupt_hook(bam_path)};
  request.fields = alignment_fields::from_mask(field_mask);
  return request;
}

Rcpp::IntegerVector one_based(const std::vector<int32_t>& indices) {
  Rcpp::IntegerVector out(Rcpp::no_init(static_cast<R_xlen_t>(indices.size())));
  for (size_t i = 0; i < indices.size(); ++i) out[R_xlen_t(i)] = indices[i] + 1;
  return out;
}
}  // namespace

Rcpp::List galignments_cpp(const std::string& bam_path, int n_threads, int min_mapq,
                           int required_flags, int excluded_flags, int field_mask) {
  const steady::time_point t0 = steady::now();
  alignment_request request =
      payload_request(bam_path, n_threads, min_mapq, required_flags, excluded_flags, field_mask);
  call_status status;
  alignment_payload payload = read_alignment_payload(request, status);
  finish_call(status, bam_path);
  return payload_list(payload, request.fields, profile_requested(), t0);
}

// galignments_cpp restricted to the records overlapping regions (none
// given: every record), with "out_of_bound_records" (1-based), and with
// `pair` also the mates paired: the names,
// flags and mate columns the pairing needs are collected (and returned only
// when field_mask asks for them; flags always), and the list gains
// "pair_first", "pair_last" and "ambiguous", 1-based record numbers.
Rcpp::List galignments_select_cpp(const std::string& bam_path, int n_threads, int min_mapq,
                                  int required_flags, int excluded_flags, int field_mask,
                                  bool pair, SEXP which_seqnames, SEXP which_starts,
                                  SEXP which_ends) {
  const steady::time_point t0 = steady::now();
  alignment_request request =
      payload_request(bam_path, n_threads, min_mapq, required_flags, excluded_flags, field_mask);
  request.regions = region_request_from_r(which_seqnames, which_starts, which_ends, R_NilValue);
  alignment_fields shown = request.fields;
  if (pair) {
    shown.flag = true;
    request.fields.qname = request.fields.flag = request.fields.mrnm = request.fields.mpos = true;
  }
  call_status status;
  alignment_payload payload = read_alignment_payload(request, status);
  finish_call(status, bam_path);
  mate_pairs pairs;
  if (pair) pairs = pair_mates(payload.columns);
  std::vector<int32_t> outside(payload.columns.out_of_bound_records.begin(),
                               payload.columns.out_of_bound_records.end());
  Rcpp::List result = payload_list(payload, shown, profile_requested(), t0);
  result["out_of_bound_records"] = one_based(outside);
  if (!pair) return result;
  result["pair_first"] = one_based(pairs.first);
  result["pair_last"] = one_based(pairs.last);
  result["ambiguous"] = one_based(pairs.ambiguous);
  return result;
}

extern "C" SEXP _Nivostra_galignments_cpp(SEXP bam_path, SEXP n_threads, SEXP min_mapq,
                                          SEXP required_flags, SEXP excluded_flags,
                                          SEXP field_mask) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::RNGScope rcpp_rngScope_gen;
  rcpp_result_gen = galignments_cpp(
      Rcpp::as<std::string>(bam_path), Rcpp::as<int>(n_threads), Rcpp::as<int>(min_mapq),
      Rcpp::as<int>(required_flags), Rcpp::as<int>(excluded_flags), Rcpp::as<int>(field_mask));
  return rcpp_result_gen;
  END_ENGINE_RCPP
}

extern "C" SEXP _Nivostra_galignments_select_cpp(SEXP bam_path, SEXP n_threads,
                                                 SEXP min_mapq, SEXP required_flags,
                                                 SEXP excluded_flags, SEXP field_mask,
                                                 SEXP pair, SEXP which_seqnames,
                                                 SEXP which_starts, SEXP which_ends) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::RNGScope rcpp_rngScope_gen;
  rcpp_result_gen = galignments_select_cpp(
      Rcpp::as<std::string>(bam_path), Rcpp::as<int>(n_threads), Rcpp::as<int>(min_mapq),
      Rcpp::as<int>(required_flags), Rcpp::as<int>(excluded_flags), Rcpp::as<int>(field_mask),
      Rcpp::as<bool>(pair), which_seqnames, which_starts, which_ends);
  return rcpp_result_gen;
  END_ENGINE_RCPP
}
