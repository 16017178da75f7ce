/*
 * Turns the named list that R passes as a request into the C++ structures the engines work from.
 * Small readers fetch one element by name, check its type and length, and stop the call or fall
 * back to a default. request_from_r builds the common part (path, filter, regions, index, threads)
 * and keeps the list, so that the functions ending in _of can later read the elements of their own
 * operation from it. Regions are converted once and copied from the request into each set of
 * options. prepare_reading then decides how the records are reached: by a part, by htslib, by an
 * index plan or by reading the whole file.
 */
#include "interface/call_arguments.h"

#include <cstring>
#include <initializer_list>
#include <unordered_map>
#include <utility>

#include "interface/string_sets.h"
#include "reader/header/file_kind.h"
#include "reader/blocks/remote_file.h"
#include "reader/blocks/remote_location.h"
#include "reader/sources/hts_record_source.h"
#include "call/thread_rule.h"

namespace {

// What a remote file starts with; a file that cannot be opened fails the
// call with the cause.
file_sniff sniff_remote_file(const std::string& location, const remote_settings& settings,
                             call_status& status) {
  // Failure to open is reported through `status`, with an empty result, so the caller must test
  // the status before using the kind.
  std::string why;
  const std::unique_ptr<byte_reader> file = open_remote_file(location, settings, why);
  if (!file) {
    status.fail(why);
    return {};
  }
  // The buffer is cut to the file's size, so a file shorter than file_sniff_bytes is not read past
  // its end.
  std::vector<unsigned char> head(std::min<uint64_t>(file->size(), file_sniff_bytes));
  const bool read = file->read_at(reinterpret_cast<char*>(head.data()), 0, head.size());
  // A failed read does not fail the call here: the kind is then judged from zero bytes and the
  // file's size.
  return file_kind_of(head.data(), read ? head.size() : 0, file->size());
}

// ---- Elements of the list, by name -------------------------------------

SEXP element(SEXP list, const char* name) {
  // Anything that is not a list, NULL included, has no elements. That lets nested lookups go
  // without a check: with no "filter" in the request, filter_from_r looks into NULL and gets its
  // defaults. If a name repeats, the first one counts.
  if (TYPEOF(list) != VECSXP) return R_NilValue;
  SEXP names = Rf_getAttrib(list, R_NamesSymbol);
  if (TYPEOF(names) != STRSXP) return R_NilValue;
  for (R_xlen_t i = 0; i < XLENGTH(names); ++i)
    if (std::strcmp(CHAR(STRING_ELT(names, i)), name) == 0) return VECTOR_ELT(list, i);
  return R_NilValue;
}

// Throws through Rcpp::stop; being marked noreturn, it lets the readers below use the value right
// after their check.
[[noreturn]] void malformed(const char* name, const char* what) {
  Rcpp::stop(std::string("request element `") + name + "` must be " + what);
}

// An absent element gives the fallback, but a present NA stops the call. Logicals count as 0 or 1,
// and a double loses its fraction, so 2.7 is read as 2. A double outside R's integer range becomes
// NA in Rf_asInteger and is refused as well.
int int_element(SEXP list, const char* name, int fallback) {
  SEXP value = element(list, name);
  if (Rf_isNull(value)) return fallback;
  if ((!Rf_isInteger(value) && !Rf_isReal(value) && !Rf_isLogical(value)) ||
      XLENGTH(value) != 1)
    malformed(name, "a single number");
  const int out = Rf_asInteger(value);
  if (out == NA_INTEGER) malformed(name, "a single number");
  return out;
}

// Unlike int_element, this refuses logicals and hands an NA on as NA_REAL, so a caller that cannot
// work with NA has to test for it.
double real_element(SEXP list, const char* name, double fallback) {
  SEXP value = element(list, name);
  if (Rf_isNull(value)) return fallback;
  if ((!Rf_isInteger(value) && !Rf_isReal(value)) || XLENGTH(value) != 1)
    malformed(name, "a single number");
  return Rf_asReal(value);
}

// Strict on purpose of meaning: a number such as 1 is refused, and so is NA. An element that may
// be NA, as "use_index" may, has to be read directly instead.
bool flag_element(SEXP list, const char* name, bool fallback) {
  SEXP value = element(list, name);
  if (Rf_isNull(value)) return fallback;
  if (!Rf_isLogical(value) || XLENGTH(value) != 1 || LOGICAL(value)[0] == NA_LOGICAL)
    malformed(name, "TRUE or FALSE");
  return LOGICAL(value)[0] != 0;
}

// NA counts as absent here and gives the fallback, whereas int_element stops on it. The text is
// converted to UTF-8.
std::string string_element(SEXP list, const char* name, const std::string& fallback) {
  SEXP value = element(list, name);
  if (Rf_isNull(value)) return fallback;
  if (TYPEOF(value) != STRSXP || XLENGTH(value) != 1) malformed(name, "a single string");
  if (STRING_ELT(value, 0) == NA_STRING) return fallback;
  return Rf_translateCharUTF8(STRING_ELT(value, 0));
}

// The strings of a character vector, NA left out.
std::vector<std::string> strings_element(SEXP list, const char* name) {
  // Because NA is dropped, the result can be shorter than the R vector, and a position in it need
  // not match the position in R. The bytes are taken as R stores them, without the conversion
  // string_element makes.
  SEXP value = element(list, name);
  std::vector<std::string> out;
  if (Rf_isNull(value)) return out;
  if (TYPEOF(value) != STRSXP) malformed(name, "a character vector");
  for (R_xlen_t i = 0; i < XLENGTH(value); ++i)
    if (STRING_ELT(value, i) != NA_STRING) out.emplace_back(CHAR(STRING_ELT(value, i)));
  return out;
}

// ---- Regions --------------------------------------------------------------

// Strands ("+", "-" or "*" per region; absent when strands are ignored)
// besides the vectors of region_request_from_r.
region_request regions_from_r(SEXP regions) {
  // NULL gives a request without regions, which prepare_reading takes as a wish to read the whole
  // file.
  if (Rf_isNull(regions)) return region_request();
  if (TYPEOF(regions) != VECSXP) malformed("regions", "NULL or a list");
  region_request request =
      region_request_from_r(element(regions, "seqnames"), element(regions, "starts"),
                            element(regions, "ends"), element(regions, "labels"));
  const R_xlen_t n = R_xlen_t(request.seqnames.size());
  SEXP strands = element(regions, "strands");
  if (!Rf_isNull(strands)) {
    const Rcpp::CharacterVector strand_values(strands);
    // Strands are matched to regions by position, so a differing length stops the call; labels of
    // a differing length are merely ignored.
    if (strand_values.size() != n) Rcpp::stop("one strand per region is needed");
    request.strands.reserve(size_t(n));
    for (R_xlen_t i = 0; i < n; ++i) {
      const bool na = Rcpp::CharacterVector::is_na(strand_values[i]);
      // Just the first character decides. NA, an empty string and any character other than '+' or
      // '-' end up as '*', which means either strand.
      const char c = na ? '*' : strand_values[i][0];
      request.strands.push_back(c == '+' || c == '-' ? c : '*');
    }
  }
  return request;
}

// "index" and "use_index" (NA: when cheaper, TRUE: always, FALSE or
// absent: never).
index_settings index_from_r(SEXP list) {
  index_settings settings;
  SEXP use = element(list, "use_index");
  // Without a single logical in "use_index" the settings keep their defaults, and "index" is not
  // looked at even if it is given.
  if (TYPEOF(use) != LGLSXP || XLENGTH(use) != 1) return settings;
  const int value = LOGICAL(use)[0];
  // NA has to be tested first: NA_LOGICAL is a nonzero integer, so a plain truth test would take
  // it for TRUE.
  settings.use = value == NA_LOGICAL ? index_use::when_cheaper
                 : value             ? index_use::always
                                     : index_use::never;
  settings.path = string_element(list, "index", "");
  return settings;
}

record_filter filter_from_r(SEXP list) {
  SEXP filter = element(list, "filter");
  // The order is that of record_filter's members, as in the positional routine: mapping quality,
  // required flags, excluded flags. A default of 0 for the flags sets no flag condition.
  return {int_element(filter, "min_mapq", 0), int_element(filter, "required_flags", 0),
          int_element(filter, "excluded_flags", 0)};
}

// The thread count is made effective here, once; the engines apply the
// same rule again, which leaves an effective count as it is.
void set_threads(call_request& request, int n_threads) {
  // The count is held in three places, the request, its scan and its index settings. Set it
  // through this function so that they stay equal.
  request.threads = effective_threads(n_threads);
  request.scan.n_threads = int(request.threads);
  request.index.threads = request.threads;
}

// ---- Option values --------------------------------------------------------

// The value named `text` among `choices`; any other text stops the call.
template <class T>
T choice_of(const std::string& text, const char* what,
            std::initializer_list<std::pair<const char*, T>> choices) {
  // The comparison is exact and case-sensitive: "CPM" does not match "cpm" and stops the call.
  for (const auto& [name, value] : choices)
    if (text == name) return value;
  Rcpp::stop("unknown " + std::string(what) + " '" + text + "'");
}

strand_track to_strand(const std::string& s) {
  return choice_of<strand_track>(
      s, "strand",
      {{"both", strand_track::both}, {"+", strand_track::plus}, {"-", strand_track::minus}});
}

library_strand to_library(const std::string& s) {
  return choice_of<library_strand>(s, "library_strand",
                                   {{"none", library_strand::none},
                                    {"forward", library_strand::forward},
                                    {"reverse", library_strand::reverse}});
}

track_scaling::kind to_scaling(const std::string& s) {
  using kind = track_scaling::kind;
  return choice_of<kind>(s, "normalize",
                         {{"none", kind::none}, {"cpm", kind::cpm}, {"factor", kind::factor}});
}

strand_rule to_strand_rule(const std::string& s) {
  return choice_of<strand_rule>(s, "strand_specific",
                                {{"none", strand_rule::none},
                                 {"forward", strand_rule::forward},
                                 {"reverse", strand_rule::reverse}});
}

// Builds the feature table from parallel R vectors, one entry per feature. Sequence names are
// stored once and referred to by index, and groups change from R's 1-based numbers to 0-based
// ones.
feature_table feature_table_from_r(SEXP features) {
  SEXP seqnames = element(features, "seqnames");
  SEXP strands = element(features, "strands");
  const Rcpp::NumericVector from(element(features, "starts")), to(element(features, "ends"));
  const Rcpp::IntegerVector group(element(features, "groups"));
  if (TYPEOF(seqnames) != STRSXP || TYPEOF(strands) != STRSXP)
    Rcpp::stop("feature sequences and strands must be character vectors");
  const R_xlen_t n = XLENGTH(seqnames);
  // The loop below indexes the five vectors with one counter, so equal lengths must be settled
  // before it starts.
  if (from.size() != n || to.size() != n || XLENGTH(strands) != n || group.size() != n)
    Rcpp::stop("the feature vectors differ in length");
  feature_table table;
  // A negative count is raised to 0 before the cast, since as a size_t it would wrap to a huge
  // number.
  table.n_groups = size_t(std::max(0, int_element(features, "n_groups", 0)));
  table.sequence_of.reserve(size_t(n));
  table.starts.reserve(size_t(n));
  table.ends.reserve(size_t(n));
  table.strands.reserve(size_t(n));
  table.groups.reserve(size_t(n));
  // R keeps one CHARSXP per distinct string: a name is converted once.
  std::unordered_map<SEXP, int32_t> sequence_index;
  for (R_xlen_t i = 0; i < n; ++i) {
    SEXP name = STRING_ELT(seqnames, i);
    // The pointer serves as the key, so no text is compared. For the names chr1, chr2, chr1 the
    // table gets the sequences {chr1, chr2} and sequence_of becomes 0, 1, 0.
    auto found = sequence_index.find(name);
    if (found == sequence_index.end()) {
      // The index is the number of sequences so far, so it must be taken before the name is
      // appended below.
      found = sequence_index.emplace(name, int32_t(table.sequences.size())).first;
      // NA is stored as an empty name. It has its own CHARSXP, so it gets an entry separate from
      // that of a real empty string.
      table.sequences.push_back(name == NA_STRING ? std::string() : std::string(CHAR(name)));
    }
    table.sequence_of.push_back(found->second);
    table.starts.push_back(int64_t(from[i]));
    table.ends.push_back(int64_t(to[i]));
    // NA needs no test of its own: NA_STRING holds the text "NA", whose 'N' falls to '*' below.
    const char s = CHAR(STRING_ELT(strands, i))[0];
    table.strands.push_back(s == '+' || s == '-' ? s : '*');
    // R numbers groups from 1, so group 1 becomes 0 here.
    table.groups.push_back(group[i] - 1);
  }
  return table;
}

}  // namespace

