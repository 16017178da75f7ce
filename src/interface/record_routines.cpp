// .Call wrappers of the record table and of the compact payload decoders.
#include <Rcpp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "extract/record_reader.h"
#include "extract/seq_qual_columns.h"
#include "interface/column_builders.h"
#include "interface/engine_call.h"
#include "interface/region_arguments.h"
#include "interface/routines.h"
#include "interface/string_sets.h"

namespace {

// The columns of the result in the making, each protected by its RObject.
struct named_columns {
  std::vector<std::string> names;
  std::vector<Rcpp::RObject> values;

  // A name already present (a repeated tag) keeps its place and takes the
  // later values.
  void add(const std::string& name, SEXP value) {
    Rcpp::RObject kept(value);
    for (size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) {
        values[i] = kept;
        return;
      }
    }
    names.push_back(name);
    values.push_back(kept);
  }
};

SEXP tag_column_to_r(const tag_column& column) {
  const R_xlen_t n = R_xlen_t(column.count());
  switch (column.kind()) {
    case tag_kind::none:
      return Rcpp::CharacterVector(n, NA_STRING);
    case tag_kind::integer:
      if (column.fits_int()) {
        Rcpp::IntegerVector out(Rcpp::no_init(n));
        const std::vector<double>& numbers = column.numbers();
        for (R_xlen_t i = 0; i < n; ++i)
          out[i] = is_na_real(numbers[i]) ? NA_INTEGER : int32_t(numbers[i]);
        return out;
      }
      [[fallthrough]];
    case tag_kind::real: {
      Rcpp::NumericVector out(Rcpp::no_init(n));
      if (n) std::memcpy(out.begin(), column.numbers().data(), size_t(n) * sizeof(double));
      return out;
    }
    case tag_kind::string:
      return pool_to_character(column.strings());
  }
  return R_NilValue;
}

template <class T>
void release(std::vector<T>& v) {
  std::vector<T>().swap(v);
}

// Integer columns and factors, each buffer freed as soon as it is in R, so
// that the peak stays near the size of the result.
void add_integer(named_columns& out, const char* name, bool wanted, std::vector<int32_t>& v) {
  if (!wanted) return;
  out.add(name, integer_column(v));
  release(v);
}

void add_reference(named_columns& out, const char* name, bool wanted, std::vector<int32_t>& ids,
                   const std::vector<std::string>& levels) {
  if (!wanted) return;
  out.add(name, reference_factor(ids, levels));
  release(ids);
}

void add_pool(named_columns& out, const char* name, bool wanted, string_pool& pool,
              SEXP (*build)(const string_pool&)) {
  if (!wanted) return;
  out.add(name, build(pool));
  pool.release();
}

SEXP character_of(const string_pool& pool) { return pool_to_character(pool); }
SEXP raw_list_of(const string_pool& pool) { return build_raw_list(pool); }
SEXP dna_string_set(const string_pool& pool) {
  return build_string_set(pool, "DNAStringSet", "DNAString");
}
SEXP phred_quality(const string_pool& pool) {
  return build_string_set(pool, "PhredQuality", "BString");
}

