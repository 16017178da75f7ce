// .Call wrapper of the alignment payload reader: the named list from which
// the R code builds a GAlignments object.
#include <Rcpp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "alignments/alignment_payload.h"
#include "alignments/mate_pairing.h"
#include "extract/text_dictionary.h"
#include "interface/column_builders.h"
#include "interface/engine_call.h"
#include "interface/lazy_strings.h"
#include "interface/owned_vectors.h"
#include "interface/region_arguments.h"
#include "interface/routines.h"
#include "interface/string_sets.h"
#include "reader/sources/hts_record_source.h"
#include "call/thread_rule.h"

namespace {
using steady = std::chrono::steady_clock;

double seconds_between(steady::time_point from, steady::time_point to) {
  return double(std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count()) / 1e9;
}

// A factor whose codes are `codes` (taken over), with the given levels.
SEXP owned_factor(std::vector<int32_t> codes, const Rcpp::CharacterVector& levels) {
  Rcpp::RObject factor(owned_integers(std::move(codes)));
  make_factor(factor, levels);
  return factor;
}

// The read names are taken out of `c` into a vector that makes each R
// string only when it is first asked for.
Rcpp::List metadata_columns(alignment_columns& c, const alignment_fields& f,
                            const Rcpp::CharacterVector& ref_levels) {
  Rcpp::List columns;
  if (f.qname) {
    std::vector<string_pool> names;
    names.push_back(std::move(c.qname));
    columns["qname"] = lazy_character(std::move(names));
  }
  if (f.flag) columns["flag"] = owned_integers(std::move(c.flag));
  if (f.qwidth) columns["qwidth"] = owned_integers(std::move(c.qwidth));
  if (f.mapq) columns["mapq"] = owned_integers(std::move(c.mapq));
  if (f.mrnm) {
    reference_factor_codes(c.mrnm.data(), c.mrnm.size(), uint64_t(ref_levels.size()),
                           c.mrnm.data());
    columns["mrnm"] = owned_factor(std::move(c.mrnm), ref_levels);
  }
  if (f.mpos) columns["mpos"] = owned_integers(std::move(c.mpos));
  if (f.isize) columns["isize"] = owned_integers(std::move(c.isize));
  return columns;
}

// A merged tag column as readGAlignments() gives it: logical NA for a tag no
// record holds, character for text (missing values are the sentinel, made
// NA by the R code), integer when every value is an integer in R's range,
// else double.
SEXP tag_vector(tag_column& column) {
  const R_xlen_t n = R_xlen_t(column.count());
  switch (column.kind()) {
    case tag_kind::none: return Rcpp::LogicalVector(n, NA_LOGICAL);
    case tag_kind::string: {
      std::vector<string_pool> parts;
      parts.push_back(column.take_strings());
      return lazy_character(std::move(parts));
    }
    case tag_kind::integer:
      if (column.fits_int()) {
        Rcpp::IntegerVector out(Rcpp::no_init(n));
        R_xlen_t i = 0;
        for (double x : column.numbers()) out[i++] = is_na_real(x) ? NA_INTEGER : int32_t(x);
        return out;
      }
      break;
    case tag_kind::real: break;
  }
  return Rcpp::NumericVector(column.numbers().begin(), column.numbers().end());
}

// The sequence, quality and tag columns, named "seq", "qual" and by tag.
void record_columns_into(Rcpp::List& columns, alignment_columns& c, const alignment_fields& f,
                         const std::vector<std::string>& tags, unsigned threads) {
  auto string_set = [threads](std::vector<string_pool>& pieces, const char* class_name,
                              const char* element_type) {
    pool_sequence pools;
    for (const string_pool& piece : pieces) pools.push_back(&piece);
    Rcpp::RObject set(build_string_set(pools, class_name, element_type, threads));
    std::vector<string_pool>().swap(pieces);
    return set;
  };
  if (f.seq) columns["seq"] = string_set(c.seq_pieces, "DNAStringSet", "DNAString");
  if (f.qual) columns["qual"] = string_set(c.qual_pieces, "PhredQuality", "BString");
  for (size_t t = 0; t < tags.size(); ++t) {
    columns[tags[t]] = tag_vector(c.tags[t]);
    c.tags[t].release();
  }
}

std::vector<int32_t> expand_runs(const run_list& runs, uint64_t n) {
  std::vector<int32_t> out;
  out.reserve(n);
  for (size_t r = 0; r < runs.values.size(); ++r)
    out.insert(out.end(), size_t(runs.lengths[r]), runs.values[r]);
  return out;
}

std::vector<int32_t> gather(const std::vector<int32_t>& values, const std::vector<int32_t>& at) {
  std::vector<int32_t> out(at.size());
  for (size_t k = 0; k < at.size(); ++k) out[k] = values[size_t(at[k])];
  return out;
}

// One mate of every pair (`records`, 0-based): the columns of an unnamed
// GAlignments, seqnames and strand as factors.
Rcpp::List mate_columns(const std::vector<int32_t>& records, const std::vector<int32_t>& seqnames,
                        const std::vector<int32_t>& strands, const alignment_columns& c,
                        const text_dictionary& cigar, SEXP dictionary,
                        const Rcpp::CharacterVector& ref_levels) {
  return Rcpp::List::create(
      Rcpp::Named("seqnames") = owned_factor(gather(seqnames, records), ref_levels),
      Rcpp::Named("strand") = owned_factor(gather(strands, records), strand_level_names()),
      Rcpp::Named("start") = owned_integers(gather(c.start, records)),
      Rcpp::Named("cigar") = coded_strings(gather(cigar.codes, records), dictionary));
}

Rcpp::IntegerVector one_based(std::vector<int32_t> indices) {
  for (int32_t& i : indices) ++i;
  return owned_integers(std::move(indices));
}

// The result list of both routines; `shown` names the metadata columns
// returned (the engine may have collected more). With `pairs`, the list
// also holds the two mates of every pair ("first", "last") and the pairs'
// record numbers.
Rcpp::List payload_list(alignment_payload& payload, const alignment_fields& shown,
                        const std::vector<std::string>& tags, const mate_pairs* pairs,
                        unsigned threads, call_status& status, bool profile,
                        steady::time_point t0) {
  const alignment_timing& timing = payload.timing;
  char line[256];
  if (profile) {
    std::snprintf(line, sizeof line,
                  "[galignments_cpp/loop] next_batch(decompress)=%.1fs  parallel_fill=%.1fs  "
                  "serial_merge=%.1fs",
                  timing.fill, timing.parallel, timing.merge);
    status.log.add(log_level::profile, line);
  }
  const steady::time_point t_loop = steady::now();

  alignment_columns& c = payload.columns;
  const Rcpp::CharacterVector ref_levels(payload.ref_names.begin(), payload.ref_names.end());
  // CIGARs as codes into a dictionary of their distinct texts: most texts
  // of a file repeat, and a code takes 4 bytes outside R's heap.
  std::vector<const string_pool*> pieces;
  for (const string_pool& piece : c.cigar_pieces) pieces.push_back(&piece);
  text_dictionary cigar = code_texts(pieces, threads);
  const Rcpp::CharacterVector dictionary(dictionary_vector(cigar.dictionary));
  std::vector<string_pool>().swap(c.cigar_pieces);
  const steady::time_point t_cigar = steady::now();

  Rcpp::List first_mates, last_mates;
  if (pairs) {
    const std::vector<int32_t> seqnames = expand_runs(c.seqnames, c.records);
    const std::vector<int32_t> strands = expand_runs(c.strand, c.records);
    first_mates = mate_columns(pairs->first, seqnames, strands, c, cigar, dictionary, ref_levels);
    last_mates = mate_columns(pairs->last, seqnames, strands, c, cigar, dictionary, ref_levels);
  }
  Rcpp::List mcols = metadata_columns(c, shown, ref_levels);
  record_columns_into(mcols, c, shown, tags, threads);
  const steady::time_point t_mcols = steady::now();

  Rcpp::NumericVector seqlengths(payload.ref_lengths.begin(), payload.ref_lengths.end());
  Rcpp::List result = Rcpp::List::create(
      Rcpp::Named("n") = int(c.records),
      Rcpp::Named("seqnames_runval") = integer_column(c.seqnames.values),
      Rcpp::Named("seqnames_runlen") = integer_column(c.seqnames.lengths),
      Rcpp::Named("strand_runval") = integer_column(c.strand.values),
      Rcpp::Named("strand_runlen") = integer_column(c.strand.lengths),
      Rcpp::Named("start") = owned_integers(std::move(c.start)),
      Rcpp::Named("cigar") = coded_strings(std::move(cigar.codes), dictionary),
      Rcpp::Named("mcols") = mcols,
      Rcpp::Named("seqnames_header") = ref_levels,
      Rcpp::Named("seqlengths_header") = seqlengths,
      Rcpp::Named("n_nonstandard_cigar") = double(c.nonstandard_cigars),
      Rcpp::Named("n_out_of_bound") = double(c.out_of_bound));
  if (pairs) {
    result["first"] = first_mates;
    result["last"] = last_mates;
    result["pair_first"] = one_based(pairs->first);
    result["pair_last"] = one_based(pairs->last);
    result["ambiguous"] = one_based(pairs->ambiguous);
  }
  if (profile) {
    const steady::time_point t_end = steady::now();
    std::snprintf(line, sizeof line,
                  "[galignments_cpp] read_loop+merge=%.1fs  mcols=%.1fs  cigar_strsxp=%.1fs  "
                  "payload_wrap=%.1fs  total=%.1fs",
                  seconds_between(t0, t_loop), seconds_between(t_cigar, t_mcols),
                  seconds_between(t_loop, t_cigar), seconds_between(t_mcols, t_end),
                  seconds_between(t0, t_end));
    status.log.add(log_level::profile, line);
  }
  say_profile_lines(status);
  return result;
}

unsigned threads_of(const alignment_request& request) {
  return unsigned(request.scan.n_threads);
}

alignment_request payload_request(const std::string& bam_path, const std::string& reference,
                                  int n_threads, int min_mapq, int required_flags,
                                  int excluded_flags, int field_mask) {
  alignment_request request;
  request.scan = scan_request{bam_path, int(effective_threads(n_threads)), {min_mapq, required_flags, excluded_flags},
                              interrupt_hook(bam_path)};
  request.scan.decoded_source = record_source_for(reference);
  request.scan.profile = profile_switch("NIVOSTRA_GA_PROFILE", true);
  request.fields = alignment_fields::from_mask(field_mask);
  return request;
}

}  // namespace