// Makes one region per sequence name and records beside the values which of them were NA.
// `missing` is set if the name, start or end is absent, `seqname_missing` just for the name, so a
// reader can tell an unknown sequence from an unknown range.
region_request region_request_from_r(SEXP seqnames, SEXP starts, SEXP ends, SEXP labels) {
  const Rcpp::CharacterVector names(seqnames);
  const Rcpp::IntegerVector start_values(starts);
  const Rcpp::IntegerVector end_values(ends);
  const R_xlen_t n = names.size();

  region_request request;
  request.seqnames.reserve(size_t(n));
  request.missing.assign(size_t(n), 0);
  request.seqname_missing.assign(size_t(n), 0);
  // Both vectors are copied at their own length and with NA_INTEGER left in, so consult `missing`
  // before using a start or an end.
  request.starts.assign(start_values.begin(), start_values.end());
  request.ends.assign(end_values.begin(), end_values.end());
  for (R_xlen_t i = 0; i < n; ++i) {
    const bool name_na = Rcpp::CharacterVector::is_na(names[i]);
    request.seqnames.emplace_back(name_na ? "" : std::string(names[i]));
    request.seqname_missing[i] = name_na;
    // The length test comes first and keeps the read inside the vector. With three names and two
    // starts, the third region is marked missing rather than refused.
    const bool start_na = i >= start_values.size() || start_values[i] == NA_INTEGER;
    const bool end_na = i >= end_values.size() || end_values[i] == NA_INTEGER;
    request.missing[i] = name_na || start_na || end_na;
  }
  if (!Rf_isNull(labels)) {
    const Rcpp::CharacterVector label_values(labels);
    // Labels that do not match the regions one to one are dropped, and `labels` stays empty.
    if (label_values.size() == n) {
      request.labels.reserve(size_t(n));
      request.label_missing.assign(size_t(n), 0);
      for (R_xlen_t i = 0; i < n; ++i) {
        const bool na = Rcpp::CharacterVector::is_na(label_values[i]);
        request.labels.emplace_back(na ? "" : std::string(label_values[i]));
        request.label_missing[i] = na;
      }
    }
  }
  return request;
}

