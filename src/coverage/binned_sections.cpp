// A stretch of covered bins is either one fixed-step section (4 bytes per
// bin, with a section header of its own and one for the bedGraph items that
// follow) or bedGraph items (12 bytes per run of equal bins): whichever is
// smaller. Flat coverage gives long runs that bedGraph holds best; varying
// coverage gives a run per bin, which fixed steps hold in a third of the
// space. A shorter last bin does not fit a fixed step and always goes as a
// bedGraph item.
#include "coverage/binned_sections.h"

#include <algorithm>

namespace {

constexpr uint64_t bedgraph_item_bytes = 12;
constexpr uint64_t step_item_bytes = 4;
constexpr uint64_t section_switch_bytes = 2 * 24;
constexpr size_t pending_limit = size_t(1) << 20;

class binned_writer {
 public:
  binned_writer(bigwig_writer& out, const char* name, uint32_t bin)
      : out_(out), name_(name), bin_(bin) {}

  bool bedgraph(uint32_t start, uint32_t end, float value) {
    starts_.push_back(start);
    ends_.push_back(end);
    values_.push_back(value);
    return starts_.size() < pending_limit || flush();
  }

  // Bins of bin_size bases from `start`, one value each.
  bool fixed_steps(uint32_t start, const std::vector<float>& bins) {
    if (bins.empty()) return true;
    if (!flush()) return false;
    bedgraph_open_ = false;  // the fixed-step section closes any bedGraph one
    return out_.add_fixed_steps(name_, start, bin_, bin_, bins.data(),
                                static_cast<uint32_t>(bins.size()));
  }

  // add_intervals opens a bedGraph section, append_intervals goes on.
  bool flush() {
    if (starts_.empty()) return true;
    const uint32_t n = static_cast<uint32_t>(starts_.size());
    const bool ok = bedgraph_open_
        ? out_.append_intervals(starts_.data(), ends_.data(), values_.data(), n)
        : out_.add_intervals(name_, starts_.data(), ends_.data(), values_.data(), n);
    bedgraph_open_ = true;
    starts_.clear();
    ends_.clear();
    values_.clear();
    return ok;
  }

 private:
  bigwig_writer& out_;
  const char* name_;
  uint32_t bin_;
  bool bedgraph_open_ = false;
  std::vector<uint32_t> starts_, ends_;
  std::vector<float> values_;
};

}  // namespace

bool write_binned_reference(bigwig_writer& writer, const char* name, uint32_t bin_size,
                            const std::vector<float>& values,
                            const std::vector<int32_t>& lengths, bool zeros) {
  binned_writer out(writer, name, bin_size);
  auto written = [&](size_t r) { return values[r] > 0 || (zeros && lengths[r] > 0); };
  std::vector<float> bins;
  const size_t n = values.size();
  uint32_t pos = 0;
  size_t j = 0;
  while (j < n) {
    if (!written(j)) {
      pos += static_cast<uint32_t>(lengths[j++]);
      continue;
    }
    // The stretch of positive runs [j, k) from `pos`.
    size_t k = j;
    uint64_t full_bins = 0;
    uint32_t end = pos;
    while (k < n && written(k)) {
      full_bins += static_cast<uint32_t>(lengths[k]) / bin_size;
      end += static_cast<uint32_t>(lengths[k]);
      ++k;
    }
    const uint64_t as_bedgraph = bedgraph_item_bytes * (k - j);
    const uint64_t as_steps = step_item_bytes * full_bins + section_switch_bytes;
    if (as_steps < as_bedgraph) {
      bins.clear();
      uint32_t at = pos;
      for (size_t r = j; r < k; ++r) {
        const uint32_t whole = static_cast<uint32_t>(lengths[r]) / bin_size;
        bins.insert(bins.end(), whole, values[r]);
        at += whole * bin_size;
      }
      if (!out.fixed_steps(pos, bins)) return false;
      // What is left is the reference's shorter last bin.
      if (at < end && !out.bedgraph(at, end, values[k - 1])) return false;
    } else {
      uint32_t at = pos;
      for (size_t r = j; r < k; ++r) {
        const uint32_t next = at + static_cast<uint32_t>(lengths[r]);
        if (!out.bedgraph(at, next, values[r])) return false;
        at = next;
      }
    }
    pos = end;
    j = k;
  }
  return out.flush();
}