Rcpp::List assemble(record_table& table, const record_fields& f,
                    const std::vector<std::string>& tags, const std::string& bam_path) {
  record_columns& c = table.columns;
  named_columns out;
  add_pool(out, "qname", f.qname, c.qname, character_of);
  add_integer(out, "flag", f.flag, c.flag);
  add_reference(out, "rname", f.rname, c.rname, table.ref_names);
  add_integer(out, "pos", f.pos, c.pos);
  if (f.strand) {
    out.add("strand", strand_factor(c.strand));
    release(c.strand);
  }
  add_integer(out, "qwidth", f.qwidth, c.qwidth);
  add_integer(out, "mapq", f.mapq, c.mapq);
  add_pool(out, "cigar", f.cigar, c.cigar, character_of);
  add_reference(out, "mrnm", f.mrnm, c.mrnm, table.ref_names);
  add_integer(out, "mpos", f.mpos, c.mpos);
  add_integer(out, "isize", f.isize, c.isize);
  add_pool(out, "seq", f.seq, c.seq, f.compact_seq ? raw_list_of : dna_string_set);
  add_pool(out, "qual", f.qual, c.qual, f.compact_qual ? raw_list_of : phred_quality);
  add_pool(out, "which_label", f.which_label, c.which_label, character_of);
  for (size_t t = 0; t < tags.size(); ++t) {
    out.add(tags[t], tag_column_to_r(c.tags[t]));
    c.tags[t].release();
  }

  Rcpp::List result(out.values.size());
  for (size_t i = 0; i < out.values.size(); ++i) result[i] = out.values[i];
  result.attr("names") = Rcpp::CharacterVector(out.names.begin(), out.names.end());
  result.attr("class") = "data.frame";
  result.attr("row.names") = Rcpp::IntegerVector::create(NA_INTEGER, -int(c.count));
  result.attr("seqnames_header") =
      Rcpp::CharacterVector(table.ref_names.begin(), table.ref_names.end());
  result.attr("seqlengths_header") =
      Rcpp::NumericVector(table.ref_lengths.begin(), table.ref_lengths.end());
  result.attr("tag_na_sentinel") = Rcpp::CharacterVector::create(tag_na_sentinel);
  result.attr("bam_file") = Rcpp::CharacterVector::create(bam_path);
  return result;
}

// Timing lines on R's error stream when NIVOSTRA_READ_PROFILE is set: how
// long the parallel pass, the merges and the R objects took.
bool profiling() {
  const char* value = std::getenv("NIVOSTRA_READ_PROFILE");
  return value != nullptr && *value != '\0' && std::strcmp(value, "0") != 0;
}

}  // namespace

Rcpp::List read_bam_cpp(const std::string& bam_path, int n_threads, int min_mapq,
                        bool include_unmapped, bool include_seq, bool include_qual,
                        bool compact_seq_qual, int required_flags, int excluded_flags,
                        const Rcpp::CharacterVector& tags,
                        const Rcpp::CharacterVector& which_seqnames,
                        const Rcpp::IntegerVector& which_starts,
                        const Rcpp::IntegerVector& which_ends,
                        const Rcpp::CharacterVector& which_labels, bool include_which_label,
                        int field_mask) {
  record_read_options options;
  options.field_mask = field_mask;
  options.include_unmapped = include_unmapped;
  options.include_seq = include_seq;
  options.include_qual = include_qual;
  options.compact_seq_qual = compact_seq_qual;
  for (R_xlen_t i = 0; i < tags.size(); ++i)
    if (!Rcpp::CharacterVector::is_na(tags[i])) options.tags.emplace_back(tags[i]);
  options.regions = region_request_from_r(which_seqnames, which_starts, which_ends, which_labels);
  options.include_which_label = include_which_label;
  const record_fields fields(options);
  if ((fields.seq && !fields.compact_seq) || (fields.qual && !fields.compact_qual))
    load_string_set_packages();

  scan_request request{bam_path, n_threads, {min_mapq, required_flags, excluded_flags},
                       interrupt_hook()};
  call_status status;
  record_table table;
  read_records(request, options, fields, table, status);
  finish_call(status, bam_path);

  const auto started = std::chrono::steady_clock::now();
  Rcpp::List result = assemble(table, fields, options.tags, bam_path);
  if (profiling()) {
    const double r_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    REprintf("read_bam: parallel pass %.1f s, merge %.1f s, R objects %.1f s\n",
             table.scan_seconds, table.merge_seconds, r_seconds);
  }
  return result;
}