// The settings of a remote file's request, with the version R checked
// ("remote_version": size, ETag, Last-Modified).
static remote_settings remote_settings_from_r(SEXP list) {
  remote_settings settings;
  // The initial values of remote_settings serve as fallbacks, so an absent element changes
  // nothing.
  settings.stall_seconds = int_element(list, "remote_timeout", settings.stall_seconds);
  settings.retries = int_element(list, "remote_retries", settings.retries);
  settings.location = string_element(list, "path", "");
  SEXP version = element(list, "remote_version");
  // The version is taken as a whole or not at all: unless there are exactly three strings, the
  // three fields keep their initial values. The order of the strings is fixed by position.
  if (TYPEOF(version) == STRSXP && XLENGTH(version) == 3) {
    settings.size = CHAR(STRING_ELT(version, 0));
    settings.etag = CHAR(STRING_ELT(version, 1));
    settings.last_modified = CHAR(STRING_ELT(version, 2));
  }
  return settings;
}

call_request request_from_r(SEXP list) {
  if (TYPEOF(list) != VECSXP) Rcpp::stop("the request must be a named list");
  call_request request;
  // Kept for the functions ending in _of, which read their elements after this one has returned.
  request.list = list;
  SEXP path = element(list, "path");
  // The path is the one element that has no fallback here, so NULL, NA and a longer vector all
  // stop the call.
  if (TYPEOF(path) != STRSXP || XLENGTH(path) != 1 || STRING_ELT(path, 0) == NA_STRING)
    malformed("path", "a single string");
  request.scan.path = CHAR(STRING_ELT(path, 0));
  request.scan.filter = filter_from_r(list);
  request.reference = string_element(list, "reference", "");
  request.regions = regions_from_r(element(list, "regions"));
  request.index = index_from_r(list);
  set_threads(request, int_element(list, "threads", 1));
  request.verbose = flag_element(list, "verbose", false);
  request.profile = flag_element(list, "profile", false);
  request.scan.profile = request.profile;
  part_from_r(list, request);
  // Scan and index get the same settings, so both go by the same timeouts, retries and file
  // version.
  if (is_remote_location(request.scan.path)) {
    request.scan.remote = remote_settings_from_r(list);
    request.index.remote = request.scan.remote;
  }
  return request;
}

