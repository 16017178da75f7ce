// An index checked against its own pseudo-bins. Each part of an index can
// be well-formed and the whole still name the wrong bytes: chunks emptied,
// taken from another reference, a linear index that points past the
// records. The pseudo-bin of each reference holds the span of its records
// and their count, written by the same pass as the chunks, so the two must
// agree; where they do not, the index cannot be trusted for any region.
#include <algorithm>
#include <string>

#include "index/bam_index.h"

namespace {

// The id of the first bin of the deepest level: the bin of a window.
uint64_t first_leaf_bin(const bam_index& index) {
  return ((uint64_t(1) << (3 * index.depth)) - 1) / 7;
}

std::string reference_label(size_t r) { return "reference " + std::to_string(r + 1); }

// What the chunks of one reference span, and the first chunk of each bin
// next to the lower bound the index keeps for it.
struct chunk_span {
  uint64_t count = 0;  // chunks that hold at least one byte
  uint64_t lowest = UINT64_MAX;
  uint64_t highest = 0;
};

chunk_span span_of_chunks(const index_reference& ref) {
  chunk_span span;
  for (const index_bin& bin : ref.bins)
    for (const index_chunk& chunk : bin.chunks) {
      if (chunk.begin >= chunk.end) continue;
      ++span.count;
      span.lowest = std::min(span.lowest, chunk.begin);
      span.highest = std::max(span.highest, chunk.end);
    }
  return span;
}

// A lower bound (the linear index's entry of a window, a CSI bin's
// loffset) is the offset of the first record that overlaps the window or
// bin: it cannot come after the first record the bin holds itself.
bool bound_before_chunks(uint64_t bound, const index_bin& bin) {
  for (const index_chunk& chunk : bin.chunks)
    if (chunk.begin < chunk.end) return bound <= chunk.begin;  // sorted by begin
  return true;
}

bool lower_bounds_fit(const bam_index& index, const index_reference& ref, size_t r,
                      const chunk_span& span, std::string& why) {
  const uint64_t leaves = first_leaf_bin(index);
  for (const index_bin& bin : ref.bins) {
    uint64_t bound = 0;
    if (index.format == index_format::csi) {
      bound = bin.loffset;
    } else if (bin.id >= leaves && bin.id - leaves < ref.linear.size()) {
      bound = ref.linear[size_t(bin.id - leaves)];
    } else {
      continue;
    }
    if (bound_before_chunks(bound, bin) && (bound == 0 || bound < span.highest)) continue;
    why = std::string(index.format == index_format::csi ? "a bin's lowest offset (loffset)"
                                                        : "its linear index") +
          " of " + reference_label(r) + " points past the records of its bins";
    return false;
  }
  if (index.format == index_format::bai)
    for (const uint64_t bound : ref.linear)
      if (bound != 0 && bound >= span.highest) {
        why = "its linear index of " + reference_label(r) + " points past the records of its bins";
        return false;
      }
  return true;
}

// `summarised`: the index has pseudo-bins (old writers wrote none); its
// writer then gave one to every reference with records.
bool reference_agrees(const bam_index& index, size_t r, bool summarised, std::string& why) {
  const index_reference& ref = index.references[r];
  const index_summary& summary = ref.summary;
  const chunk_span span = span_of_chunks(ref);
  const std::string label = reference_label(r);
  if (!summary.present) {
    if (!summarised || span.count == 0) return true;
    why = label + " has chunks but, unlike the others, no count of its records";
    return false;
  }
  if (summary.records() > 0 && span.count == 0) {
    why = label + " has " + std::to_string(summary.records()) +
          " records by the index's own count but no chunk that holds them";
    return false;
  }
  if (summary.records() == 0 && span.count > 0) {
    why = label + " has chunks but no records by the index's own count";
    return false;
  }
  if (span.count == 0) return true;
  if (span.lowest < summary.begin || span.highest > summary.end) {
    why = "chunks of " + label +
          " lie outside the part of the file its records take by the index's own summary "
          "(chunks of another reference or another file)";
    return false;
  }
  return lower_bounds_fit(index, ref, r, span, why);
}

}  // namespace

bool index_agrees_with_summaries(const bam_index& index, std::string& why) {
  bool summarised = false;
  for (const index_reference& ref : index.references) summarised |= ref.summary.present;
  uint64_t previous_end = 0;
  for (size_t r = 0; r < index.references.size(); ++r) {
    if (!reference_agrees(index, r, summarised, why)) return false;
    const index_summary& summary = index.references[r].summary;
    if (!summary.present || summary.records() == 0) continue;
    // A sorted file holds each reference's records after the previous one's.
    if (summary.begin < previous_end) {
      why = "the records of " + reference_label(r) +
            " begin before those of an earlier reference end, by the index's own summary";
      return false;
    }
    previous_end = summary.end;
  }
  return true;
}
