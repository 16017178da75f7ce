// .Call routines of the record table (the request routine of bam_read()
// and the positional one with the registered argument list, both onto one
// body) and of the compact payload decoders.
#include <Rcpp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "extract/record_reader.h"
#include "extract/seq_qual_columns.h"
#include "interface/column_builders.h"
#include "interface/engine_call.h"
#include "interface/lazy_strings.h"
#include "interface/owned_vectors.h"
#include "interface/call_arguments.h"
#include "interface/routines.h"
#include "interface/string_sets.h"

namespace {

using chunk_list = std::vector<record_columns>;

template <class T>
void release(std::vector<T>& v) {
  // Swapping with an empty temporary gives the buffer back at once; clear() would keep the
  // capacity allocated.
  std::vector<T>().swap(v);
}

// One column of every chunk, in order.
std::vector<const string_pool*> pools_of(const chunk_list& chunks,
                                         string_pool record_columns::*member) {
  // The pointers lead into the chunks themselves, so they hold only while `chunks` is not resized
  // and the pools are not released.
  std::vector<const string_pool*> pools;
  for (const record_columns& c : chunks) pools.push_back(&(c.*member));
  return pools;
}

// Called once a column is built, so that its bytes do not stay in memory while the next columns
// are made.
void release_pools(chunk_list& chunks, string_pool record_columns::*member) {
  for (record_columns& c : chunks) (c.*member).release();
}

// An integer vector of the chunks' values, their buffers freed as they are
// copied so that the peak stays near the size of the result. A single
// chunk is handed over without a copy.
Rcpp::IntegerVector integers_of(chunk_list& chunks, std::vector<int32_t> record_columns::*member,
                                uint64_t n) {
  // Here `n` is not consulted: the vector's own length becomes the column's length.
  if (chunks.size() == 1) return owned_integers(std::move(chunks[0].*member));
  // With several chunks `n` must be the sum of their lengths, since the copies below are not
  // checked against it. Chunks of 3 and 2 values need n = 5, and the second is written from index
  // 3.
  std::vector<int32_t> out(n);
  int32_t* at = out.data();
  for (record_columns& c : chunks) {
    std::vector<int32_t>& v = c.*member;
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!v.empty()) std::memcpy(at, v.data(), v.size() * sizeof(int32_t));
    at += v.size();
    release(v);
  }
  return owned_integers(std::move(out));
}

// The strings of one tag column of every chunk, taken out of the chunks.
std::vector<string_pool> tag_strings(chunk_list& chunks, size_t t) {
  std::vector<string_pool> pools;
  for (record_columns& c : chunks) {
    // Each chunk has a kind of its own, so one may hold no value although the merged kind is
    // string; the conversion therefore runs on every chunk before its strings are taken.
    c.tags[t].to_strings();
    pools.push_back(c.tags[t].take_strings());
  }
  return pools;
}

// Moves the pools out instead of pointing at them, for a result that keeps them. The chunks' own
// pools must not be read for this column afterwards.
std::vector<string_pool> take_pools(chunk_list& chunks, string_pool record_columns::*member) {
  std::vector<string_pool> pools;
  for (record_columns& c : chunks) pools.push_back(std::move(c.*member));
  return pools;
}

// Picks one R type for the whole column from the merged shape of all chunks, because a chunk alone
// cannot tell what the others saw: all NA gives character, strings a lazy vector, integers that
// fit an integer vector, and everything else doubles. The chunks' counts must add up to `n`, as
// the numeric vectors start uninitialised and are filled by a running index.
SEXP tag_column_to_r(chunk_list& chunks, size_t t, uint64_t n) {
  std::vector<const tag_column*> columns;
  for (const record_columns& c : chunks) columns.push_back(&c.tags[t]);
  const tag_column_shape shape = merged_shape(columns);
  if (shape.kind == tag_kind::none) return Rcpp::CharacterVector(R_xlen_t(n), NA_STRING);
  if (shape.kind == tag_kind::string) return lazy_character(tag_strings(chunks, t));
  // A chunk that saw no value holds only its count: all NA.
  if (shape.kind == tag_kind::integer && shape.fits_int) {
    Rcpp::IntegerVector out(Rcpp::no_init(R_xlen_t(n)));
    R_xlen_t i = 0;
    for (record_columns& c : chunks) {
      const tag_column& column = c.tags[t];
      if (column.kind() == tag_kind::none) {
        for (uint64_t k = 0; k < column.count(); ++k) out[i++] = NA_INTEGER;
      } else {
        // The numbers are kept as doubles, so NA is tested before the cast: converting a NaN to
        // int32_t is undefined in C++.
        for (double x : column.numbers()) out[i++] = is_na_real(x) ? NA_INTEGER : int32_t(x);
      }
    }
    return out;
  }
  // Reached by non-integer numbers and by integers outside R's integer range: one value of
  // 3000000000 in any chunk, above the limit of 2147483647, makes the whole column double. Missing
  // values within a chunk's numbers are copied as they are.
  Rcpp::NumericVector out(Rcpp::no_init(R_xlen_t(n)));
  R_xlen_t i = 0;
  for (record_columns& c : chunks) {
    const tag_column& column = c.tags[t];
    if (column.kind() == tag_kind::none) {
      for (uint64_t k = 0; k < column.count(); ++k) out[i++] = NA_REAL;
    } else {
      for (double x : column.numbers()) out[i++] = x;
    }
  }
  return out;
}