// Builds a request without an R list: it has no regions, and its index and remote settings stay at
// their defaults. For a local file, prepare_reading therefore ends before it plans any index use.
call_request positional_request(const std::string& path, int n_threads, record_filter filter) {
  call_request request;
  request.scan.path = path;
  request.scan.filter = filter;
  set_threads(request, n_threads);
  return request;
}

// Sets up how the scan gets its records, and must run before the scan starts. `reads` says whether
// a decoder may be limited to the regions or has to deliver the whole file.
void prepare_reading(call_request& request, call_status& status, decoder_reads reads) {
  scan_request& scan = request.scan;
  // The interrupt hooks are set before the first return, so that each of the ways below has them,
  // reading by part included.
  scan.after_batch = interrupt_hook(scan.path);
  scan.should_stop = interrupt_check();
  if (request.has_part) return prepare_part_reading(request, status);
  file_sniff kind;
  if (is_remote_location(scan.path)) {
    // A remote file is sniffed at once, since its kind decides the branch below. A local file is
    // sniffed further down, and just when an index might be used.
    kind = sniff_remote_file(scan.path, scan.remote, status);
    if (!status.ok()) finish_call(status, scan.path);
  }
  if (is_remote_location(scan.path) && decoded_by_htslib(kind)) {
    // htslib reads remote CRAM and SAM files; the index (a cached local
    // copy, or the one beside the file) is its own.
    const bool indexed = reads == decoder_reads::regions && !request.regions.empty() &&
                         request.index.use != index_use::never;
    if (!indexed) {
      scan.open_source = record_source_for(request.reference);
      return;
    }
    scan.open_source = record_source_for(request.reference, request.regions);
    // Called even with an empty index path, unlike for a local CRAM file below, so that `always`
    // is passed on in either case.
    use_cram_index(scan.open_source, request.index.path, request.index.use == index_use::always);
    return;
  }
  // Set before the kind of a local file is known. It is the source for files that need a decoder;
  // for other files the plan below is what narrows the reading.
  scan.decoded_source = reads == decoder_reads::regions
                            ? record_source_for(request.reference, request.regions)
                            : record_source_for(request.reference);
  // Without regions, or with the index ruled out, there is nothing to plan and the file is not
  // sniffed.
  if (request.regions.empty() || request.index.use == index_use::never) return;
  // A CRAM decoder reads its regions through the .crai itself, after
  // checking it against the file; SAM text is decoded whole.
  if (!is_remote_location(scan.path)) kind = sniff_path(scan.path);
  if (decoded_by_htslib(kind)) {
    // Only an index named in the request has to be handed over; otherwise the source set above
    // stays as it is.
    if (kind.kind == file_kind::cram && !request.index.path.empty())
      use_cram_index(scan.decoded_source, request.index.path,
                     request.index.use == index_use::always);
    return;
  }
  // What remains here is a file that htslib does not decode, with regions and an index allowed. A
  // plan that cannot be made ends the call through finish_call with the cause in `status`.
  read_plan plan;
  if (!plan_reading(scan.path, request.index, request.regions, plan, status))
    finish_call(status, scan.path);
  if (request.profile) status.log.add(log_level::profile, plan.summary);
  use_read_plan(scan, plan);
}

