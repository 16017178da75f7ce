// One part of a split call: the "part" element of the request, and the
// reading it takes (the part's windows through the index). The R side
// plans the parts (R/split.R) and adds up their results; every record
// reaches exactly one part (regions/record_part.h), so the sum is the
// result of one call on the whole file.
#include <Rcpp.h>

#include <algorithm>
#include <vector>

#include "index/bam_index.h"
#include "index/read_plan.h"
#include "interface/call_arguments.h"
#include "interface/engine_call.h"
#include "interface/routines.h"
#include "reader/blocks/remote_location.h"
#include "reader/header/file_kind.h"
#include "reader/sources/hts_record_source.h"

namespace {

SEXP named(const Rcpp::List& list, const char* name) {
  return list.containsElementNamed(name) ? SEXP(list[name]) : R_NilValue;
}

// The record range after every indexed record, where a sorted file keeps
// its records without a reference, joined to the last range when both meet
// one BGZF block (no block is read twice). False, with the status failed,
// when it does not begin on a block of the file.
bool add_unplaced_range(const std::string& path, const remote_settings& remote,
                        const read_plan& plan,
                        std::vector<virtual_range>& ranges, call_status& status) {
  virtual_range tail;
  tail.begin = plan.unplaced_begin;
  tail.end = plan.file_size << 16;
  std::string why;
  if (!check_ranges_against_file(path, plan.file_size, {tail}, why, remote)) {
    status.note("The index cannot be used: " + why);
    status.fail_on(path, "Unusable BAM index");
    return false;
  }
  if (!ranges.empty() && (ranges.back().end >> 16) >= (tail.begin >> 16)) {
    ranges.back().end = std::max(ranges.back().end, tail.end);
    ranges.back().last_reference = -1;  // reads to the end of the file
    ranges.back().last_end = 0;
  } else {
    ranges.push_back(tail);
  }
  return true;
}

}  // namespace

void part_from_r(SEXP list, call_request& request) {
  SEXP part = R_NilValue;
  const Rcpp::List whole(list);
  part = named(whole, "part");
  if (Rf_isNull(part)) return;
  if (TYPEOF(part) != VECSXP) Rcpp::stop("request element `part` must be NULL or a list");
  const Rcpp::List fields(part);
  const Rcpp::IntegerVector references(named(fields, "references"));
  const Rcpp::NumericVector starts(named(fields, "starts")), ends(named(fields, "ends"));
  const Rcpp::CharacterVector seqnames(named(fields, "seqnames"));
  const R_xlen_t n = references.size();
  if (starts.size() != n || ends.size() != n || seqnames.size() != n)
    Rcpp::stop("the window vectors of `part` differ in length");
  std::vector<part_window> windows;
  for (R_xlen_t i = 0; i < n; ++i) {
    if (references[i] == NA_INTEGER || references[i] < 0 || !(starts[i] >= 0) ||
        !(ends[i] >= starts[i]) || ends[i] > 2147483648.0)
      Rcpp::stop("`part` holds a window that is not a part of a reference");
    windows.push_back(part_window{references[i], int64_t(starts[i]), int64_t(ends[i])});
    request.part_regions.seqnames.emplace_back(seqnames[i]);
    request.part_regions.starts.push_back(int(std::min(starts[i] + 1, 2147483647.0)));
    request.part_regions.ends.push_back(int(std::min(ends[i], 2147483647.0)));
    request.part_regions.missing.push_back(ends[i] <= starts[i]);
    request.part_regions.seqname_missing.push_back(0);
  }
  const bool unplaced = Rcpp::as<bool>(named(fields, "unplaced"));
  const int n_references = Rcpp::as<int>(named(fields, "n_references"));
  request.part = record_part(std::move(windows), unplaced, size_t(std::max(0, n_references)));
  request.has_part = true;
}

void prepare_part_reading(call_request& request, call_status& status) {
  if (!plan_part_reading(request, status)) finish_call(status, request.scan.path);
}

bool plan_part_reading(call_request& request, call_status& status) {
  scan_request& scan = request.scan;
  scan.part = &request.part;
  const bool remote = is_remote_location(scan.path);
  const file_sniff kind = remote ? file_sniff{} : sniff_path(scan.path);
  if (remote || decoded_by_htslib(kind)) {
    // htslib reads the windows through its own index. No region names the
    // records without a reference, so the part that owns them reads all.
    const region_request windows =
        request.part.unplaced() ? region_request() : request.part_regions;
    source_maker& source = remote ? scan.open_source : scan.decoded_source;
    source = windows.empty() ? record_source_for(request.reference)
                             : record_source_for(request.reference, windows);
    if (!windows.empty() && (remote || kind.kind == file_kind::cram))
      use_cram_index(source, request.index.path, true);
    return true;
  }
  scan.decoded_source = record_source_for(request.reference);
  index_settings settings = request.index;
  settings.use = index_use::always;
  read_plan plan;
  if (!plan_reading(scan.path, settings, request.part_regions, plan, status)) return false;
  if (request.profile) status.log.add(log_level::profile, plan.summary);
  // Without windows (a file without references) the whole file is read.
  if (request.part.unplaced() && plan.by_index &&
      !add_unplaced_range(scan.path, scan.remote, plan, plan.ranges, status))
    return false;
  use_read_plan(scan, plan);
  return true;
}

mate_reading mate_reading_of(const call_request& request) {
  return [&request](const record_part& where, const std::vector<std::string>& names,
                    scan_request& out, call_status& status) {
    call_request mates = request;
    mates.part = where;
    mates.part_regions = regions_of_part(where, names);
    // Only the unplaced records: the index is still read (for where they
    // begin) through one base of the last reference, whose records the
    // part leaves out.
    if (mates.part_regions.empty() && !names.empty())
      mates.part_regions = regions_of_part(
          record_part({part_window{int32_t(names.size() - 1), 0, 1}}, false, names.size()),
          names);
    mates.scan.ranges.clear();
    mates.scan.max_scan_threads = 0;
    mates.scan.open_source = source_maker();
    mates.scan.decoded_source = source_maker();
    if (!plan_part_reading(mates, status)) return false;
    out = mates.scan;
    out.part = nullptr;  // the engine sets the rule of the pass
    return true;
  };
}

// The header's references (names and lengths) of the request's file, for
// planning the parts of a split call; reads the header only.
extern "C" SEXP _Nivostra_header_references_cpp(SEXP list) {
  return request_routine(list, [](call_request& request) {
    std::vector<std::string> names;
    std::vector<uint32_t> lengths;
    run_call(request, [&](call_status& status) {
      bam_scan scan(request.scan, status);
      if (!scan.open()) return;
      names = scan.ref_names();
      lengths = scan.ref_lengths();
    });
    return Rcpp::List::create(
        Rcpp::Named("seqnames") = Rcpp::CharacterVector(names.begin(), names.end()),
        Rcpp::Named("seqlengths") = Rcpp::NumericVector(lengths.begin(), lengths.end()));
  });
}