// The columns of the result in the making, each protected by its RObject,
// with the seconds each took to build. Names are declared first, in result
// order; a name declared twice (a repeated tag) keeps its first place.
struct named_columns {
  // `names` and `values` run in parallel: declare() extends both together, and set() finds the
  // place in one and writes the other.
  std::vector<std::string> names;
  std::vector<Rcpp::RObject> values;
  std::string timing;
  std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();

  // Reserves a place with an empty value, which lets the columns be built in another order than
  // they are shown.
  void declare(const std::string& name) {
    if (std::find(names.begin(), names.end(), name) != names.end()) return;
    names.push_back(name);
    values.emplace_back();
  }
  // `name` must have been declared, since the position found is used as an index without a check.
  // The time noted runs from the previous set() (or from construction), so it covers all work done
  // in between, not only this call.
  void set(const std::string& name, SEXP value) {
    const size_t i = size_t(std::find(names.begin(), names.end(), name) - names.begin());
    // The RObject protects the value from here on, so later allocations for other columns cannot
    // collect it.
    values[i] = Rcpp::RObject(value);
    const auto now = std::chrono::steady_clock::now();
    char line[96];
    std::snprintf(line, sizeof line, " %s %.2f", name.c_str(),
                  std::chrono::duration<double>(now - last).count());
    timing += line;
    last = now;
  }
};