// Joins one bit per name, so order and repeats do not matter: {"pos", "flag", "pos"} gives
// field_pos | field_flag. No names give 0, and an unknown name stops the call.
int field_mask_of(const std::vector<std::string>& names) {
  static const std::pair<const char*, int> bits[] = {
      {"qname", field_qname}, {"flag", field_flag},   {"rname", field_rname},
      {"strand", field_strand}, {"pos", field_pos},   {"qwidth", field_qwidth},
      {"mapq", field_mapq},   {"cigar", field_cigar}, {"mrnm", field_mrnm},
      {"mpos", field_mpos},   {"isize", field_isize}, {"seq", field_seq},
      {"qual", field_qual}};
  int mask = 0;
  for (const std::string& name : names) {
    bool known = false;
    for (const auto& [field, bit] : bits) {
      if (name != field) continue;
      mask |= bit;
      known = true;
    }
    if (!known) Rcpp::stop("unknown field '" + name + "'");
  }
  return mask;
}

record_read_options record_read_options_of(const call_request& request) {
  SEXP list = request.list;
  record_read_options options;
  const std::vector<std::string> fields = strings_element(list, "fields");
  options.field_mask = field_mask_of(fields);
  // The peer values are asked for unless "stored" is TRUE. They are an extra bit of the mask and
  // not a name that "fields" could hold.
  if (!flag_element(list, "stored", false)) options.field_mask |= field_peer_values;
  // Sequence and quality are derived from the mask, so that these switches cannot disagree with
  // the fields asked for.
  options.include_seq = (options.field_mask & field_seq) != 0;
  options.include_qual = (options.field_mask & field_qual) != 0;
  options.include_unmapped = flag_element(list, "include_unmapped", false);
  options.compact_seq_qual = flag_element(list, "compact", false);
  options.tags = strings_element(list, "tags");
  options.include_which_label = flag_element(list, "region_label", false);
  options.regions = request.regions;
  return options;
}