Rcpp::CharacterVector decode_compact_seq_cpp(const Rcpp::List& seq,
                                             const Rcpp::IntegerVector& qwidth) {
  if (seq.size() != qwidth.size()) Rcpp::stop("`seq` and `qwidth` must have the same length");
  const R_xlen_t n = seq.size();
  Rcpp::CharacterVector out(n);
  std::string text;
  for (R_xlen_t i = 0; i < n; ++i) {
    const int w = qwidth[i];
    if (w == NA_INTEGER) {
      out[i] = NA_STRING;
      continue;
    }
    if (w < 0) Rcpp::stop("`qwidth` must be non-negative");
    if (w == 0) {
      out[i] = "";
      continue;
    }
    SEXP payload = seq[i];
    if (TYPEOF(payload) != RAWSXP) Rcpp::stop("Compact `seq` must be a list of raw vectors");
    if (!decode_compact_seq(RAW(payload), uint64_t(XLENGTH(payload)), w, text))
      Rcpp::stop("Compact `seq` entry is shorter than required by `qwidth`");
    SET_STRING_ELT(out, i, Rf_mkCharLenCE(text.data(), int(text.size()), CE_NATIVE));
  }
  return out;
}

Rcpp::CharacterVector decode_compact_qual_cpp(const Rcpp::List& qual) {
  const R_xlen_t n = qual.size();
  Rcpp::CharacterVector out(n);
  std::string text;
  for (R_xlen_t i = 0; i < n; ++i) {
    SEXP payload = qual[i];
    if (TYPEOF(payload) != RAWSXP) Rcpp::stop("Compact `qual` must be a list of raw vectors");
    decode_compact_qual(RAW(payload), uint64_t(XLENGTH(payload)), text);
    // Byte 223 would become character 0, which no R string can hold.
    if (std::memchr(text.data(), 0, text.size()) != nullptr)
      Rcpp::stop("Compact `qual` entry holds the byte 223, which has no quality character");
    SET_STRING_ELT(out, i, Rf_mkCharLenCE(text.data(), int(text.size()), CE_NATIVE));
  }
  return out;
}

extern "C" SEXP _Nivostra_read_bam_cpp(SEXP bam_path, SEXP n_threads, SEXP min_mapq,
                                       SEXP include_unmapped, SEXP include_seq,
                                       SEXP include_qual, SEXP compact_seq_qual,
                                       SEXP required_flags, SEXP excluded_flags, SEXP tags,
                                       SEXP which_seqnames, SEXP which_starts, SEXP which_ends,
                                       SEXP which_labels, SEXP include_which_label,
                                       SEXP field_mask) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::RNGScope rcpp_rngScope_gen;
  rcpp_result_gen = read_bam_cpp(
      Rcpp::as<std::string>(bam_path), Rcpp::as<int>(n_threads), Rcpp::as<int>(min_mapq),
      Rcpp::as<bool>(include_unmapped), Rcpp::as<bool>(include_seq),
      Rcpp::as<bool>(include_qual), Rcpp::as<bool>(compact_seq_qual),
      Rcpp::as<int>(required_flags), Rcpp::as<int>(excluded_flags),
      Rcpp::CharacterVector(tags), Rcpp::CharacterVector(which_seqnames),
      Rcpp::IntegerVector(which_starts), Rcpp::IntegerVector(which_ends),
      Rcpp::CharacterVector(which_labels), Rcpp::as<bool>(include_which_label),
      Rcpp::as<int>(field_mask));
  return rcpp_result_gen;
  END_ENGINE_RCPP
}

extern "C" SEXP _Nivostra_decode_compact_seq_cpp(SEXP seq, SEXP qwidth) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::RNGScope rcpp_rngScope_gen;
  rcpp_result_gen = decode_compact_seq_cpp(Rcpp::List(seq), Rcpp::IntegerVector(qwidth));
  return rcpp_result_gen;
  END_ENGINE_RCPP
}

extern "C" SEXP _Nivostra_decode_compact_qual_cpp(SEXP qual) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::RNGScope rcpp_rngScope_gen;
  rcpp_result_gen = decode_compact_qual_cpp(Rcpp::List(qual));
  return rcpp_result_gen;
  END_ENGINE_RCPP
}