// Builds the data frame column by column and empties the chunks on the way: each column's buffers
// are moved out or freed once used, so a table can be assembled only once. R objects are made
// here, after the parallel pass has ended.
Rcpp::List assemble(record_table& table, const column_choice& f,
                    const std::vector<std::string>& tags, const std::string& bam_path,
                    std::string& timing) {
  chunk_list& chunks = table.chunks;
  const uint64_t n = table.count;
  const Rcpp::CharacterVector levels(table.ref_names.begin(), table.ref_names.end());
  const unsigned threads = table.threads;

  named_columns out;
  const std::pair<bool, const char*> columns[] = {
      {f.qname, "qname"}, {f.flag, "flag"},     {f.rname, "rname"}, {f.pos, "pos"},
      {f.strand, "strand"}, {f.qwidth, "qwidth"}, {f.mapq, "mapq"},  {f.cigar, "cigar"},
      {f.mrnm, "mrnm"},   {f.mpos, "mpos"},     {f.isize, "isize"}, {f.seq, "seq"},
      {f.qual, "qual"},   {f.which_label, "which_label"}};
  // These declarations alone fix the order of the result's columns; the tags follow in the order
  // requested. A column built below needs its declaration here under the same condition, or set()
  // would find no place for it.
  for (const auto& [wanted, name] : columns)
    if (wanted) out.declare(name);
  for (const std::string& tag : tags) out.declare(tag);

  auto add_integer = [&](const char* name, bool wanted, std::vector<int32_t> record_columns::*m) {
    if (wanted) out.set(name, integers_of(chunks, m, n));
  };
  // The codes are translated in place, with the same buffer as input and output, so no second
  // column of `n` integers is needed.
  auto add_reference = [&](const char* name, bool wanted, std::vector<int32_t> record_columns::*m) {
    if (!wanted) return;
    Rcpp::IntegerVector codes = integers_of(chunks, m, n);
    reference_factor_codes(codes.begin(), n, table.ref_names.size(), codes.begin());
    make_factor(codes, levels);
    out.set(name, codes);
  };
  // `build` receives pointers into the chunks and must have copied what it needs when it returns,
  // because the pools are released straight after.
  auto add_pool = [&](const char* name, bool wanted, string_pool record_columns::*m,
                      auto build) {
    if (!wanted) return;
    out.set(name, build(pools_of(chunks, m)));
    release_pools(chunks, m);
  };
  auto raw_list = [](const std::vector<const string_pool*>& p) -> SEXP {
    return build_raw_list(p);
  };
  auto dna = [threads](const std::vector<const string_pool*>& p) {
    return build_string_set(p, "DNAStringSet", "DNAString", threads);
  };
  auto phred = [threads](const std::vector<const string_pool*>& p) {
    return build_string_set(p, "PhredQuality", "BString", threads);
  };
  auto coded = [threads](const std::vector<const string_pool*>& p) {
    return coded_character(p, threads);
  };

  // The columns' data stay in library memory (sequences, qualities, integer
  // columns) or in their pools until R asks for them (read names, string
  // tags), so that assembling millions of rows does not make R's garbage
  // collector walk the session again and again. CIGARs and labels become
  // codes into a dictionary of their distinct texts.

  if (f.seq) {
    // Compact sequences stay packed, one raw vector a record, to be unpacked later by
    // decode_compact_seq_cpp(); otherwise they become a DNAStringSet, whose packages
    // record_table_of() has loaded beforehand.
    if (f.compact_seq) add_pool("seq", true, &record_columns::seq, raw_list);
    else add_pool("seq", true, &record_columns::seq, dna);
  }
  if (f.qual) {
    // The same choice as for the sequences, made separately: one of the two may be compact while
    // the other is a string set.
    if (f.compact_qual) add_pool("qual", true, &record_columns::qual, raw_list);
    else add_pool("qual", true, &record_columns::qual, phred);
  }
  add_integer("flag", f.flag, &record_columns::flag);
  add_reference("rname", f.rname, &record_columns::rname);
  add_integer("pos", f.pos, &record_columns::pos);
  if (f.strand) {
    // The order of the steps matters: the negative codes are noted first, then all codes are
    // rewritten in place, and only then are the noted rows set to NA. After the rewrite the
    // original sign is no longer there to test.
    Rcpp::IntegerVector codes = integers_of(chunks, &record_columns::strand, n);
    // scanBam()'s values give unmapped records no strand (a negative code).
    std::vector<R_xlen_t> no_strand;
    // The switch is part of the loop condition, so without `peer_values` the loop ends at once,
    // `no_strand` stays empty and no row is set to NA below.
    for (R_xlen_t i = 0; f.peer_values && i < R_xlen_t(n); ++i)
      if (codes[i] < 0) no_strand.push_back(i);
    strand_factor_codes(codes.begin(), n, codes.begin());
    for (R_xlen_t i : no_strand) codes[i] = NA_INTEGER;
    make_factor(codes, strand_level_names());
    out.set("strand", codes);
  }
  add_integer("qwidth", f.qwidth, &record_columns::qwidth);
  add_integer("mapq", f.mapq, &record_columns::mapq);
  add_reference("mrnm", f.mrnm, &record_columns::mrnm);
  add_integer("mpos", f.mpos, &record_columns::mpos);
  add_integer("isize", f.isize, &record_columns::isize);
  // A repeated tag name reads the same values: each name is built once.
  for (size_t t = 0; t < tags.size(); ++t) {
    if (std::find(tags.begin(), tags.begin() + t, tags[t]) != tags.begin() + t) continue;
    out.set(tags[t], tag_column_to_r(chunks, t, n));
    // Frees this tag's values in every chunk before the next tag is built, so the copies of
    // several tags do not pile up.
    for (record_columns& c : chunks) c.tags[t].release();
  }
  // The lazy vector takes the pools over and reads them when R asks for a name, so this column
  // cannot go through add_pool(), which would release them.
  if (f.qname) out.set("qname", lazy_character(take_pools(chunks, &record_columns::qname)));
  add_pool("cigar", f.cigar, &record_columns::cigar, coded);
  add_pool("which_label", f.which_label, &record_columns::which_label, coded);

  // Copied out here because `out` ends with this function, while the caller still needs the text
  // for its profile line.
  timing = out.timing;
  Rcpp::List result(out.values.size());
  for (size_t i = 0; i < out.values.size(); ++i) result[i] = out.values[i];
  result.attr("names") = Rcpp::CharacterVector(out.names.begin(), out.names.end());
  result.attr("class") = "data.frame";
  // R's short form for automatic row names: NA followed by minus the number of rows. Three records
  // give c(NA, -3), which stands for 1, 2, 3 without a vector of that length.
  result.attr("row.names") = Rcpp::IntegerVector::create(NA_INTEGER, -int(n));
  // The same vector that serves as the levels of "rname" and "mrnm"; it is attached even when
  // neither column is wanted.
  result.attr("seqnames_header") = levels;
  result.attr("seqlengths_header") =
      Rcpp::NumericVector(table.ref_lengths.begin(), table.ref_lengths.end());
  result.attr("tag_na_sentinel") = Rcpp::CharacterVector::create(tag_na_sentinel);
  result.attr("bam_file") = Rcpp::CharacterVector::create(bam_path);
  return result;
}