Rcpp::List galignments_cpp(const std::string& bam_path, const std::string& reference, int n_threads,
                           int min_mapq, int required_flags, int excluded_flags, int field_mask) {
  const steady::time_point t0 = steady::now();
  alignment_request request = payload_request(bam_path, reference, n_threads, min_mapq,
                                              required_flags, excluded_flags, field_mask);
  call_status status;
  alignment_payload payload = read_alignment_payload(request, status);
  finish_call(status, bam_path);
  return payload_list(payload, request.fields, {}, nullptr, threads_of(request), status,
                      request.scan.profile, t0);
}

// galignments_cpp restricted to the records overlapping regions (none
// given: every record), with "out_of_bound_records" (1-based), and with
// `pair` also the mates paired: the names,
// flags and mate columns the pairing needs are collected (and returned only
// when field_mask asks for them; flags always), and the list gains
// "pair_first", "pair_last" and "ambiguous", 1-based record numbers, and
// "first" and "last", the columns of each pair's two mates. Field bits 11
// and 12 add the "seq" and "qual" columns, and `tags` one column per tag.
Rcpp::List galignments_select_cpp(const std::string& bam_path, const std::string& reference,
                                  int n_threads, int min_mapq, int required_flags,
                                  int excluded_flags, int field_mask, bool pair,
                                  SEXP which_seqnames, SEXP which_starts, SEXP which_ends,
                                  const Rcpp::CharacterVector& tags) {
  const steady::time_point t0 = steady::now();
  alignment_request request = payload_request(bam_path, reference, n_threads, min_mapq,
                                              required_flags, excluded_flags, field_mask);
  const unsigned mask = field_mask < 0 ? 0u : unsigned(field_mask);
  request.fields.seq = (mask >> 11) & 1u;
  request.fields.qual = (mask >> 12) & 1u;
  if (request.fields.seq || request.fields.qual) load_string_set_packages();
  for (R_xlen_t i = 0; i < tags.size(); ++i)
    if (!Rcpp::CharacterVector::is_na(tags[i])) request.tags.emplace_back(tags[i]);
  request.regions = region_request_from_r(which_seqnames, which_starts, which_ends, R_NilValue);
  request.scan.decoded_source =
      record_source_for(reference, request.regions);
  alignment_fields shown = request.fields;
  if (pair) {
    shown.flag = true;
    request.fields.qname = request.fields.flag = request.fields.mrnm = request.fields.mpos = true;
  }
  call_status status;
  plan_index_reading(request.scan, request.regions, which_seqnames, status);
  alignment_payload payload = read_alignment_payload(request, status);
  finish_call(status, bam_path);
  mate_pairs pairs;
  if (pair) pairs = pair_mates(payload.columns, threads_of(request));
  std::vector<int32_t> outside(payload.columns.out_of_bound_records.begin(),
                               payload.columns.out_of_bound_records.end());
  Rcpp::List result =
      payload_list(payload, shown, request.tags, pair ? &pairs : nullptr, threads_of(request),
                   status, request.scan.profile, t0);
  result["out_of_bound_records"] = one_based(std::move(outside));
  return result;
}

