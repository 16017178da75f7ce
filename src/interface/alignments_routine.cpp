// .Call routines of the alignment payload reader: the named list from which
// the R code builds a GAlignments object (or, with pairing, the mates of a
// GAlignmentPairs object). The request routine of bam_galignments() and
// bam_galignment_pairs() and the positional one with the registered
// argument list share one body.
#include <Rcpp.h>

#include <chrono>
#include <cstdio>

#include "alignments/alignment_payload.h"
#include "alignments/mate_pairing.h"
#include "extract/text_dictionary.h"
#include "interface/column_builders.h"
#include "interface/engine_call.h"
#include "interface/lazy_strings.h"
#include "interface/owned_vectors.h"
#include "interface/call_arguments.h"
#include "interface/routines.h"
#include "interface/string_sets.h"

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

// The payload list of the records `alignments` selects (its scan is the
// request's, set here once the reading is prepared). With `pair` the names,
// flags and mate columns the pairing needs are collected (and returned only
// when the fields ask for them; flags always), and the list gains
// "pair_first", "pair_last" and "ambiguous", 1-based record numbers, and
// "first" and "last", the columns of each pair's two mates. With
// `out_of_bound`, the list ends with "out_of_bound_records" (1-based).
Rcpp::List payload_of(call_request& request, alignment_request& alignments, bool pair,
                      bool out_of_bound) {
  const steady::time_point t0 = steady::now();
  if (alignments.fields.seq || alignments.fields.qual) load_string_set_packages();
  alignment_fields shown = alignments.fields;
  if (pair) {
    shown.flag = true;
    alignments.fields.qname = alignments.fields.flag = alignments.fields.mrnm =
        alignments.fields.mpos = true;
  }
  alignment_payload payload;
  call_status status = run_call(request, [&](call_status& status) {
    alignments.scan = request.scan;
    payload = read_alignment_payload(alignments, status);
  });
  mate_pairs pairs;
  if (pair) pairs = pair_mates(payload.columns, request.threads);
  std::vector<int32_t> outside(payload.columns.out_of_bound_records.begin(),
                               payload.columns.out_of_bound_records.end());
  Rcpp::List result = payload_list(payload, shown, alignments.tags, pair ? &pairs : nullptr,
                                   request.threads, status, request.profile, t0);
  if (out_of_bound) result["out_of_bound_records"] = one_based(std::move(outside));
  return result;
}

}  // namespace

Rcpp::List galignments_cpp(const std::string& bam_path, int n_threads, int min_mapq,
                           int required_flags, int excluded_flags, int field_mask) {
  call_request request =
      positional_request(bam_path, n_threads, {min_mapq, required_flags, excluded_flags});
  alignment_request alignments;
  alignments.fields = alignment_fields::from_mask(field_mask);
  return payload_of(request, alignments, false, false);
}

extern "C" SEXP _Nivostra_alignment_payload_cpp(SEXP list) {
  return request_routine(list, [](call_request& request) {
    bool pair = false;
    alignment_request alignments = alignment_request_of(request, pair);
    return payload_of(request, alignments, pair, true);
  });
}

extern "C" SEXP _Nivostra_galignments_cpp(SEXP bam_path, SEXP n_threads, SEXP min_mapq,
                                          SEXP required_flags, SEXP excluded_flags,
                                          SEXP field_mask) {
  return call_routine([&] {
    return galignments_cpp(Rcpp::as<std::string>(bam_path), Rcpp::as<int>(n_threads),
                           Rcpp::as<int>(min_mapq), Rcpp::as<int>(required_flags),
                           Rcpp::as<int>(excluded_flags), Rcpp::as<int>(field_mask));
  });
}
