/*
 * Turns parallel region vectors into lookup maps and checks their names against a header. Entries
 * are added one at a time, and the map is indexed once after the last. With strands, two passes
 * over the same request fill two maps, and an entry marked '*' lands in both.
 */
#include "regions/which_regions.h"

namespace {
// A mark vector may be short or empty: an index past its end counts as not missing.
bool is_missing(const std::vector<char>& flags, size_t i) { return i < flags.size() && flags[i]; }
}  // namespace

bool build_which_regions(const region_request& request, which_region_map& out,
                         call_status& status, char strand) {
  const size_t n = request.seqnames.size();
  if (request.starts.size() < n || request.ends.size() < n) {
    status.fail("which_starts and which_ends must be at least as long as which_seqnames");
    return false;
  }
  // Labels of any other length are ignored as a whole.
  const bool own_labels = request.labels.size() == n;
  out.clear();
  for (size_t i = 0; i < n; ++i) {
    if (is_missing(request.missing, i)) continue;
    if (strand && i < request.strands.size() && request.strands[i] != '*' &&
        request.strands[i] != strand)
      continue;
    const std::string* label =
        own_labels && !is_missing(request.label_missing, i) ? &request.labels[i] : nullptr;
    // Dropped entries still use up their index: with entry 1 missing, entry 2 keeps position 2.
    add_which_region(out, request.seqnames[i], request.starts[i], request.ends[i], label,
                     int32_t(i));
  }
  index_which_regions(out);
  return true;
}

bool strand_regions::build(const region_request& request, call_status& status) {
  by_strand_ = request.by_strand();
  if (!by_strand_) return build_which_regions(request, forward_, status);
  return build_which_regions(request, forward_, status, '+') &&
         build_which_regions(request, reverse_, status, '-');
}

// reverse may copy forward, so forward must stay declared first.
strand_regions_by_reference::strand_regions_by_reference(const strand_regions& regions,
                                                         const std::vector<std::string>& names)
    : forward(regions_by_reference(regions.of_strand(false), names)),
      reverse(regions.by_strand() ? regions_by_reference(regions.of_strand(true), names)
                                  : forward) {}

bool check_which_seqlevels(const region_request& request,
                           const std::vector<std::string>& header_names, call_status& status) {
  std::vector<std::string> names;
  names.reserve(request.seqnames.size());
  // Looks at the name's own mark: an entry dropped for an NA start still has its name checked.
  for (size_t i = 0; i < request.seqnames.size(); ++i) {
    if (!is_missing(request.seqname_missing, i)) names.push_back(request.seqnames[i]);
  }
  const std::string message = missing_seqlevels_message(names, header_names);
  if (message.empty()) return true;
  status.fail(message);
  return false;
}