// Returns the request and, through `pair_out`, whether the alignments are to be paired, which
// alignment_request does not hold here.
alignment_request alignment_request_of(const call_request& request, bool& pair_out) {
  SEXP list = request.list;
  alignment_request out;
  const int mask = field_mask_of(strings_element(list, "fields"));
  out.fields = alignment_fields::from_mask(mask);
  out.fields.seq = (mask & field_seq) != 0;
  out.fields.qual = (mask & field_qual) != 0;
  out.tags = strings_element(list, "tags");
  out.regions = request.regions;
  pair_out = flag_element(list, "pair", false);
  return out;
}

count_options count_options_of(const call_request& request) {
  count_options options;
  options.include_unmapped = flag_element(request.list, "include_unmapped", false);
  options.per_region = flag_element(request.list, "per_region", false);
  options.regions = request.regions;
  return options;
}

fragment_size_options fragment_size_options_of(const call_request& request) {
  fragment_size_options options;
  // The options' own initial values are the fallbacks, which keeps each default in one place.
  options.dense_max = int_element(request.list, "dense_max", options.dense_max);
  options.require_both_mapped =
      flag_element(request.list, "both_mapped", options.require_both_mapped);
  options.regions = request.regions;
  return options;
}

pileup_options pileup_options_of(const call_request& request) {
  const SEXP list = request.list;
  pileup_options options;
  options.min_base_quality = int_element(list, "min_base_quality", options.min_base_quality);
  options.max_depth = real_element(list, "max_depth", options.max_depth);
  // A double, read with real_element, so a limit beyond the integer range or Inf can be given.
  options.min_nucleotide_depth =
      uint64_t(int_element(list, "min_nucleotide_depth", int(options.min_nucleotide_depth)));
  options.min_minor_allele_depth =
      uint64_t(int_element(list, "min_minor_allele_depth", int(options.min_minor_allele_depth)));
  options.distinguish_strands = flag_element(list, "distinguish_strands", true);
  options.distinguish_nucleotides = flag_element(list, "distinguish_nucleotides", true);
  options.ignore_query_ns = flag_element(list, "ignore_query_Ns", true);
  options.include_deletions = flag_element(list, "include_deletions", true);
  options.include_insertions = flag_element(list, "include_insertions", false);
  SEXP breaks = element(list, "breaks");
  if (!Rf_isNull(breaks)) {
    // An integer vector is refused as well, because the copy below reads the data as doubles.
    if (!Rf_isReal(breaks)) malformed("breaks", "a numeric vector");
    options.breaks.assign(REAL(breaks), REAL(breaks) + XLENGTH(breaks));
  }
  options.query_bins = flag_element(list, "query_bins", false);
  options.mates_once = flag_element(list, "mates_once", true);
  options.regions = request.regions;
  return options;
}

