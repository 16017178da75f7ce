/*
 * Runs of equal depth come in by position and leave as per-reference tallies, region values and
 * quantized bands. A run is passed on whole or, when spans are given, cut at their edges, and
 * add_run then feeds the tallies, the regions and the bands. Regions wait sorted by start, stay
 * open while runs reach into them, and are written out when a run or the reference ends them. The
 * cursors over regions and spans only move forward within a reference, so runs must come in
 * position order, and finish must follow the last one to write the regions still open.
 */
#include "depth/depth_summaries.h"

#include <algorithm>

void depth_tally::add(int32_t depth, uint64_t n) {
  if (n == 0) return;
  // An empty tally takes the first depth as both extremes; against the initial 0, the minimum of
  // depths 5 and 7 would come out as 0.
  if (length == 0) {
    min = max = depth;
  } else {
    min = std::min(min, depth);
    max = std::max(max, depth);
  }
  length += n;
  bases += uint64_t(depth) * n;
  // The depth is the index, so it must not be negative; add(3, 10) on an empty tally makes four
  // entries, with 10 in the last.
  if (size_t(depth) >= histogram.size()) histogram.resize(size_t(depth) + 1, 0);
  histogram[size_t(depth)] += n;
}

double median_depth(std::vector<std::pair<int32_t, uint64_t>>& runs) {
  std::sort(runs.begin(), runs.end());
  uint64_t total = 0;
  for (const auto& run : runs) total += run.second;
  if (total == 0) return 0;
  const uint64_t rank = (total - 1) / 2;
  uint64_t below = 0;
  for (const auto& run : runs) {
    below += run.second;
    // Runs (2, 3) and (5, 4) hold 7 bases, so the rank is 3: the first run ends at 3, which is not
    // above it, and the second, at 7, gives 5.
    if (below > rank) return run.first;
  }
  return runs.back().first;
}

depth_summarizer::depth_summarizer(const depth_settings& settings,
                                   const std::vector<uint32_t>& lengths)
    : settings_(settings), lengths_(lengths.begin(), lengths.end()) {
  const size_t n_refs = lengths.size();
  out_.genome.resize(n_refs);
  out_.in_regions.resize(n_refs);
  const size_t n_regions = settings.regions.size();
  out_.region_values.assign(n_regions, 0);
  out_.region_thresholds.assign(n_regions * settings.thresholds.size(), 0);
  regions_by_ref_.resize(n_refs);
  for (size_t i = 0; i < n_regions; ++i) {
    const reference_interval& region = settings.regions[i];
    if (region.ref >= 0 && size_t(region.ref) < n_refs) regions_by_ref_[region.ref].push_back(i);
  }
  for (std::vector<size_t>& list : regions_by_ref_) {
    std::stable_sort(list.begin(), list.end(), [&](size_t a, size_t b) {
      return settings.regions[a].begin < settings.regions[b].begin;
    });
  }
  sums_.resize(n_regions);
}

void depth_summarizer::begin_reference(int32_t ref) {
  // Regions of the reference before, ended by its end (or never reached,
  // when they lie past it), are finished first.
  if (current_ >= 0) {
    for (size_t region : open_) end_region(region);
    open_.clear();
    const std::vector<size_t>& left = regions_by_ref_[current_];
    for (; next_region_ < left.size(); ++next_region_) end_region(left[next_region_]);
  }
  current_ = ref;
  next_region_ = 0;
  next_span_ = 0;
}

void depth_summarizer::end_region(size_t region) {
  region_sum& sum = sums_[region];
  const reference_interval& where = settings_.regions[region];
  const int64_t length = lengths_[size_t(where.ref)];
  // The mean divides by the region's width inside the reference: [90, 120) on 100 bases with a
  // depth sum of 50 gives 50 / 10 = 5.
  const int64_t width = std::min(where.end, length) - std::max<int64_t>(where.begin, 0);
  if (settings_.median) {
    out_.region_values[region] = median_depth(sum.runs);
  } else {
    out_.region_values[region] = width > 0 ? double(sum.bases) / double(width) : 0;
  }
  const size_t n_thresholds = settings_.thresholds.size();
  for (size_t t = 0; t < n_thresholds && !sum.above.empty(); ++t)
    out_.region_thresholds[region * n_thresholds + t] = sum.above[t];
  sum = region_sum();
}

