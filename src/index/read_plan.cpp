#include "index/read_plan.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <unordered_map>

#include "index/bam_index.h"
#include "index/file_age.h"
#include "reader/batches/bam_reader.h"
#include "reader/blocks/remote_file.h"
#include "reader/blocks/remote_location.h"

namespace {

// The regions as 0-based half-open intervals on header references; names
// the header lacks are left to the seqlevel check of the engine.
std::vector<reference_interval> regions_on_references(const region_request& regions,
                                                const std::vector<std::string>& header_names) {
  std::unordered_map<std::string, int32_t> id_of;
  for (size_t r = 0; r < header_names.size(); ++r) id_of.emplace(header_names[r], int32_t(r));
  std::vector<reference_interval> out;
  for (size_t i = 0; i < regions.seqnames.size(); ++i) {
    if (i < regions.missing.size() && regions.missing[i]) continue;
    if (i >= regions.starts.size() || i >= regions.ends.size()) continue;
    const auto found = id_of.find(regions.seqnames[i]);
    if (found == id_of.end()) continue;
    const int64_t start = std::max(regions.starts[i], 1);
    if (regions.ends[i] < start) continue;
    out.push_back(reference_interval{found->second, start - 1, int64_t(regions.ends[i])});
  }
  return out;
}

std::string megabytes(uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MB", double(bytes) / 1e6);
  return text;
}

// Why the index cannot be used, or empty when it can; fills the ranges
// and their size. Whether the ranges start on BGZF blocks is checked apart,
// once they are chosen: with many regions that check alone reads a part
// of the file.
std::string find_ranges(const std::string& bam_path,
                        const std::vector<std::string>& header_names,
                        const index_settings& settings, const region_request& regions,
                        read_plan& plan) {
  struct stat bam_stat {}, index_stat {};
  if (stat(settings.path.c_str(), &index_stat) != 0) return "it does not exist";
  if (is_remote_location(bam_path)) {
    // The local copy of a remote file's index was checked against the
    // file's size, ETag and Last-Modified when it was taken from the cache.
    const std::unique_ptr<byte_reader> file = open_file_bytes(bam_path, settings.remote);
    if (!file) return "the BAM file cannot be examined";
    plan.file_size = file->size();
  } else {
    if (stat(bam_path.c_str(), &bam_stat) != 0) return "the BAM file cannot be examined";
    plan.file_size = uint64_t(bam_stat.st_size);
    if (modified_before(index_stat, bam_stat)) return "it is older than the BAM file";
  }
  bam_index index;
  std::string why;
  if (!read_bam_index(settings.path, index, why)) return why;
  if (index.references.size() != header_names.size())
    return "it indexes " + std::to_string(index.references.size()) +
           " references but the BAM header has " + std::to_string(header_names.size()) +
           " (an index of another file)";
  if (!index_agrees_with_summaries(index, why)) return why;
  for (const index_reference& reference : index.references) {
    if (reference.summary.present)
      plan.unplaced_begin = std::max(plan.unplaced_begin, reference.summary.end);
    for (const index_bin& bin : reference.bins)
      for (const index_chunk& chunk : bin.chunks)
        plan.unplaced_begin = std::max(plan.unplaced_begin, chunk.end);
  }
  plan.ranges =
      ranges_for_regions(index, regions_on_references(regions, header_names), settings.threads);
  if (!ranges_inside_file(plan.file_size, plan.ranges, why)) return why;
  plan.index_bytes = std::min(
      compressed_bytes_of(plan.ranges, typical_block_size(bam_path, plan.ranges)),
      plan.file_size);
  return std::string();
}

// Turns a reason not to trust the index into the call's failure (the index
// was required) or its warning; true when the call goes on.
bool refuse_index(const index_settings& settings, const std::string& why, read_plan& plan,
                  call_status& status) {
  plan.by_index = false;
  plan.ranges.clear();
  plan.index_bytes = 0;
  if (settings.use == index_use::always) {
    status.note("The index cannot be used: " + why);
    status.fail_on(settings.path, "Unusable BAM index");
    return false;
  }
  status.warn("BAM index '" + settings.path + "' not used: " + why +
              "; reading the whole file instead");
  plan.summary = "index: unusable (" + why + "); reading the whole file";
  return true;
}

}  // namespace

bool plan_reading(const std::string& bam_path, const std::vector<std::string>& header_names,
                  const index_settings& settings, const region_request& regions,
                  read_plan& plan, call_status& status) {
  plan = read_plan{};
  if (regions.empty() || settings.use == index_use::never) {
    plan.summary = regions.empty() ? "index: not used (no regions); reading the whole file"
                                   : "index: not used (use_index = FALSE); reading the whole file";
    return true;
  }
  if (settings.path.empty()) {
    if (settings.use == index_use::always) {
      status.fail("No BAM index found");
      return false;
    }
    plan.summary = "index: none found; reading the whole file";
    return true;
  }
  const std::string why = find_ranges(bam_path, header_names, settings, regions, plan);
  if (!why.empty()) return refuse_index(settings, why, plan, status);
  const double fraction = plan.file_size ? double(plan.index_bytes) / double(plan.file_size) : 0;
  plan.by_index = settings.use == index_use::always || fraction < index_pays_below;
  char share[32];
  std::snprintf(share, sizeof share, "%.1f%%", 100 * fraction);
  plan.summary = std::string("index: ") + (plan.by_index ? "used" : "not used") + ", " +
                 std::to_string(plan.ranges.size()) + " ranges, " +
                 megabytes(plan.index_bytes) + " of " + megabytes(plan.file_size) + " (" +
                 share + ")" +
                 (plan.by_index ? "" : "; reading the whole file is cheaper");
  if (!plan.by_index) {
    plan.ranges.clear();
    return true;
  }
  std::string misfit;
  if (!check_ranges_against_file(bam_path, plan.file_size, plan.ranges, misfit, settings.remote))
    return refuse_index(settings, misfit, plan, status);
  return true;
}

bool plan_reading(const std::string& bam_path, const index_settings& settings,
                  const region_request& regions, read_plan& plan, call_status& status) {
  std::vector<std::string> names;
  if (!regions.empty() && settings.use != index_use::never && !settings.path.empty()) {
    // The reader's own log: a header that cannot be read is the scan's
    // failure to report, not the plan's.
    bam_reader reader;
    reader.remote = settings.remote;
    std::vector<uint32_t> lengths;
    if (reader.open(bam_path, 1) != 0 || reader.references(names, lengths) < 0) {
      plan = read_plan{};
      plan.summary = "index: not used (the BAM header cannot be read)";
      return true;
    }
  }
  return plan_reading(bam_path, names, settings, regions, plan, status);
}