track_arguments track_arguments_of(const call_request& request) {
  SEXP list = request.list;
  track_arguments out;
  const std::vector<std::string> strands = strings_element(list, "strand");
  // Without "strand" the tracks that the coverage options start with remain. Otherwise they are
  // replaced in the order given, which is also the order bigwig_options_of expects of the output
  // paths.
  if (!strands.empty()) {
    out.coverage.tracks.clear();
    for (const std::string& s : strands) out.coverage.tracks.push_back(to_strand(s));
  }
  out.coverage.library = to_library(string_element(list, "library_strand", "none"));
  out.coverage.fragments = flag_element(list, "fragments", false);
  out.coverage.fragment_length = int_element(list, "fragment_length", 0);
  out.scaling.mode = to_scaling(string_element(list, "normalize", "none"));
  // Read whatever the mode is; 1 leaves values unchanged if no factor is given.
  out.scaling.given_factor = real_element(list, "factor", 1);
  out.bin_size = uint32_t(int_element(list, "bin_size", 1));
  out.coverage.regions = request.regions;
  return out;
}

bigwig_export_options bigwig_options_of(const call_request& request,
                                        const track_arguments& track) {
  SEXP list = request.list;
  const std::vector<std::string> out_paths = strings_element(list, "out");
  // Paths and tracks pair up by position: strands "+" and "-" need two paths, the first for "+".
  // An NA path is dropped by strings_element, so it shows up here as a wrong count and stops the
  // call.
  if (out_paths.empty() || out_paths.size() != track.coverage.tracks.size())
    Rcpp::stop("one output path per track is needed");
  bigwig_export_options options;
  options.out_path = out_paths[0];
  options.more_out_paths.assign(out_paths.begin() + 1, out_paths.end());
  options.zoom_levels = int_element(list, "zoom_levels", options.zoom_levels);
  options.compress_level = int_element(list, "compress_level", options.compress_level);
  options.parallel_compress =
      flag_element(list, "parallel_compress", options.parallel_compress);
  options.verbose = request.verbose;
  // A request has to ask for replacement, whereas the positional routine sets it to true itself.
  options.overwrite = flag_element(list, "overwrite", false);
  options.coverage = track.coverage;
  options.scaling = track.scaling;
  options.bin_size = track.bin_size;
  options.zeros = flag_element(list, "zeros", false);
  return options;
}

feature_arguments feature_arguments_of(const call_request& request) {
  SEXP list = request.list;
  feature_arguments out;
  feature_count_options& options = out.options;
  options.strand = to_strand_rule(string_element(list, "strand_specific", "none"));
  options.paired = flag_element(list, "paired", options.paired);
  options.both_mapped = flag_element(list, "both_mapped", options.both_mapped);
  options.count_chimeric = flag_element(list, "chimeric", options.count_chimeric);
  options.multi_overlap = flag_element(list, "multi_overlap", options.multi_overlap);
  options.fraction = flag_element(list, "fraction", options.fraction);
  options.multi_mapping = flag_element(list, "multi_mapping", options.multi_mapping);
  options.primary_only = flag_element(list, "primary_only", options.primary_only);
  options.ignore_dup = flag_element(list, "ignore_dup", options.ignore_dup);
  options.min_overlap = int_element(list, "min_overlap", options.min_overlap);
  // Taken from the request's filter and not from an element of its own, so counting and scanning
  // use one threshold.
  options.min_mapq = request.scan.filter.min_mapq;
  out.table = feature_table_from_r(element(list, "features"));
  return out;
}

write_options write_options_of(const call_request& request) {
  SEXP list = request.list;
  write_options options;
  options.destination = string_element(list, "destination", "");
  // An absent, NA or empty destination arrives here as an empty string, so one test covers the
  // three.
  if (options.destination.empty()) malformed("destination", "a single path");
  options.overwrite = flag_element(list, "overwrite", false);
  // Tells an empty selection from none: character(0) gives by_names with no names, while NULL
  // leaves by_names false.
  options.by_names = !Rf_isNull(element(list, "names"));
  options.names = strings_element(list, "names");
  options.mates = flag_element(list, "mates", false);
  const std::string index = string_element(list, "output_index", "bai");
  // Any text other than "csi" and "none" selects the BAI index, without an error.
  options.index = index == "csi" ? output_index::csi
                  : index == "none" ? output_index::none
                                    : output_index::bai;
  options.level = int_element(list, "level", options.level);
  options.program_version = string_element(list, "version", "");
  options.command_line = string_element(list, "command_line", "");
  options.regions = request.regions;
  return options;
}

// NaN is the one value that differs from itself, so it becomes R's NA; other factors pass
// unchanged.
double factor_for_r(double factor) { return factor == factor ? factor : NA_REAL; }