extern "C" SEXP _Nivostra_galignments_cpp(SEXP bam_path, SEXP n_threads, SEXP min_mapq,
                                          SEXP required_flags, SEXP excluded_flags,
                                          SEXP field_mask) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::RNGScope rcpp_rngScope_gen;
  rcpp_result_gen = galignments_cpp(Rcpp::as<std::string>(bam_path), reference_argument(bam_path),
                                    Rcpp::as<int>(n_threads), Rcpp::as<int>(min_mapq),
                                    Rcpp::as<int>(required_flags), Rcpp::as<int>(excluded_flags),
                                    Rcpp::as<int>(field_mask));
  return rcpp_result_gen;
  END_ENGINE_RCPP
}

extern "C" SEXP _Nivostra_galignments_select_cpp(SEXP bam_path, SEXP n_threads,
                                                 SEXP min_mapq, SEXP required_flags,
                                                 SEXP excluded_flags, SEXP field_mask,
                                                 SEXP pair, SEXP which_seqnames,
                                                 SEXP which_starts, SEXP which_ends,
                                                 SEXP tags) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::RNGScope rcpp_rngScope_gen;
  rcpp_result_gen = galignments_select_cpp(
      Rcpp::as<std::string>(bam_path), reference_argument(bam_path), Rcpp::as<int>(n_threads),
      Rcpp::as<int>(min_mapq), Rcpp::as<int>(required_flags), Rcpp::as<int>(excluded_flags),
      Rcpp::as<int>(field_mask), Rcpp::as<bool>(pair), which_seqnames, which_starts, which_ends,
      Rcpp::as<Rcpp::CharacterVector>(tags));
  return rcpp_result_gen;
  END_ENGINE_RCPP
}