// The table of the records the request selects. With the request's
// profile, a timing line (a profile line of the call's log, said on R's
// error stream) says how long the parallel pass, the merges and the R
// objects took.
Rcpp::List record_table_of(call_request& request, const record_read_options& options) {
  // The options are resolved once into `fields`, which both the reading and the assembly use, so
  // the columns filled and the columns built agree.
  const column_choice fields(options);
  // Only the string set classes need these packages. Loading them comes before the pass, so a
  // failure there does not cost a whole read of the file.
  if ((fields.seq && !fields.compact_seq) || (fields.qual && !fields.compact_qual))
    load_string_set_packages();
  record_table table;
  call_status status = run_call(request, [&](call_status& status) {
    read_records(request.scan, options, fields, table, status);
  });

  // Starts after run_call() has returned, so the seconds for R objects do not include the parallel
  // pass or the merge.
  const auto started = std::chrono::steady_clock::now();
  std::string timing;
  Rcpp::List result = assemble(table, fields, options.tags, request.scan.path, timing);
  if (request.profile) {
    const double r_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // snprintf cuts the line at 511 characters, so a long list of column timings loses its end and
    // never overruns the buffer.
    char line[512];
    std::snprintf(line, sizeof line,
                  "read_bam: parallel pass %.1f s, merge %.1f s, R objects %.1f s (%s)",
                  table.scan_seconds, table.merge_seconds, r_seconds, timing.c_str() + 1);
    // This line is added after run_call() has returned, so it has to be said by a call of its own.
    status.log.add(log_level::profile, line);
    say_profile_lines(status);
  }
  return result;
}

}  // namespace

// Turns the positional arguments into the same request and options that the list form yields, then
// joins it in record_table_of().
Rcpp::List read_bam_cpp(const std::string& bam_path, int n_threads, int min_mapq,
                        bool include_unmapped, bool include_seq, bool include_qual,
                        bool compact_seq_qual, int required_flags, int excluded_flags,
                        const Rcpp::CharacterVector& tags,
                        const Rcpp::CharacterVector& which_seqnames,
                        const Rcpp::IntegerVector& which_starts,
                        const Rcpp::IntegerVector& which_ends,
                        const Rcpp::CharacterVector& which_labels, bool include_which_label,
                        int field_mask) {
  call_request request =
      positional_request(bam_path, n_threads, {min_mapq, required_flags, excluded_flags});
  request.regions = region_request_from_r(which_seqnames, which_starts, which_ends, which_labels);
  record_read_options options;
  options.field_mask = field_mask;
  options.include_unmapped = include_unmapped;
  options.include_seq = include_seq;
  options.include_qual = include_qual;
  options.compact_seq_qual = compact_seq_qual;
  // NA tags are dropped, so c("NM", NA) asks for "NM" alone.
  for (R_xlen_t i = 0; i < tags.size(); ++i)
    if (!Rcpp::CharacterVector::is_na(tags[i])) options.tags.emplace_back(tags[i]);
  // The regions go into both the request and the options, so this copy must come after
  // request.regions has been set.
  options.regions = request.regions;
  options.include_which_label = include_which_label;
  return record_table_of(request, options);
}