void depth_summarizer::add_to_regions(int64_t start, int64_t end, int32_t depth) {
  const std::vector<size_t>& regions = regions_by_ref_[current_];
  while (next_region_ < regions.size() && settings_.regions[regions[next_region_]].begin < end) {
    open_.push_back(regions[next_region_]);
    ++next_region_;
  }
  depth_tally& in_regions = out_.in_regions[current_];
  const size_t n_thresholds = settings_.thresholds.size();
  size_t kept = 0;
  for (size_t k = 0; k < open_.size(); ++k) {
    const size_t region = open_[k];
    const reference_interval& where = settings_.regions[region];
    const int64_t overlap = std::min(end, where.end) - std::max(start, where.begin);
    if (overlap > 0) {
      region_sum& sum = sums_[region];
      sum.bases += uint64_t(depth) * uint64_t(overlap);
      if (n_thresholds) {
        sum.above.resize(n_thresholds, 0);
        for (size_t t = 0; t < n_thresholds; ++t)
          if (depth >= settings_.thresholds[t]) sum.above[t] += uint64_t(overlap);
      }
      if (settings_.median) sum.runs.emplace_back(depth, uint64_t(overlap));
      // A base under two overlapping regions is tallied twice here, once for each.
      in_regions.add(depth, uint64_t(overlap));
    }
    if (where.end <= end) {
      end_region(region);
    } else {
      // Regions still open move to the front in place; kept never passes k, so no unread entry is
      // overwritten.
      open_[kept++] = region;
    }
  }
  open_.resize(kept);
}

int32_t depth_summarizer::band_of(int32_t depth) const {
  const std::vector<int64_t>& edges = settings_.quantize;
  // The last edge whose value is at most `depth`.
  const auto above = std::upper_bound(edges.begin(), edges.end(), int64_t(depth));
  // With edges 0, 1, 4, depth 2 finds edge 4 at index 2 and gives band 1; depth 4 finds no edge
  // above it and gives -1.
  if (above == edges.begin() || above == edges.end()) return -1;
  return int32_t(above - edges.begin()) - 1;
}

void depth_summarizer::add_quantized(int32_t ref, int64_t start, int64_t end, int32_t depth) {
  const int32_t band = band_of(depth);
  quantized_runs& q = out_.quantized;
  // Runs of one band that touch on one reference are one run.
  if (quantized_open_ && q.ref.back() == ref && q.band.back() == band && q.end.back() == start) {
    q.end.back() = end;
    return;
  }
  // True only when a run has been stored, so the back() calls above never meet empty vectors.
  quantized_open_ = band >= 0;
  if (band < 0) return;
  q.ref.push_back(ref);
  q.start.push_back(start);
  q.end.push_back(end);
  q.band.push_back(band);
}

void depth_summarizer::add(int32_t ref, int64_t start, int64_t bases, int32_t depth) {
  if (bases <= 0) return;
  if (ref != current_) begin_reference(ref);
  if (settings_.only_within.empty()) {
    add_run(ref, start, start + bases, depth);
  } else {
    add_masked(ref, start, start + bases, depth);
  }
}

// Cuts the run at every span edge inside it; the parts outside get depth 0.
void depth_summarizer::add_masked(int32_t ref, int64_t start, int64_t end, int32_t depth) {
  const std::vector<std::pair<int64_t, int64_t>>& spans = settings_.only_within[ref];
  // Span [10, 20) cuts a run [5, 25) of depth 3 into [5, 10) at 0, [10, 20) at 3 and [20, 25) at
  // 0.
  for (int64_t at = start; at < end;) {
    while (next_span_ < spans.size() && spans[next_span_].second <= at) ++next_span_;
    const bool inside = next_span_ < spans.size() && spans[next_span_].first <= at;
    int64_t until = end;
    if (next_span_ < spans.size())
      until = std::min(end, inside ? spans[next_span_].second : spans[next_span_].first);
    add_run(ref, at, until, inside ? depth : 0);
    at = until;
  }
}

void depth_summarizer::add_run(int32_t ref, int64_t start, int64_t end, int32_t depth) {
  out_.genome[ref].add(depth, uint64_t(end - start));
  if (!regions_by_ref_[ref].empty()) add_to_regions(start, end, depth);
  if (!settings_.quantize.empty()) add_quantized(ref, start, end, depth);
}

void depth_summarizer::finish() { begin_reference(-1); }