// Unpacks each payload into one string. The number of bases comes from `qwidth`, so the two must
// run in parallel.
Rcpp::CharacterVector decode_compact_seq_cpp(const Rcpp::List& seq,
                                             const Rcpp::IntegerVector& qwidth) {
  if (seq.size() != qwidth.size()) Rcpp::stop("`seq` and `qwidth` must have the same length");
  const R_xlen_t n = seq.size();
  Rcpp::CharacterVector out(n);
  std::string text;
  for (R_xlen_t i = 0; i < n; ++i) {
    const int w = qwidth[i];
    // NA_INTEGER is the smallest int, so it must be tested before the check for negative widths,
    // which would otherwise reject it.
    if (w == NA_INTEGER) {
      out[i] = NA_STRING;
      continue;
    }
    if (w < 0) Rcpp::stop("`qwidth` must be non-negative");
    // A width of 0 gives "" without looking at the payload, whose type is therefore not checked.
    if (w == 0) {
      out[i] = "";
      continue;
    }
    // Needs no protection of its own: the list `seq` keeps the payload alive while it is read.
    SEXP payload = seq[i];
    if (TYPEOF(payload) != RAWSXP) Rcpp::stop("Compact `seq` must be a list of raw vectors");
    // The decoder gets the payload's length in bytes along with the width, and reports false when
    // the bytes do not suffice for `w` bases.
    if (!decode_compact_seq(RAW(payload), uint64_t(XLENGTH(payload)), w, text))
      Rcpp::stop("Compact `seq` entry is shorter than required by `qwidth`");
    SET_STRING_ELT(out, i, Rf_mkCharLenCE(text.data(), int(text.size()), CE_NATIVE));
  }
  return out;
}

// No width is needed here: each payload's length is passed to the decoder, and an empty one is not
// treated apart.
Rcpp::CharacterVector decode_compact_qual_cpp(const Rcpp::List& qual) {
  const R_xlen_t n = qual.size();
  Rcpp::CharacterVector out(n);
  std::string text;
  for (R_xlen_t i = 0; i < n; ++i) {
    SEXP payload = qual[i];
    if (TYPEOF(payload) != RAWSXP) Rcpp::stop("Compact `qual` must be a list of raw vectors");
    // Each byte is raised by 33 to its quality character and wraps at 256: 30 becomes 63, a
    // question mark, while 223 becomes 256, which is 0 in a byte.
    decode_compact_qual(RAW(payload), uint64_t(XLENGTH(payload)), text);
    // Byte 223 would become character 0, which no R string can hold.
    if (std::memchr(text.data(), 0, text.size()) != nullptr)
      Rcpp::stop("Compact `qual` entry holds the byte 223, which has no quality character");
    // Rf_mkCharLenCE() raises an R error on an embedded zero, and that jump would skip the
    // destructor of `text`; the check above throws a C++ exception first.
    SET_STRING_ELT(out, i, Rf_mkCharLenCE(text.data(), int(text.size()), CE_NATIVE));
  }
  return out;
}

extern "C" SEXP _Nivostra_read_records_cpp(SEXP list) {
  return request_routine(list, [](call_request& request) {
    return record_table_of(request, record_read_options_of(request));
  });
}

// The order of the arguments must agree here, in the registered list and in read_bam_cpp(): two
// neighbouring flags swapped would still compile.
extern "C" SEXP _Nivostra_read_bam_cpp(SEXP bam_path, SEXP n_threads, SEXP min_mapq,
                                       SEXP include_unmapped, SEXP include_seq,
                                       SEXP include_qual, SEXP compact_seq_qual,
                                       SEXP required_flags, SEXP excluded_flags, SEXP tags,
                                       SEXP which_seqnames, SEXP which_starts, SEXP which_ends,
                                       SEXP which_labels, SEXP include_which_label,
                                       SEXP field_mask) {
  // The conversions stand inside the body given to call_routine() because Rcpp::as throws on
  // unsuitable values, and a C++ exception must not pass into R's C code.
  return call_routine([&] {
    return read_bam_cpp(
        Rcpp::as<std::string>(bam_path), Rcpp::as<int>(n_threads), Rcpp::as<int>(min_mapq),
        Rcpp::as<bool>(include_unmapped), Rcpp::as<bool>(include_seq),
        Rcpp::as<bool>(include_qual), Rcpp::as<bool>(compact_seq_qual),
        Rcpp::as<int>(required_flags), Rcpp::as<int>(excluded_flags),
        Rcpp::CharacterVector(tags), Rcpp::CharacterVector(which_seqnames),
        Rcpp::IntegerVector(which_starts), Rcpp::IntegerVector(which_ends),
        Rcpp::CharacterVector(which_labels), Rcpp::as<bool>(include_which_label),
        Rcpp::as<int>(field_mask));
  });
}

// The Rcpp wrappers are made inside the body too, as their conversion can throw.
extern "C" SEXP _Nivostra_decode_compact_seq_cpp(SEXP seq, SEXP qwidth) {
  return call_routine(
      [&] { return decode_compact_seq_cpp(Rcpp::List(seq), Rcpp::IntegerVector(qwidth)); });
}

extern "C" SEXP _Nivostra_decode_compact_qual_cpp(SEXP qual) {
  return call_routine([&] { return decode_compact_qual_cpp(Rcpp::List(qual)); });
}
